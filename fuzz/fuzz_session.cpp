// The server's handling of its clients' messages, against one lock table in memory.
//
// Several simulated clients (connections of two processes, three threads each) send messages
// cut from the input: records of any content, messages of the wrong size, thread ends,
// connection ends noticed at once or only later (a grant to such a client cannot be told).
// Each client's session carries its messages out as server/session.cpp does, by docs/protocol.md
// section 4, against a MutexBase through its public API, with the client as its Waiter. A
// model of the lock table, kept from what the clients were told, must match the registry
// after every step: the users newest first, the owner and share marks, the mode, the holders
// in the order of their grants with their counts (one exclusive holder, or any number of
// shares), one queue in order, each waiter with its mode, and only of waiting clients. Every
// answer is the model's (a grant, Busy, Refused), and a grant from the queue must go to its
// first, of a lock that is free, or held shared when the first waits for a share. After a
// step nothing grantable may wait: no waiter at a free lock, no share at the head of a lock
// held shared. The state must read back in each of its forms. Fencing tokens: every new
// holder's token is above every earlier one of its name (across the lock's re-creations, under
// a wall clock that jumps and steps back), a holder's token stays while it holds, and Token,
// and Granted (to a client whose Hello asked for tokens), tell each client what the model says
// it holds. At the end every client goes, and nothing may be left in the registry.
//
// Which codes mean what is the table kKinds: a new code is one line there and its action.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz/check.h"
#include "protocol/protocol.h"
#include "protocol/request.h"
#include "server/registry.h"

namespace latch::fuzz {
namespace {

using platform::ThreadId;
using Mode = protocol::LockMode;

constexpr std::size_t kClients = 4;
constexpr std::size_t kProcesses = 2;
constexpr std::size_t kThreads = 3;  // of each process
constexpr std::size_t kMaxSteps = 96;

struct Message {
    std::size_t size = kRequestSize;
    Request record;  // meaningful only when size is kRequestSize
};

class Harness;

// One connection and its session, as the lock table knows it: the Waiter of its membership.
struct Client final : Mutex::Waiter {
    enum class State { Fresh, Open, Watching };

    Client(Harness& harness, std::size_t process) : harness(harness), process(process) {}
    bool granted(const Mutex::Hold& hold) override;

    Harness& harness;
    const std::size_t process;
    State state = State::Fresh;
    MutexUser user;
    ThreadId watched = 0;
    // The state document this client reads: with modes once its Hello asked for shared locks,
    // with tokens once it asked for tokens, as then its shared grants are answered Granted.
    protocol::StateForm form = protocol::StateForm::Plain;
    bool queued = false;  // the session's own mark: its Lock was queued, the grant not seen yet
    bool gone = false;    // the client's end is gone: nothing can be sent to it
    std::optional<Request> heldBack;
    std::deque<Message> inbox;  // sent, not yet read by the session
};

// The lock table as its clients have been told it.
struct ModelLock {
    struct Entry {
        ThreadId threadId;
        const Client* client;
    };
    struct Holder {
        const Client* client;
        std::size_t holds;
        std::uint64_t token;  // given at its first grant, kept by every count-up
    };
    struct Waiting {
        const Client* client;
        Mode mode;
    };
    std::list<Entry> users;  // newest first
    Mode mode = Mode::Free;
    std::vector<Holder> holders;  // the earliest grant first
    const Client* marked = nullptr;
    std::deque<Waiting> queue;

    Holder* holderOf(const Client* client) {
        const auto found = std::find_if(holders.begin(), holders.end(),
                                        [client](const Holder& h) { return h.client == client; });
        return found != holders.end() ? &*found : nullptr;
    }
    bool holds(const Client* client) const {
        return std::any_of(holders.begin(), holders.end(),
                           [client](const Holder& h) { return h.client == client; });
    }
    bool waits(const Client* client) const {
        return std::any_of(queue.begin(), queue.end(),
                           [client](const Waiting& w) { return w.client == client; });
    }
    std::size_t count() const {
        std::size_t holds = 0;
        for (const Holder& holder : holders) {
            holds += holder.holds;
        }
        return holds;
    }
};

// What a Lock, TryLock or their shared forms are answered at once.
enum class Answer { Granted, Busy, Refused };

enum class Step { Next, End };

class Harness {
  public:
    void run(Input& input);

    // A grant from the registry, inside the lock's guard: only the model may be touched.
    bool grant(Client& client, const Mutex::Hold& hold);

    Harness()
        : registry([this] {
              // Ahead, then behind what came before: the tokens must rise all the same.
              ++clockReads;
              constexpr std::uint64_t kStart = 1'700'000'000'000'000'000;
              return clockReads % 3 == 0 ? kStart + clockReads * 1'000'000'000
                                         : kStart - clockReads * 1'000'000'000;
          }) {}

  private:
    using Action = Step (Harness::*)(Client&, const Request&);
    // What a code means to a session: before any Open, after it, and whether it is carried
    // out at once while a Lock is queued (else it is held back until the grant).
    struct Kind {
        std::uint32_t code;
        Action fresh;
        Action open;
        bool whileQueued;
    };
    static const Kind kKinds[];
    static const Kind kUnknown;
    static const Kind& kindOf(std::uint32_t code);

    // Steps cut from the input.
    void step(Input& input);
    Message compactMessage(Input& input, const Client& client);
    Message rawMessage(Input& input);
    Client* connection(std::size_t slot);

    // The session.
    void pump(Client& client);
    Step carryOut(Client& client, const Request& request);
    Step holdBack(Client& client, const Request& request);
    void releaseAfterThreadEnd(Client& client);
    bool stillQueued(Client& client);
    bool waitForRoom(const Client& client) const;
    void end(Client& client);

    Step endSession(Client&, const Request&) { return Step::End; }
    Step ignore(Client&, const Request&) { return Step::Next; }
    Step open(Client& client, const Request& request);
    Step lock(Client& client, const Request& request);
    Step tryLock(Client& client, const Request& request);
    Step lockIn(Client& client, Mode mode);
    Step tryLockIn(Client& client, Mode mode);
    Step sharedLock(Client& client, const Request&) { return lockIn(client, Mode::Shared); }
    Step trySharedLock(Client& client, const Request&) { return tryLockIn(client, Mode::Shared); }
    Step unlock(Client& client, const Request& request);
    Step close(Client& client, const Request& request);
    Step cancel(Client& client, const Request& request);
    Step hello(Client& client, const Request& request);
    Step token(Client& client, const Request& request);
    Step status(Client& client, const Request& request);
    Step watch(Client& client, const Request& request);

    // The model.
    ModelLock& modelOf(const Client& client);
    static Answer answerInModel(ModelLock& lock, const Client& client, Mode mode);
    // The grant in the model; `hold` is what the registry says the client holds after it.
    void grantInModel(ModelLock& lock, const Client& client, Mode mode, const Mutex::Hold& hold);
    // A grant's reply, Granted or the echo, as the session makes it.
    static void checkGrantReply(const Client& client, std::uint32_t code, const Mutex::Hold& hold);
    static void releaseInModel(ModelLock& lock, const Client& client, bool all);
    void leaveInModel(Client& client);

    bool alive(ThreadId id) const;
    ThreadId threadOf(std::size_t process, std::size_t thread) const;
    bool ownThread(const Client& client, ThreadId id) const;

    void check();
    void checkListing(const std::u16string& listing) const;
    void finish();

    std::uint64_t clockReads = 0;
    MutexBase registry;
    std::map<std::u16string, ModelLock> model;
    // The highest token each name has given, kept when its lock goes.
    std::map<std::u16string, std::uint64_t> lastToken;
    std::array<std::unique_ptr<Client>, kClients> clients;
    // Thread t of process p is `generation[p][t]`-th of its slot: a thread that ends is
    // followed by a new one with a new id; the old id stays ended.
    std::array<std::array<std::uint32_t, kThreads>, kProcesses> generation{};
    // Inside an Unlock, a Cancel or a close: the only calls that may grant from the queue.
    bool releasing = false;
};

const Harness::Kind Harness::kKinds[] = {
    {protocol::Open, &Harness::open, &Harness::ignore, false},
    {protocol::Lock, &Harness::endSession, &Harness::lock, false},
    {protocol::Unlock, &Harness::endSession, &Harness::unlock, false},
    {protocol::Close, &Harness::endSession, &Harness::close, true},
    {protocol::Hello, &Harness::hello, &Harness::ignore, false},
    {protocol::TryLock, &Harness::endSession, &Harness::tryLock, false},
    {protocol::Cancel, &Harness::endSession, &Harness::cancel, true},
    {protocol::Status, &Harness::status, &Harness::ignore, false},
    {protocol::Watch, &Harness::watch, &Harness::ignore, false},
    {protocol::SharedLock, &Harness::endSession, &Harness::sharedLock, false},
    {protocol::TrySharedLock, &Harness::endSession, &Harness::trySharedLock, false},
    {protocol::Token, &Harness::endSession, &Harness::token, false},
};
// Any other code, the server's own among them.
const Harness::Kind Harness::kUnknown = {0, &Harness::endSession, &Harness::ignore, false};

// Codes a compact message may name besides those of kKinds: the server's, and unknown ones
// next to the known.
constexpr std::uint32_t kOtherCodes[] = {
    protocol::HelloReply,
    protocol::Busy,
    protocol::Cancelled,
    protocol::StatePart,
    protocol::StateEnd,
    protocol::Refused,
    protocol::TokenReply,
    protocol::Granted,
    4,
    99,
    108,
};

const Harness::Kind& Harness::kindOf(std::uint32_t code) {
    for (const Kind& kind : kKinds) {
        if (kind.code == code) {
            return kind;
        }
    }
    return kUnknown;
}

bool Client::granted(const Mutex::Hold& hold) {
    return harness.grant(*this, hold);
}

// ---- Input ----------------------------------------------------------------------------------

void Harness::run(Input& input) {
    for (std::size_t steps = 0; steps < kMaxSteps && !input.empty(); ++steps) {
        step(input);
        check();
    }
    finish();
}

// One byte says what happens and to which connection: the low two bits pick the connection,
// the next three the event.
void Harness::step(Input& input) {
    const std::uint8_t control = input.byte();
    const std::size_t slot = control % kClients;
    const unsigned event = (control >> 2) % 8;
    switch (event) {
        case 0:  // a message, read at once
        case 1:  // a message the session has not read yet
        case 2:  // a message of any size and content, read at once
        case 3: {
            Client* client = connection(slot);
            if (client == nullptr) {
                return;  // the client's end is gone: it can send nothing more
            }
            client->inbox.push_back(event < 2 ? compactMessage(input, *client) : rawMessage(input));
            if (event % 2 == 0) {
                pump(*client);
            }
            return;
        }
        case 4: {  // a thread of the connection's process ends
            const std::size_t process = slot % kProcesses;
            ++generation[process][input.byte() % kThreads];
            if (clients[slot]) {
                pump(*clients[slot]);
            }
            return;
        }
        case 5:  // the client's end goes, and the session sees it
        case 6:  // the client's end goes; the session sees it later
            if (clients[slot]) {
                clients[slot]->gone = true;
                if (event == 5) {
                    pump(*clients[slot]);
                }
            }
            return;
        default:  // the session catches up with what came for it
            if (clients[slot]) {
                pump(*clients[slot]);
            }
            return;
    }
}

// The slot's connection, made anew after the last one ended; nullptr while its client has
// gone and the session has not seen it yet.
Client* Harness::connection(std::size_t slot) {
    if (!clients[slot]) {
        clients[slot] = std::make_unique<Client>(*this, slot % kProcesses);
    }
    return clients[slot]->gone ? nullptr : clients[slot].get();
}

// A record from a few bytes: who sends it, its code, its name, and its size.
Message Harness::compactMessage(Input& input, const Client& client) {
    Message message;
    Request& record = message.record;
    const std::uint8_t thread = input.byte();
    switch (thread % 8) {
        case 0:
            record.threadId = 0;
            break;
        case 1:
        case 2:
        case 3:
            record.threadId = threadOf(client.process, thread % 8 - 1u);
            break;
        case 4:  // a thread of the other process
            record.threadId = threadOf((client.process + 1) % kProcesses, (thread >> 3) % kThreads);
            break;
        case 5:  // an id that ended (or, of a first thread, one that never was)
            record.threadId = threadOf(client.process, (thread >> 3) % kThreads) - 1;
            break;
        case 6:
            record.threadId = input.word();
            break;
        default:
            record.threadId = client.watched != 0 ? client.watched : threadOf(client.process, 0);
            break;
    }
    const std::uint8_t code = input.byte();
    constexpr std::size_t known = std::size(kKinds);
    constexpr std::size_t others = std::size(kOtherCodes);
    const std::size_t which = code % (known + others + 1);
    record.command = which < known            ? kKinds[which].code
                     : which < known + others ? kOtherCodes[which - known]
                                              : input.word();
    const std::uint8_t name = input.byte();
    if (record.command == protocol::Hello && name % 2 == 0) {
        // A handshake's words: a version, and any features, SharedFeature and TokenFeature
        // among them (the server reads no version, so a bit of it doubles as bit 5).
        const protocol::HelloFields fields{
            1u + (name >> 1) % 4,
            static_cast<std::uint32_t>((name >> 3) | (((name >> 1) & 1) << 5))};
        record = protocol::helloRecord(record.threadId, protocol::Hello, fields);
    } else {
        switch (name % 8) {
            case 0:
                record.setName(u"");
                break;
            case 1:
                record.setName(u"a");
                break;
            case 2:
                record.setName(u"b");
                break;
            case 3:
                record.setName(u"door");
                break;
            case 4:  // longer than a name may be: cut to its first 255 units
                record.setName(std::u16string(300, u'x'));
                break;
            case 5:  // no NUL at all: all 256 units are the name
                record.name.fill(u'x');
                break;
            case 6:  // units after the NUL, which mean nothing
                record.name.fill(u'z');
                record.setName(u"a");
                break;
            default: {
                std::u16string units(input.byte() % 8, u'\0');
                for (char16_t& unit : units) {
                    unit = input.half();
                }
                record.setName(units);
                break;
            }
        }
    }
    const std::uint8_t size = input.byte();
    constexpr std::size_t kWrongSizes[] = {
        0, 1, 8, kRequestSize - 1, kRequestSize + 1, protocol::kMaxMessage};
    message.size = size < 224 ? kRequestSize : kWrongSizes[(size - 224) % std::size(kWrongSizes)];
    return message;
}

// A message's size in two bytes, then its bytes.
Message Harness::rawMessage(Input& input) {
    Message message;
    message.size = input.half();
    const auto bytes = input.take(message.size);
    if (message.size == kRequestSize) {
        std::memcpy(message.record.bytes().data(), bytes.data(), bytes.size());
    }
    return message;
}

ThreadId Harness::threadOf(std::size_t process, std::size_t thread) const {
    return static_cast<ThreadId>((process + 1) * 100000 + thread * 1000 +
                                 generation[process][thread] + 1);
}

bool Harness::alive(ThreadId id) const {
    for (std::size_t p = 0; p < kProcesses; ++p) {
        for (std::size_t t = 0; t < kThreads; ++t) {
            if (threadOf(p, t) == id) {
                return true;
            }
        }
    }
    return false;
}

bool Harness::ownThread(const Client& client, ThreadId id) const {
    for (std::size_t t = 0; t < kThreads; ++t) {
        if (threadOf(client.process, t) == id) {
            return true;
        }
    }
    return false;
}

// ---- The session ----------------------------------------------------------------------------

// Reads and carries out what came for the session, as far as it can go now; ends it (and
// destroys it) when it ends.
void Harness::pump(Client& client) {
    for (;;) {
        if (client.queued && !stillQueued(client) && client.heldBack) {
            const Request request = *client.heldBack;
            client.heldBack.reset();
            if (carryOut(client, request) == Step::End) {
                end(client);
                return;
            }
            continue;
        }
        // The wait reports the watched thread's end before anything else.
        if (client.state == Client::State::Open && !alive(client.watched)) {
            releaseAfterThreadEnd(client);
            end(client);
            return;
        }
        if (client.heldBack || client.inbox.empty()) {
            // Waiting for the grant, or for a message: only the connection's end goes on.
            if (client.gone) {
                end(client);
            }
            return;
        }
        const Message message = client.inbox.front();
        client.inbox.pop_front();
        if (client.state == Client::State::Watching) {
            if (message.size == kRequestSize && message.record.threadId == 0) {
                end(client);
                return;
            }
            continue;  // anything else is ignored while watching
        }
        if (message.size != kRequestSize) {
            continue;
        }
        const Step step = client.queued && stillQueued(client) ? holdBack(client, message.record)
                                                               : carryOut(client, message.record);
        if (step == Step::End) {
            end(client);
            return;
        }
    }
}

Step Harness::carryOut(Client& client, const Request& request) {
    if (request.threadId == 0) {
        return Step::End;
    }
    const Kind& kind = kindOf(request.command);
    return (this->*(client.state == Client::State::Fresh ? kind.fresh : kind.open))(client,
                                                                                    request);
}

Step Harness::holdBack(Client& client, const Request& request) {
    if (request.threadId == 0) {
        return Step::End;
    }
    if (kindOf(request.command).whileQueued) {
        return carryOut(client, request);
    }
    client.heldBack = request;
    return Step::Next;
}

// After the watched thread's end: the Unlocks and Closes that came before it are carried out,
// until the first request of another kind.
void Harness::releaseAfterThreadEnd(Client& client) {
    for (;;) {
        Request request;
        if (client.heldBack) {
            request = *client.heldBack;
            client.heldBack.reset();
        } else {
            if (client.inbox.empty() || client.inbox.front().size == 0) {
                return;  // nothing more, or what reads as the connection's end
            }
            const Message message = client.inbox.front();
            client.inbox.pop_front();
            if (message.size != kRequestSize) {
                continue;
            }
            request = message.record;
        }
        if (request.threadId == 0 || !client.user.hasMutex()) {
            return;
        }
        if (request.command == protocol::Close) {
            carryOut(client, request);
            return;
        }
        if (request.command != protocol::Unlock) {
            return;
        }
        if (!stillQueued(client)) {
            carryOut(client, request);
        }
    }
}

bool Harness::stillQueued(Client& client) {
    if (client.queued && !client.user.mutex->queued(client.user)) {
        client.queued = false;
    }
    return client.queued;
}

// Room for a reply: there is always some, unless the client or the watched thread is gone.
bool Harness::waitForRoom(const Client& client) const {
    return !client.gone && alive(client.watched);
}

// The session's end: its membership closes, then the session is gone.
void Harness::end(Client& client) {
    if (client.user.hasMutex()) {
        leaveInModel(client);
        releasing = true;
        registry.close(client.user);
        releasing = false;
        if (modelOf(client).users.empty()) {
            model.erase(client.user.name);
        }
    }
    for (auto& slot : clients) {
        if (slot.get() == &client) {
            slot.reset();
        }
    }
}

Step Harness::open(Client& client, const Request& request) {
    if (!alive(request.threadId) || !ownThread(client, request.threadId)) {
        return Step::End;  // not a running thread of the connected process
    }
    client.user = registry.open(request.nameText(), request.threadId, &client);
    FUZZ_CHECK(client.user.hasMutex() && client.user.name == request.nameText());
    client.watched = request.threadId;
    client.state = Client::State::Open;
    model[client.user.name].users.push_front({request.threadId, &client});
    return Step::Next;
}

Step Harness::lock(Client& client, const Request&) {
    return lockIn(client, Mode::Exclusive);
}

Step Harness::tryLock(Client& client, const Request&) {
    return tryLockIn(client, Mode::Exclusive);
}

Mutex::TryResult tryResultOf(Answer answer) {
    switch (answer) {
        case Answer::Granted:
            return Mutex::TryResult::Granted;
        case Answer::Busy:
            return Mutex::TryResult::Busy;
        case Answer::Refused:
            break;
    }
    return Mutex::TryResult::Refused;
}

// As the session's lock(): tried first; Refused and a grant are answered at once, else the
// request queues, once there is room for its echo.
Step Harness::lockIn(Client& client, Mode mode) {
    ModelLock& lock = modelOf(client);
    const Answer expected = answerInModel(lock, client, mode);
    Mutex& mutex = *client.user.mutex;
    FUZZ_CHECK(mutex.tryLock(client.user, mode) == tryResultOf(expected));
    if (expected == Answer::Granted) {
        const Mutex::Hold hold = mutex.held(client.user);
        grantInModel(lock, client, mode, hold);
        checkGrantReply(client,
                        mode == Mode::Shared ? std::uint32_t{protocol::SharedLock}
                                             : std::uint32_t{protocol::Lock},
                        hold);
    }
    if (expected != Answer::Busy) {
        return client.gone ? Step::End : Step::Next;  // the echo, or Refused
    }
    if (!waitForRoom(client)) {
        return Step::End;
    }
    FUZZ_CHECK(mutex.lock(client.user, mode) == Mutex::LockResult::Queued);
    FUZZ_CHECK(!lock.waits(&client));  // a held-back Lock never queues twice
    lock.queue.push_back({&client, mode});
    client.queued = true;
    return Step::Next;
}

Step Harness::tryLockIn(Client& client, Mode mode) {
    if (!waitForRoom(client)) {
        return Step::End;
    }
    ModelLock& lock = modelOf(client);
    const Answer expected = answerInModel(lock, client, mode);
    FUZZ_CHECK(client.user.mutex->tryLock(client.user, mode) == tryResultOf(expected));
    if (expected == Answer::Granted) {
        const Mutex::Hold hold = client.user.mutex->held(client.user);
        grantInModel(lock, client, mode, hold);
        checkGrantReply(client, mode == Mode::Shared ? protocol::TrySharedLock : protocol::TryLock,
                        hold);
    }
    return client.gone ? Step::End : Step::Next;  // the echo, Busy or Refused
}

Step Harness::unlock(Client& client, const Request&) {
    ModelLock& lock = modelOf(client);
    if (lock.marked == &client) {
        lock.marked = nullptr;
    }
    releaseInModel(lock, client, false);
    releasing = true;
    client.user.mutex->unlock(client.user);
    releasing = false;
    return Step::Next;
}

Step Harness::close(Client&, const Request&) {
    return Step::End;  // end() closes the membership, as the Close does
}

Step Harness::cancel(Client& client, const Request&) {
    if (!client.queued) {
        return Step::Next;
    }
    // Out of the model's queue first: the cancel may grant the shares it stood in front of.
    ModelLock& lock = modelOf(client);
    const bool waiting = lock.waits(&client);
    std::erase_if(lock.queue,
                  [&client](const ModelLock::Waiting& waiter) { return waiter.client == &client; });
    releasing = true;
    const bool withdrawn = client.user.mutex->cancel(client.user);
    releasing = false;
    FUZZ_CHECK(withdrawn == waiting);
    if (!withdrawn) {
        return Step::Next;  // granted first: its echo is the Lock's one reply
    }
    client.queued = false;
    return client.gone ? Step::End : Step::Next;  // Cancelled
}

Step Harness::hello(Client& client, const Request& request) {
    const protocol::HelloFields asked = protocol::helloFields(request);
    client.form = (asked.features & protocol::TokenFeature) != 0 ? protocol::StateForm::WithTokens
                  : (asked.features & protocol::SharedFeature) != 0 ? protocol::StateForm::WithModes
                                                                    : protocol::StateForm::Plain;
    const protocol::HelloFields offered{protocol::kVersion, protocol::kAllFeatures};
    const Request reply = protocol::helloRecord(request.threadId, protocol::HelloReply, offered);
    const protocol::HelloFields read = protocol::helloFields(reply);
    FUZZ_CHECK(reply.threadId == request.threadId && reply.command == protocol::HelloReply);
    FUZZ_CHECK(read.version == offered.version && read.features == offered.features);
    return client.gone ? Step::End : Step::Next;
}

// What Token answers: this membership's hold as the model has it, zeros when it holds nothing;
// it changes nothing.
Step Harness::token(Client& client, const Request& request) {
    const Mutex::Hold hold = client.user.mutex->held(client.user);
    ModelLock& lock = modelOf(client);
    const ModelLock::Holder* holder = lock.holderOf(&client);
    const protocol::GrantFields expected =
        holder != nullptr
            ? protocol::GrantFields{holder->token, lock.mode,
                                    static_cast<std::uint32_t>(holder->holds), protocol::Token}
            : protocol::GrantFields{0, Mode::Free, 0, protocol::Token};
    const Request reply = protocol::grantRecord(
        request.threadId, protocol::TokenReply,
        protocol::GrantFields{hold.token, hold.mode, static_cast<std::uint32_t>(hold.holds),
                              protocol::Token});
    const std::optional<protocol::GrantFields> read = protocol::grantFields(reply);
    FUZZ_CHECK(read.has_value() && reply.command == protocol::TokenReply &&
               reply.threadId == request.threadId);
    FUZZ_CHECK(read->token == expected.token && read->mode == expected.mode &&
               read->holdCount == expected.holdCount && read->requestCode == protocol::Token);
    return client.gone ? Step::End : Step::Next;
}

// A grant's one reply: Granted with what is held now for a shared request of a client that
// asked for tokens; the echo (nothing to check) else.
void Harness::checkGrantReply(const Client& client, std::uint32_t code, const Mutex::Hold& hold) {
    if (client.form != protocol::StateForm::WithTokens ||
        (code != protocol::SharedLock && code != protocol::TrySharedLock)) {
        return;
    }
    const Request reply = protocol::grantRecord(
        client.user.threadId, protocol::Granted,
        protocol::GrantFields{hold.token, hold.mode, static_cast<std::uint32_t>(hold.holds), code});
    const std::optional<protocol::GrantFields> read = protocol::grantFields(reply);
    FUZZ_CHECK(read.has_value() && read->token != 0 && read->holdCount >= 1 &&
               read->mode != Mode::Free && read->requestCode == code);
}

// The state as a document without tokens gives it: every holder's token 0.
std::vector<protocol::LockState> withoutTokens(std::vector<protocol::LockState> state) {
    for (protocol::LockState& lock : state) {
        for (protocol::HolderState& holder : lock.holders) {
            holder.token = 0;
        }
    }
    return state;
}

// The state as a document without modes gives it: every lock's modes, holders and waiters'
// modes left out.
std::vector<protocol::LockState> withoutModes(std::vector<protocol::LockState> state) {
    for (protocol::LockState& lock : state) {
        lock.mode = Mode::Free;
        lock.holders.clear();
        lock.waiterModes.clear();
    }
    return state;
}

// The state as a Status answers it, in the client's form: it must read back as the registry
// gave it, and so must the other form.
Step Harness::status(Client& client, const Request& request) {
    const std::vector<protocol::LockState> state = registry.state();
    for (const protocol::StateForm form :
         {protocol::StateForm::Plain, protocol::StateForm::WithModes,
          protocol::StateForm::WithTokens}) {
        const std::string document = protocol::encodeState(state, form);
        FUZZ_CHECK(protocol::decodeState(document, form) ==
                   (form == protocol::StateForm::WithTokens  ? state
                    : form == protocol::StateForm::WithModes ? withoutTokens(state)
                                                             : withoutModes(state)));
        FUZZ_CHECK(protocol::stateLockCount(document) == state.size());
    }
    const std::string document = protocol::encodeState(state, client.form);
    std::string joined;
    const auto parts = protocol::stateParts(request.threadId, document);
    for (const std::string& part : parts) {
        FUZZ_CHECK(part.size() <= protocol::kMaxMessage);
        const auto payload = protocol::partPayload(std::as_bytes(std::span(part)));
        FUZZ_CHECK(payload.has_value());
        joined += *payload;
    }
    FUZZ_CHECK(joined == document);
    const protocol::EndFields fields{static_cast<std::uint32_t>(document.size()),
                                     static_cast<std::uint32_t>(parts.size()),
                                     static_cast<std::uint32_t>(state.size()), 1};
    const protocol::EndFields read =
        protocol::endFields(protocol::endRecord(request.threadId, fields));
    FUZZ_CHECK(read.documentBytes == fields.documentBytes && read.parts == fields.parts &&
               read.locks == fields.locks && read.number == fields.number);
    return client.gone ? Step::End : Step::Next;
}

Step Harness::watch(Client& client, const Request& request) {
    if (status(client, request) == Step::End) {
        return Step::End;
    }
    client.state = Client::State::Watching;
    return Step::Next;
}

// ---- The model ------------------------------------------------------------------------------

ModelLock& Harness::modelOf(const Client& client) {
    const auto found = model.find(client.user.name);
    FUZZ_CHECK(found != model.end());
    return found->second;
}

// docs/protocol.md's rules for a request that does not wait in the queue.
Answer Harness::answerInModel(ModelLock& lock, const Client& client, Mode mode) {
    FUZZ_CHECK(!lock.waits(&client));  // a queued session's requests are held back
    if (lock.holds(&client)) {
        // One more hold, of the mode it holds; a share cannot wait for the lock exclusively.
        return lock.mode == Mode::Shared && mode == Mode::Exclusive ? Answer::Refused
                                                                    : Answer::Granted;
    }
    if (lock.mode == Mode::Free) {
        return Answer::Granted;
    }
    // A new share only while nobody waits: no writer starves.
    return lock.mode == Mode::Shared && mode == Mode::Shared && lock.queue.empty() ? Answer::Granted
                                                                                   : Answer::Busy;
}

void Harness::grantInModel(ModelLock& lock, const Client& client, Mode mode,
                           const Mutex::Hold& hold) {
    if (ModelLock::Holder* holder = lock.holderOf(&client)) {
        ++holder->holds;
        FUZZ_CHECK(hold.token == holder->token);  // a count-up keeps the token
    } else {
        FUZZ_CHECK(lock.mode == Mode::Free || (lock.mode == Mode::Shared && mode == Mode::Shared));
        // A new holder: a token above every earlier one of the name.
        std::uint64_t& last = lastToken[client.user.name];
        FUZZ_CHECK(hold.token > last);
        last = hold.token;
        lock.holders.push_back({&client, 1, hold.token});
        lock.mode = mode;
    }
    const ModelLock::Holder* holder = lock.holderOf(&client);
    FUZZ_CHECK(hold.mode == lock.mode && hold.holds == holder->holds);
    if (lock.mode == Mode::Exclusive) {
        lock.marked = &client;  // every exclusive grant marks its holder
    }
}

// One hold of `client`, or with `all` every one, given up; the lock is free after its last.
void Harness::releaseInModel(ModelLock& lock, const Client& client, bool all) {
    ModelLock::Holder* holder = lock.holderOf(&client);
    if (holder == nullptr) {
        return;
    }
    if (!all && --holder->holds > 0) {
        return;
    }
    if (lock.marked == &client) {
        lock.marked = nullptr;
    }
    std::erase_if(lock.holders,
                  [&client](const ModelLock::Holder& held) { return held.client == &client; });
    if (lock.holders.empty()) {
        lock.mode = Mode::Free;
    }
}

// The membership leaves: its entry and mark, every hold it has, its place in the queue. The
// registry then hands the lock on, and grant() follows it.
void Harness::leaveInModel(Client& client) {
    ModelLock& lock = modelOf(client);
    lock.users.remove_if(
        [&client](const ModelLock::Entry& entry) { return entry.client == &client; });
    if (lock.marked == &client) {
        lock.marked = nullptr;
    }
    releaseInModel(lock, client, true);
    std::erase_if(lock.queue,
                  [&client](const ModelLock::Waiting& waiter) { return waiter.client == &client; });
}

bool Harness::grant(Client& client, const Mutex::Hold& hold) {
    // Only a release or a withdrawal grants, and only to a session that still waits, first in
    // its lock's queue, for what the lock allows: anything when free, a share beside shares.
    FUZZ_CHECK(releasing);
    FUZZ_CHECK(client.state == Client::State::Open && client.queued);
    ModelLock& lock = modelOf(client);
    FUZZ_CHECK(!lock.queue.empty() && lock.queue.front().client == &client);
    const Mode wants = lock.queue.front().mode;
    FUZZ_CHECK(!lock.holds(&client));
    FUZZ_CHECK(lock.mode == Mode::Free || (lock.mode == Mode::Shared && wants == Mode::Shared));
    FUZZ_CHECK(hold.mode == wants && hold.holds == 1);
    lock.queue.pop_front();
    if (client.gone) {
        // Cannot be told: the lock goes on to the next, and the token is spent.
        std::uint64_t& last = lastToken[client.user.name];
        FUZZ_CHECK(hold.token > last);
        last = hold.token;
        return false;
    }
    grantInModel(lock, client, wants, hold);
    checkGrantReply(
        client,
        wants == Mode::Shared ? std::uint32_t{protocol::SharedLock} : std::uint32_t{protocol::Lock},
        hold);
    return true;
}

// ---- Invariants -----------------------------------------------------------------------------

std::vector<ThreadId> idsOf(const std::deque<ModelLock::Waiting>& queue) {
    std::vector<ThreadId> ids;
    for (const ModelLock::Waiting& waiter : queue) {
        ids.push_back(waiter.client->user.threadId);
    }
    return ids;
}

void Harness::check() {
    const std::vector<protocol::LockState> state = registry.state();
    FUZZ_CHECK(state.size() == model.size());
    auto modelled = model.begin();
    for (const protocol::LockState& lock : state) {
        const auto& [name, expected] = *modelled++;
        FUZZ_CHECK(lock.name == name);
        std::vector<ThreadId> users;
        std::optional<std::uint32_t> ownerIndex;
        for (const ModelLock::Entry& entry : expected.users) {
            if (entry.client == expected.marked) {
                ownerIndex = static_cast<std::uint32_t>(users.size());
            }
            users.push_back(entry.threadId);
        }
        std::vector<protocol::HolderState> holders;
        for (const ModelLock::Holder& holder : expected.holders) {
            holders.push_back({holder.client->user.threadId,
                               static_cast<std::uint32_t>(holder.holds), holder.token});
        }
        std::vector<Mode> waiterModes;
        for (const ModelLock::Waiting& waiter : expected.queue) {
            waiterModes.push_back(waiter.mode);
        }
        FUZZ_CHECK(!users.empty());
        FUZZ_CHECK(lock.users == users);
        FUZZ_CHECK(lock.ownerIndex == ownerIndex);
        FUZZ_CHECK(lock.mode == expected.mode);
        FUZZ_CHECK(lock.holders == holders);
        FUZZ_CHECK(lock.holdCount == expected.count());
        FUZZ_CHECK(lock.holderId ==
                   (holders.empty() ? std::nullopt : std::optional(holders.front().threadId)));
        FUZZ_CHECK(lock.waiters == idsOf(expected.queue));
        FUZZ_CHECK(lock.waiterModes == waiterModes);
        // The table's own rules, whatever the model says: never an exclusive holder beside
        // another, every hold counted, the mark on the exclusive holder only, and nothing
        // waits that could be granted: nobody at a free lock, no share first behind shares.
        FUZZ_CHECK(lock.mode == Mode::Free     ? lock.holders.empty()
                   : lock.mode == Mode::Shared ? !lock.holders.empty()
                                               : lock.holders.size() == 1);
        std::uint64_t holds = 0;
        for (const protocol::HolderState& holder : lock.holders) {
            FUZZ_CHECK(holder.holdCount >= 1);
            holds += holder.holdCount;
        }
        FUZZ_CHECK(holds == lock.holdCount);
        FUZZ_CHECK(lock.holderId.has_value() == (lock.holdCount > 0));
        FUZZ_CHECK(!lock.ownerIndex || (lock.mode == Mode::Exclusive &&
                                        lock.users[*lock.ownerIndex] == *lock.holderId));
        FUZZ_CHECK(lock.waiterModes.size() == lock.waiters.size());
        FUZZ_CHECK(lock.mode != Mode::Free || lock.waiters.empty());
        FUZZ_CHECK(lock.mode != Mode::Shared || lock.waiterModes.empty() ||
                   lock.waiterModes.front() == Mode::Exclusive);
        // Nobody waits who has gone or holds the lock, and nobody waits twice.
        for (const ModelLock::Waiting& waiter : expected.queue) {
            FUZZ_CHECK(waiter.client->state == Client::State::Open && waiter.client->queued);
            FUZZ_CHECK(!expected.holds(waiter.client) && waiter.client->user.name == name);
            FUZZ_CHECK(std::count_if(expected.queue.begin(), expected.queue.end(),
                                     [&waiter](const ModelLock::Waiting& other) {
                                         return other.client == waiter.client;
                                     }) == 1);
        }
    }
    // Each membership as its lock sees it.
    std::map<std::u16string, std::array<int, 3>> held;  // by name: holders of each mode
    for (const auto& client : clients) {
        if (!client || !client->user.hasMutex()) {
            continue;
        }
        const Mutex& mutex = *client->user.mutex;
        ModelLock& expected = modelOf(*client);
        const bool holds = mutex.holds(client->user);
        FUZZ_CHECK(holds == expected.holds(client.get()));
        const Mode mode = mutex.heldMode(client->user);
        FUZZ_CHECK(mode == (holds ? expected.mode : Mode::Free));
        ++held[client->user.name][static_cast<std::size_t>(mode)];
        FUZZ_CHECK(mutex.queued(client->user) == expected.waits(client.get()));
        FUZZ_CHECK(mutex.mode() == expected.mode);
        FUZZ_CHECK(mutex.holdCount() == expected.count());
        FUZZ_CHECK(mutex.waiterCount() == expected.queue.size());
        FUZZ_CHECK(mutex.waiterIds() == idsOf(expected.queue));
        FUZZ_CHECK(mutex.holderId().has_value() == !expected.holders.empty());
        const ModelLock::Holder* holder = expected.holderOf(client.get());
        FUZZ_CHECK(mutex.held(client->user) ==
                   (holder != nullptr ? Mutex::Hold{expected.mode, holder->holds, holder->token}
                                      : Mutex::Hold{}));
    }
    for (const auto& [name, modes] : held) {
        const int exclusive = modes[static_cast<std::size_t>(Mode::Exclusive)];
        const int shared = modes[static_cast<std::size_t>(Mode::Shared)];
        FUZZ_CHECK(exclusive == 0 || (exclusive == 1 && shared == 0));
    }
    checkListing(registry.toString());
}

// The listing: one line per name, its users newest first, the owner's thread marked [id] and
// every share's own entry <id>.
void Harness::checkListing(const std::u16string& listing) const {
    std::u16string expected;
    for (const auto& [name, lock] : model) {
        appendDisplayText(expected, name);
        expected += u" - ";
        for (const ModelLock::Entry& entry : lock.users) {
            expected += u' ';
            if (lock.marked != nullptr && entry.threadId == lock.marked->user.threadId) {
                expected += u'[' + decimal(entry.threadId) + u']';
            } else if (lock.mode == Mode::Shared && lock.holds(entry.client)) {
                expected += u'<' + decimal(entry.threadId) + u'>';
            } else {
                expected += decimal(entry.threadId);
            }
        }
        expected += u'\n';
    }
    FUZZ_CHECK(listing == expected);
}

// Every client goes; nothing may stay behind.
void Harness::finish() {
    for (auto& slot : clients) {
        if (slot) {
            slot->gone = true;
            pump(*slot);
            FUZZ_CHECK(!slot);
            check();
        }
    }
    FUZZ_CHECK(model.empty());
    FUZZ_CHECK(registry.state().empty());
    FUZZ_CHECK(registry.toString().empty());
}

}  // namespace
}  // namespace latch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    latch::fuzz::Input input(data, size);
    latch::fuzz::Harness harness;
    harness.run(input);
    return 0;
}
