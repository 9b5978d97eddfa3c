/*
 * Sends requests as records over a LockClient and turns what comes back into a plain result or a
 * ProtocolError. A connection begins with handshake, whose features word tells what may be asked
 * next and, through stateFormAfter, which layout a state document has. A lock request is then one
 * send and one reply, which stays in the client's record while isGrant and the command checks
 * after it judge it. readStatus and StateWatch open connections of their own and take their states
 * through readState. Between calls nothing is kept but the client and a watch's layout and last
 * number.
 */
#include "protocol/protocol_client.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/text.h"

namespace latch {

namespace {

using namespace std::chrono_literals;
using Kind = ProtocolError::Kind;

// How long the parts of one state may take to follow each other.
constexpr std::chrono::milliseconds kPartWait = 10s;
// How long a server may take to answer a Hello (handshake's default).
constexpr std::chrono::milliseconds kHelloWait = 10s;

std::string where(const LockClient& client) {
    return toUtf8(client.path());
}

// Does not return, so a function that ends by calling it needs no return value after it; the same
// holds for unexpected, refused and lostLock.
[[noreturn]] void lost(const LockClient& client, const std::string& during) {
    throw ProtocolError(Kind::Lost, "lost the connection to " + where(client) + " " + during);
}

[[noreturn]] void unexpected(const LockClient& client, const std::string& during) {
    throw ProtocolError(Kind::Unexpected, where(client) + " sent something protocol version " +
                                              std::to_string(protocol::kVersion) +
                                              " does not allow " + during);
}

// Names come in the table's order, whatever the caller combined: TryLockFeature | StatusFeature (1
// | 4 = 5) gives "try-lock, status". A bit without a row adds nothing, and 0 gives an empty text.
std::string featureNames(std::uint32_t features) {
    static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
        {protocol::TryLockFeature, "try-lock"},    {protocol::CancelFeature, "cancel"},
        {protocol::StatusFeature, "status"},       {protocol::WatchFeature, "watch"},
        {protocol::SharedFeature, "shared locks"}, {protocol::TokenFeature, "fencing tokens"},
    };
    std::string text;
    for (const auto& [bit, name] : kNames) {
        if ((features & bit) != 0) {
            text += text.empty() ? "" : ", ";
            text += name;
        }
    }
    return text;
}

// Reads the one 520-byte reply to a request; its command says which reply it is.
const Request& reply(LockClient& client, const std::string& during) {
    // Echo::Granted says here that a record came, not that a lock was granted: a Busy, Cancelled
    // or Refused arrives the same way. The caller must look at the command, and do so before its
    // next wait on this client, since the result refers to the client's own record.
    switch (client.waitForEcho()) {
        case LockClient::Echo::Granted:
            return client.record();
        case LockClient::Echo::TimedOut:
        case LockClient::Echo::Lost:
            break;
    }
    lost(client, during);
}

// Reads one whole state: its parts, then its end record, checked against each other. nullopt
// when `timeout` passes before the first part.
std::optional<std::vector<protocol::LockState>> readState(
    LockClient& client, protocol::StateForm form, std::optional<std::chrono::milliseconds> timeout,
    std::uint32_t* number) {
    // The spare byte lets a message that is one byte too long be told from one of exactly 65536
    // bytes.
    std::vector<std::byte> buffer(protocol::kMaxMessage + 1);
    std::string document;
    std::uint32_t parts = 0;
    for (;;) {
        bool timedOut = false;
        // The caller's timeout covers the wait for the first part; after that each message gets a
        // fresh 10 seconds. A short timeout therefore cannot stop the read halfway through a
        // state, which would leave the remaining parts to be taken for the start of the next one.
        const std::optional<std::size_t> size =
            client.receive(buffer, parts == 0 ? timeout : kPartWait, &timedOut);
        if (!size) {
            // Nothing of a state has been read yet, so the connection is still between states and
            // the caller may simply try again. Once a part has come, running out of time counts as
            // a lost connection.
            if (timedOut && parts == 0) {
                return std::nullopt;
            }
            lost(client, "while reading the state");
        }
        // The reported size may exceed the buffer, so the span is cut to the bytes that are really
        // there; the size test beside partPayload then keeps such a message from being taken as a
        // part.
        const std::span<const std::byte> message(buffer.data(), std::min(*size, buffer.size()));
        // Tried before the length test below, because a part with a 512-byte payload is 520 bytes
        // long too, just like an end record.
        if (const auto payload = protocol::partPayload(message);
            payload && *size <= buffer.size()) {
            document += *payload;
            ++parts;
            continue;
        }
        // What is not a part can only be the end record. Checking the length first means the copy
        // below takes 520 bytes that were received, not leftovers of an earlier part in the
        // buffer.
        if (*size != kRequestSize) {
            unexpected(client, "in a state");
        }
        Request end;
        std::memcpy(&end, buffer.data(), kRequestSize);
        // The end record must agree with what was gathered. A document of 100000 bytes may come as
        // payloads of 65528 and 34472 bytes; the record must then say 2 parts and 100000 bytes. An
        // end record with no part before it is rejected as well.
        const protocol::EndFields fields = protocol::endFields(end);
        if (end.command != protocol::StateEnd || parts == 0 || fields.parts != parts ||
            fields.documentBytes != document.size()) {
            unexpected(client, "in a state");
        }
        // `form` must be the layout agreed in the handshake, since the decoder is told the layout
        // and does not find it out from the document.
        auto state = protocol::decodeState(document, form);
        if (!state || state->size() != fields.locks) {
            unexpected(client, "in a state");
        }
        // Set only after the last check, so a state that times out or is rejected leaves the
        // caller's previous number in place.
        if (number != nullptr) {
            *number = fields.number;
        }
        return state;
    }
}

// The fields of a Granted or TokenReply answering `code`; nullopt when they contradict each
// other or the request: another request's code, or (for a grant) nothing held.
std::optional<protocol::GrantFields> grantAnswering(const Request& answer, std::uint32_t code) {
    // Free is a proper answer to Token, from a membership that holds nothing, but not to a lock
    // request. Only Free is ruled out there: a SharedLock answered with mode Exclusive passes.
    const std::optional<protocol::GrantFields> fields = protocol::grantFields(answer);
    if (!fields || fields->requestCode != code ||
        (code != protocol::Token && fields->mode == protocol::LockMode::Free)) {
        return std::nullopt;
    }
    return fields;
}

// The document the server sends after a Hello that asked for `asked`, the server offering
// `features`: with tokens where both have them, else with modes where both have shared locks.
protocol::StateForm stateFormAfter(std::uint32_t asked, std::uint32_t features) {
    // A layout needs both sides. A client asking for bits 0 to 4 (31) from a server offering all
    // six (63) shares 31, hence WithModes; a server offering 15 leaves no shared-lock bit, hence
    // Plain.
    const std::uint32_t both = asked & features;
    if ((both & protocol::TokenFeature) != 0) {
        return protocol::StateForm::WithTokens;
    }
    return (both & protocol::SharedFeature) != 0 ? protocol::StateForm::WithModes
                                                 : protocol::StateForm::Plain;
}

}  // namespace

// On false `grant` is left untouched, so a caller may test one answer against several codes in
// turn, as cancelLock does. A Granted in answer to an exclusive code is not a grant, and tryLock
// and lockWithin then report it as unexpected.
bool isGrant(const Request& answer, std::uint32_t code, protocol::GrantFields* grant) {
    if (answer.command == code) {
        if (grant != nullptr) {
            *grant = {};
        }
        return true;
    }
    if (answer.command != protocol::Granted ||
        (code != protocol::SharedLock && code != protocol::TrySharedLock)) {
        return false;
    }
    const std::optional<protocol::GrantFields> fields = grantAnswering(answer, code);
    if (!fields) {
        return false;
    }
    if (grant != nullptr) {
        *grant = *fields;
    }
    return true;
}

namespace {

// The answer to a Lock, TryLock or their shared forms that the server refused, since it would
// deadlock the session: a share asking for the lock exclusively.
[[noreturn]] void refused(const LockClient& client) {
    throw ProtocolError(Kind::WouldDeadlock,
                        "the server on " + where(client) +
                            " refused an exclusive lock to a client that holds a share of it: "
                            "it would wait for itself");
}

// The connection ended `during` ("while asking for", "while waiting for") a lockWithin: the
// caller's own loss when it has one, else Lost.
[[noreturn]] void lostLock(const LockClient& client, const LockWait& wait, const char* during) {
    // The callback is expected to throw. Should it return, the call below throws instead, which
    // keeps the promise of [[noreturn]].
    if (wait.lost) {
        wait.lost(during);
    }
    lost(client, std::string(during) + " the lock");
}

}  // namespace

// Both arms are converted to std::uint32_t to give the conditional one type: SharedLock is a
// ClientCode, while Lock comes from request.h.
std::uint32_t lockCode(protocol::LockMode mode) {
    return mode == protocol::LockMode::Shared ? std::uint32_t{protocol::SharedLock}
                                              : std::uint32_t{protocol::Lock};
}

std::uint32_t tryLockCode(protocol::LockMode mode) {
    return mode == protocol::LockMode::Shared ? std::uint32_t{protocol::TrySharedLock}
                                              : std::uint32_t{protocol::TryLock};
}

LockClient connectTo(std::u16string_view pipeName) {
    try {
        return LockClient::connect(pipeName);
    } catch (const platform::SystemError& error) {
        // A refusal of the client's own carries no OS error code.
        throw ProtocolError(error.code() == 0 ? Kind::Refused : Kind::CannotConnect, error.what());
    }
}

// `asked` is what the server is told, `needed` what its offer must contain. The two are not
// compared with each other, so a caller that relies on a feature the server must be asked for has
// to put it in `asked` as well.
protocol::HelloFields handshake(LockClient& client, std::uint32_t needed,
                                std::chrono::milliseconds timeout, std::uint32_t asked) {
    const Request hello = protocol::helloRecord(platform::currentThreadId(), protocol::Hello,
                                                protocol::HelloFields{protocol::kVersion, asked});
    // A server without the handshake lacks everything version 2 brought.
    const std::string tooOld =
        "the server on " + where(client) + " does not support protocol version 2 (" +
        featureNames(protocol::TryLockFeature | protocol::CancelFeature |
                     protocol::StatusFeature | protocol::WatchFeature) +
        "): it is older than this client";
    // A failed send is Lost and not TooOld: only a connection that ends after the Hello went out
    // is read as the sign of an older server. handshakeOrVersion1 reconnects on that difference.
    if (!client.sendRecord(hello)) {
        lost(client, "while shaking hands");
    }
    switch (client.waitForEcho(timeout)) {
        case LockClient::Echo::Granted:
            break;
        case LockClient::Echo::TimedOut:
            throw ProtocolError(Kind::Lost, "no answer from " + where(client) + " within " +
                                                std::to_string(timeout.count()) + " ms");
        case LockClient::Echo::Lost:
            // An older server ends the session on any code but Open before an Open.
            throw ProtocolError(Kind::TooOld, tooOld);
    }
    if (client.record().command != protocol::HelloReply) {
        unexpected(client, "in answer to the handshake");
    }
    const protocol::HelloFields fields = protocol::helloFields(client.record());
    // The bits needed but not offered: needed 4 (status) against features 3 gives 4 & ~3 = 4, and
    // the error names "status".
    const std::uint32_t missing = needed & ~fields.features;
    if (missing != 0) {
        throw ProtocolError(Kind::TooOld, "the server on " + where(client) + " does not support " +
                                              featureNames(missing) +
                                              " (it speaks protocol version " +
                                              std::to_string(fields.version) + ")");
    }
    return fields;
}

std::uint32_t handshakeOrVersion1(LockClient& client, const std::function<void()>& reconnect,
                                  std::uint32_t asked) {
    try {
        // With 0 as `needed` no feature can be found missing, so TooOld can mean only that the
        // server ended the connection on the Hello. That is the one failure a new connection can
        // answer; the others are passed on.
        return handshake(client, 0, kHelloWait, asked).features;
    } catch (const ProtocolError& error) {
        if (error.kind() != Kind::TooOld) {
            throw;
        }
    }
    // The old connection has ended, so `reconnect` has to put a fresh one in place before the
    // caller goes on. No Hello is sent on it here.
    reconnect();
    return 0;
}

protocol::GrantFields askToken(LockClient& client, std::u16string_view name,
                               std::uint32_t features) {
    if ((features & protocol::TokenFeature) == 0) {
        throw ProtocolError(Kind::TooOld, "the server on " + where(client) +
                                              " does not give fencing tokens (protocol "
                                              "version 4): it is older than this client");
    }
    if (!client.send(protocol::Token, name)) {
        lost(client, "while asking for the token");
    }
    const Request& answer = reply(client, "while asking for the token");
    if (answer.command == protocol::TokenReply) {
        // A TokenReply whose fields do not fit the request falls through to the same error as a
        // reply with another command.
        if (const auto fields = grantAnswering(answer, protocol::Token)) {
            return *fields;
        }
    }
    unexpected(client, "in answer to a token request");
}

TryResult tryLock(LockClient& client, std::u16string_view name, protocol::LockMode mode,
                  protocol::GrantFields* grant) {
    const std::uint32_t code = tryLockCode(mode);
    if (!client.send(code, name)) {
        lost(client, "while trying the lock");
    }
    const Request& answer = reply(client, "while trying the lock");
    // The grant is tested first, with the code that was sent, as the echo of a TrySharedLock
    // differs from that of a TryLock. Busy leaves `grant` as it was.
    if (isGrant(answer, code, grant)) {
        return TryResult::Granted;
    }
    if (answer.command == protocol::Busy) {
        return TryResult::Busy;
    }
    if (answer.command == protocol::Refused) {
        refused(client);
    }
    unexpected(client, "in answer to a try-lock");
}

LockOutcome cancelLock(LockClient& client, std::u16string_view name, protocol::GrantFields* grant) {
    if (!client.send(protocol::Cancel, name)) {
        lost(client, "while withdrawing the lock request");
    }
    const Request& answer = reply(client, "while withdrawing the lock request");
    // The mode of the queued request is not known here, so the answer is tried against both codes.
    // The grant may have been on its way when Cancel was sent; it then stands as the one reply,
    // and the caller holds the lock.
    if (isGrant(answer, protocol::Lock, grant) || isGrant(answer, protocol::SharedLock, grant)) {
        return LockOutcome::Granted;
    }
    if (answer.command == protocol::Cancelled) {
        return LockOutcome::Cancelled;
    }
    // This can be the answer to the lock request itself, which arrived only after the caller had
    // stopped waiting for it.
    if (answer.command == protocol::Refused) {
        refused(client);
    }
    unexpected(client, "in answer to a cancel");
}

bool lockWithin(LockClient& client, std::u16string_view name, const LockWait& wait,
                protocol::GrantFields* grant) {
    using Clock = std::chrono::steady_clock;
    const std::uint32_t code = lockCode(wait.mode);
    // A plain time (no optional) keeps GCC's uninitialised-use analysis quiet.
    const Clock::time_point deadline =
        wait.timeout ? Clock::now() + *wait.timeout : Clock::time_point::max();
    // The time left until a deadline fixed before the request is sent, so sending and the notice
    // callback use up the caller's timeout too. No value means waiting without limit.
    const auto left = [&]() -> std::optional<std::chrono::milliseconds> {
        if (!wait.timeout) {
            return std::nullopt;
        }
        // Rounded up, so 0.3 ms left still waits 1 ms instead of ending early with 0; a deadline
        // already past gives 0, not a negative wait.
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                        0ms);
    };
    if (!client.send(code, name)) {
        lostLock(client, wait, "while asking for");
    }
    LockClient::Echo echo;
    if (wait.notice) {
        // With a timeout of 5000 ms and noticeAfter 2000, this waits 2000, gives notice and then
        // waits for what is left of the 5000. With a timeout of 1000 it waits 1000 and gives no
        // notice, because the deadline has been reached.
        echo = client.waitForEcho(wait.timeout ? std::min(wait.noticeAfter, *left())
                                               : wait.noticeAfter);
        // Without a timeout the deadline is the clock's maximum, so this test passes and the
        // notice is given.
        if (echo == LockClient::Echo::TimedOut && Clock::now() < deadline) {
            wait.notice();
            echo = client.waitForEcho(left());
        }
    } else {
        echo = client.waitForEcho(left());
    }
    switch (echo) {
        case LockClient::Echo::Granted:
            if (isGrant(client.record(), code, grant)) {
                return true;
            }
            // Comes before the Refused test, so a caller with its own wrongAnswer gets that in
            // place of WouldDeadlock too. If the callback returns, the errors below are thrown
            // after all.
            if (wait.wrongAnswer) {
                wait.wrongAnswer();
            }
            if (client.record().command == protocol::Refused) {
                refused(client);
            }
            unexpected(client, "in answer to a lock");
        case LockClient::Echo::Lost:
            lostLock(client, wait, "while waiting for");
        case LockClient::Echo::TimedOut:
            break;
    }
    if (!wait.cancel) {
        return false;
    }
    // Can be true although the time ran out: a grant that beat the Cancel is kept, and the caller
    // must unlock it.
    return cancelLock(client, name, grant) == LockOutcome::Granted;
}

bool lockWithin(LockClient& client, std::u16string_view name, std::chrono::milliseconds timeout,
                protocol::LockMode mode) {
    // The other fields keep their defaults, so there is no notice and a wait that runs out sends
    // Cancel. The server must therefore offer CancelFeature.
    return lockWithin(client, name, LockWait{.mode = mode, .timeout = timeout});
}

std::vector<protocol::LockState> readStatus(std::u16string_view pipeName,
                                            protocol::StateForm* sentForm, std::uint32_t asked) {
    LockClient client = connectTo(pipeName);
    // Requiring StatusFeature makes an unsuitable server fail here with TooOld, before Status is
    // sent. The layout is handed to the caller before the state is read, so it is set even if that
    // read throws.
    const protocol::StateForm form = stateFormAfter(
        asked, handshake(client, protocol::StatusFeature, kHelloWait, asked).features);
    if (sentForm != nullptr) {
        *sentForm = form;
    }
    Request status;
    status.threadId = platform::currentThreadId();
    status.command = protocol::Status;
    if (!client.sendRecord(status)) {
        lost(client, "while asking for the state");
    }
    // A one-time request has no later call to try again, so 10 seconds without a first part become
    // a Lost error.
    auto state = readState(client, form, kPartWait, nullptr);
    if (!state) {
        lost(client, "while waiting for the state");
    }
    return std::move(*state);
}

StateWatch StateWatch::start(std::u16string_view pipeName, std::uint32_t asked) {
    LockClient client = connectTo(pipeName);
    const protocol::StateForm form = stateFormAfter(
        asked, handshake(client, protocol::WatchFeature, kHelloWait, asked).features);
    Request watch;
    watch.threadId = platform::currentThreadId();
    watch.command = protocol::Watch;
    if (!client.sendRecord(watch)) {
        lost(client, "while asking to watch the state");
    }
    // No state has been read yet: the first one waits on the connection for next(), and number()
    // is 0 until then.
    return StateWatch(std::move(client), form);
}

std::optional<std::vector<protocol::LockState>> StateWatch::next(
    std::optional<std::chrono::milliseconds> timeout) {
    // After a timeout the watch can be asked again, and number() still gives the last state that
    // was read whole.
    return readState(client, form, timeout, &stateNumber);
}

}  // namespace latch
