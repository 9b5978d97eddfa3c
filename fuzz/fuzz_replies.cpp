// Every reply the clients accept (protocol/protocol_client.h): the handshake's, a try-lock's, a
// cancel's, a lock's echo, each also for a share (the shared request's echo or Granted with its
// fields, Busy, Refused as a ProtocolError WouldDeadlock), a Token's TokenReply, and the states
// of a Status and of a Watch in the form the handshake chose (with modes from a server that
// offers shared locks, with tokens from one that offers tokens), read from a server that sends
// whatever the input says.
//
// The server is a thread of this process on a pipe of its own: for each request the client
// sends (checked: the code the reader must send, the calling thread's id) it sends the next
// group of messages cut from the input, and after the last group it ends the connection. What
// the reader gives must be what docs/protocol.md makes of those messages, worked out here from
// the messages themselves: the result, or a ProtocolError of the right kind; nothing else.
//
// The first byte picks the reader (its low four bits, modulo 9) and the features the handshake
// needs (its high four bits, for bits 2 to 5); then, per group, a byte of how many messages,
// and per message two bytes of its size (one more than they say) and its bytes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "fuzz/check.h"
#include "platform/listener.h"
#include "platform/system.h"
#include "protocol/protocol.h"
#include "protocol/protocol_client.h"
#include "protocol/request.h"

namespace latch::fuzz {
namespace {

using Kind = ProtocolError::Kind;
using Mode = protocol::LockMode;
using Bytes = std::vector<std::byte>;
using Group = std::vector<Bytes>;
constexpr std::chrono::seconds kPatience(10);

const std::u16string& pipeName() {
    static const std::u16string name =
        u"latch-fuzz-replies-" + decimal(platform::currentProcessId());
    return name;
}

platform::PipeListener& listener() {
    static platform::PipeListener served = platform::PipeListener::create(pipePath(pipeName()));
    return served;
}

// Answers each of the client's requests with the next group; ends the connection after the
// last. Any request it reads must be `expected[i]`.
void serve(const std::vector<Group>& groups, const std::vector<std::uint32_t>& expected,
           platform::ThreadId client) {
    platform::PipeConnection connection = listener().accept();
    Request request;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::optional<std::size_t> size = connection.read(request.bytes(), std::nullopt);
        if (!size || *size == 0) {
            return;  // the client has finished early
        }
        FUZZ_CHECK(*size == kRequestSize && i < expected.size());
        FUZZ_CHECK(request.command == expected[i] && request.threadId == client);
        for (const Bytes& message : groups[i]) {
            if (!connection.write(message)) {
                return;
            }
        }
    }
    connection.disconnect();
}

std::optional<Request> recordOf(const Bytes& message) {
    if (message.size() != kRequestSize) {
        return std::nullopt;
    }
    Request record;
    std::memcpy(record.bytes().data(), message.data(), kRequestSize);
    return record;
}

// What the reader must give, or the kind of its error.
template <class Value>
struct Outcome {
    std::optional<Value> value;
    Kind error = Kind::Lost;
};

// The one 520-byte reply that a request waits for: a first message of another size reads as
// a connection gone wrong.
std::optional<Request> firstReply(const Group& group) {
    return group.empty() ? std::nullopt : recordOf(group.front());
}

Outcome<protocol::HelloFields> expectHandshake(const Group& group, std::uint32_t needed) {
    const std::optional<Request> reply = firstReply(group);
    if (!reply) {
        return {std::nullopt, Kind::TooOld};  // an old server ends the session
    }
    if (reply->command != protocol::HelloReply) {
        return {std::nullopt, Kind::Unexpected};
    }
    const protocol::HelloFields fields = protocol::helloFields(*reply);
    if ((needed & ~fields.features) != 0) {
        return {std::nullopt, Kind::TooOld};
    }
    return {fields};
}

// A state: parts, then its end, which must agree with them (docs/protocol.md, 6.1). `at` is
// the first message of it; it moves past the state.
Outcome<std::vector<protocol::LockState>> expectState(const Group& group, std::size_t& at,
                                                      protocol::StateForm form,
                                                      std::uint32_t* number) {
    std::string document;
    std::uint32_t parts = 0;
    for (; at < group.size(); ++at) {
        const Bytes& message = group[at];
        if (const auto payload = protocol::partPayload(message)) {
            document += *payload;
            ++parts;
            continue;
        }
        const std::optional<Request> end = recordOf(message);
        ++at;
        if (!end) {
            return {std::nullopt, Kind::Unexpected};
        }
        const protocol::EndFields fields = protocol::endFields(*end);
        const auto state = protocol::decodeState(document, form);
        if (end->command != protocol::StateEnd || parts == 0 || fields.parts != parts ||
            fields.documentBytes != document.size() || !state || state->size() != fields.locks) {
            return {std::nullopt, Kind::Unexpected};
        }
        *number = fields.number;
        return {state};
    }
    return {std::nullopt, Kind::Lost};
}

// The form of every state after this handshake: with tokens when the server offers them, else
// with modes when it offers shared locks; readStatus and StateWatch ask for both.
protocol::StateForm formAfter(const protocol::HelloFields& fields) {
    if ((fields.features & protocol::TokenFeature) != 0) {
        return protocol::StateForm::WithTokens;
    }
    return (fields.features & protocol::SharedFeature) != 0 ? protocol::StateForm::WithModes
                                                            : protocol::StateForm::Plain;
}

// The fields of a Granted or TokenReply that answers a request of `code`, as docs/protocol.md
// lays them out (5.7): nullopt when they contradict each other or the request.
std::optional<protocol::GrantFields> grantOf(const Request& reply, std::uint32_t code) {
    const auto word = [&](std::size_t i) {
        std::uint32_t value = 0;
        std::memcpy(&value, reply.bytes().data() + 8 + 4 * i, 4);
        return value;
    };
    protocol::GrantFields fields;
    fields.token = word(0) | (std::uint64_t{word(1)} << 32);
    const std::uint32_t mode = word(2);
    fields.holdCount = word(3);
    fields.requestCode = word(4);
    if (mode > 2 || fields.requestCode != code) {
        return std::nullopt;
    }
    fields.mode = static_cast<Mode>(mode);
    const bool held = mode != 0;
    if (held != (fields.token != 0) || held != (fields.holdCount != 0) ||
        (code != protocol::Token && !held)) {
        return std::nullopt;
    }
    return fields;
}

// Whether `reply` grants a request of `code`: its echo, or for a shared request a Granted
// whose fields agree (given in `grant`; an echo gives zeros).
bool grants(const Request& reply, std::uint32_t code, protocol::GrantFields& grant) {
    if (reply.command == code) {
        grant = {};
        return true;
    }
    if (reply.command != protocol::Granted ||
        (code != protocol::SharedLock && code != protocol::TrySharedLock)) {
        return false;
    }
    const auto fields = grantOf(reply, code);
    if (fields) {
        grant = *fields;
    }
    return fields.has_value();
}

bool operator==(const protocol::GrantFields& a, const protocol::GrantFields& b) {
    return a.token == b.token && a.mode == b.mode && a.holdCount == b.holdCount &&
           a.requestCode == b.requestCode;
}

// The answer to a lock request of `code`: the echo (or for a share Granted, whose fields the
// reader must give in `grant`), Busy (a try only), Refused, or anything else, which is
// unexpected.
template <class Value>
Outcome<Value> expectAnswer(const Group& group, std::uint32_t code, Value granted,
                            protocol::GrantFields& grant,
                            std::optional<Value> busy = std::nullopt) {
    const std::optional<Request> reply = firstReply(group);
    Outcome<Value> outcome;
    if (!reply) {
        return outcome;  // Lost
    }
    if (grants(*reply, code, grant)) {
        outcome.value = granted;
    } else if (busy && reply->command == protocol::Busy) {
        outcome.value = busy;
    } else {
        outcome.error =
            reply->command == protocol::Refused ? Kind::WouldDeadlock : Kind::Unexpected;
    }
    return outcome;
}

bool operator==(const protocol::HelloFields& a, const protocol::HelloFields& b) {
    return a.version == b.version && a.features == b.features;
}

template <class Value, class Read>
void expectOutcome(const Outcome<Value>& expected, Read&& read) {
    try {
        const Value value = read();
        FUZZ_CHECK(expected.value.has_value());
        FUZZ_CHECK(value == *expected.value);
    } catch (const ProtocolError& error) {
        FUZZ_CHECK(!expected.value.has_value());
        FUZZ_CHECK(error.kind() == expected.error);
    }
}

void run(std::uint8_t which, const std::vector<Group>& groups) {
    const platform::ThreadId self = platform::currentThreadId();
    const std::uint32_t needed = (std::uint32_t{which} >> 4) << 2;
    const int reader = (which & 0x0f) % 9;
    std::vector<std::uint32_t> expected;
    switch (reader) {
        case 0:
            expected = {protocol::Hello};
            break;
        case 1:
            expected = {protocol::TryLock};
            break;
        case 2:
            expected = {protocol::Cancel};
            break;
        case 3:
            expected = {protocol::Lock};
            break;
        case 4:
            expected = {protocol::Hello, protocol::Status};
            break;
        case 5:
            expected = {protocol::Hello, protocol::Watch};
            break;
        case 6:
            expected = {protocol::TrySharedLock};
            break;
        case 7:
            expected = {protocol::SharedLock};
            break;
        default:
            expected = {protocol::Token};
            break;
    }
    std::vector<Group> answers(groups.begin(),
                               groups.begin() + std::min(groups.size(), expected.size()));
    answers.resize(expected.size());
    // A Status or Watch follows only a handshake that succeeds; the server ends the connection
    // once it has answered the last request the reader sends.
    if (expected.size() > 1 &&
        !expectHandshake(answers[0], expected[1] == protocol::Status ? protocol::StatusFeature
                                                                     : protocol::WatchFeature)
             .value) {
        answers.resize(1);
    }
    listener();  // served before the client connects
    std::thread server(serve, std::cref(answers), std::cref(expected), self);
    struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
    } join{server};

    // What the reader reads after the handshake's reply: the rest of the first group, then the
    // second, in the order they were sent.
    Group afterHello;
    if (answers.size() > 1) {
        afterHello.assign(answers[0].begin() + 1, answers[0].end());
        afterHello.insert(afterHello.end(), answers[1].begin(), answers[1].end());
    }
    switch (reader) {
        case 0: {
            LockClient client = connectTo(pipeName());
            expectOutcome(expectHandshake(answers[0], needed),
                          [&] { return handshake(client, needed, kPatience); });
            break;
        }
        case 1:
        case 6: {
            const Mode mode = reader == 1 ? Mode::Exclusive : Mode::Shared;
            LockClient client = connectTo(pipeName());
            protocol::GrantFields grant;
            protocol::GrantFields read{.token = 1};  // overwritten by every grant
            const auto outcome = expectAnswer(answers[0], tryLockCode(mode), TryResult::Granted,
                                              grant, std::optional(TryResult::Busy));
            expectOutcome(outcome, [&] { return tryLock(client, u"door", mode, &read); });
            if (outcome.value == TryResult::Granted) {
                FUZZ_CHECK(read == grant);
            }
            break;
        }
        case 2: {
            // Either echo is the grant that came before the Cancel.
            LockClient client = connectTo(pipeName());
            const std::optional<Request> reply = firstReply(answers[0]);
            Outcome<LockOutcome> outcome;
            protocol::GrantFields grant;
            protocol::GrantFields read{.token = 1};
            if (reply && (grants(*reply, protocol::Lock, grant) ||
                          grants(*reply, protocol::SharedLock, grant))) {
                outcome.value = LockOutcome::Granted;
            } else if (reply && reply->command == protocol::Cancelled) {
                outcome.value = LockOutcome::Cancelled;
            } else if (reply) {
                outcome.error =
                    reply->command == protocol::Refused ? Kind::WouldDeadlock : Kind::Unexpected;
            }
            expectOutcome(outcome, [&] { return cancelLock(client, u"door", &read); });
            if (outcome.value == LockOutcome::Granted) {
                FUZZ_CHECK(read == grant);
            }
            break;
        }
        case 3:
        case 7: {
            const Mode mode = reader == 3 ? Mode::Exclusive : Mode::Shared;
            LockClient client = connectTo(pipeName());
            protocol::GrantFields grant;
            protocol::GrantFields read{.token = 1};
            const auto outcome = expectAnswer(answers[0], lockCode(mode), true, grant);
            expectOutcome(outcome, [&] {
                return lockWithin(client, u"door", LockWait{.mode = mode, .timeout = kPatience},
                                  &read);
            });
            if (outcome.value == true) {
                FUZZ_CHECK(read == grant);
            }
            break;
        }
        case 8: {
            // The client knows the server gives tokens: it asks, and reads the one reply.
            LockClient client = connectTo(pipeName());
            const std::optional<Request> reply = firstReply(answers[0]);
            Outcome<protocol::GrantFields> outcome;
            if (reply) {
                const auto fields = reply->command == protocol::TokenReply
                                        ? grantOf(*reply, protocol::Token)
                                        : std::nullopt;
                if (fields) {
                    outcome.value = *fields;
                } else {
                    outcome.error = Kind::Unexpected;
                }
            }
            expectOutcome(outcome,
                          [&] { return askToken(client, u"door", protocol::kAllFeatures); });
            break;
        }
        case 4: {
            Outcome<std::vector<protocol::LockState>> outcome;
            const auto shaken = expectHandshake(answers[0], protocol::StatusFeature);
            if (!shaken.value) {
                outcome.error = shaken.error;
            } else {
                std::size_t at = 0;
                std::uint32_t number = 0;
                outcome = expectState(afterHello, at, formAfter(*shaken.value), &number);
            }
            protocol::StateForm form = protocol::StateForm::Plain;
            expectOutcome(outcome, [&] { return readStatus(pipeName(), &form); });
            if (outcome.value) {
                FUZZ_CHECK(form == formAfter(*shaken.value));
            }
            break;
        }
        default: {
            const auto shaken = expectHandshake(answers[0], protocol::WatchFeature);
            try {
                StateWatch watch = StateWatch::start(pipeName());
                FUZZ_CHECK(shaken.value.has_value());
                const protocol::StateForm form = formAfter(*shaken.value);
                FUZZ_CHECK(watch.stateForm() == form);
                // States until the connection's end.
                std::size_t at = 0;
                for (;;) {
                    std::uint32_t number = 0;
                    const auto outcome = expectState(afterHello, at, form, &number);
                    expectOutcome(outcome, [&] {
                        auto state = watch.next(kPatience);
                        FUZZ_CHECK(state.has_value());  // no time-out: the server has ended
                        return *state;
                    });
                    if (!outcome.value) {
                        break;
                    }
                    FUZZ_CHECK(watch.number() == number);
                }
            } catch (const ProtocolError& error) {
                FUZZ_CHECK(!shaken.value.has_value() && error.kind() == shaken.error);
            }
            break;
        }
    }
}

}  // namespace
}  // namespace latch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace latch::fuzz;
    Input input(data, size);
    const std::uint8_t which = input.byte();
    std::vector<Group> groups;
    while (!input.empty() && groups.size() < 2) {
        Group& group = groups.emplace_back();
        const std::size_t count = input.byte() % 8;
        for (std::size_t i = 0; i < count; ++i) {
            // Never empty: once the server has ended the connection, a zero-length message
            // may read as that end.
            const std::size_t length = 1 + std::size_t{input.half()};
            const auto bytes = input.take(length);
            Bytes& message = group.emplace_back(length);
            std::memcpy(message.data(), bytes.data(), bytes.size());
        }
    }
    run(which, groups);
    return 0;
}
