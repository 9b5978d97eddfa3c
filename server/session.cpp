#include "server/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/guard.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "platform/watch.h"
#include "protocol/protocol.h"
#include "protocol/request.h"
#include "server/event_log.h"
#include "server/listing.h"
#include "server/registry.h"
#include "server/status_feed.h"

namespace latch {

namespace {

using platform::ClientEvent;
using platform::PipeConnection;
using platform::ThreadWatch;
using Clock = std::chrono::steady_clock;

class Session;

// The sessions that run now, so that a server that stops can end them all.
class LiveSessions {
  public:
    // False once the server stops: the session is to end at once.
    bool add(Session* session) EXCLUDES(guard);
    void remove(Session* session) EXCLUDES(guard);
    bool endAll(std::chrono::milliseconds wait) EXCLUDES(guard);

  private:
    Guard guard;
    std::condition_variable emptied;
    std::set<Session*> sessions GUARDED_BY(guard);
    bool stopping GUARDED_BY(guard) = false;
};

// Set once the server stops: from then on no grant is made, so no client is told it holds a
// lock that is about to go with the server.
std::atomic<bool> serverStopping{false};

LiveSessions& liveSessions() {
    // Never destroyed: detached sessions may end while the process exits.
    static LiveSessions* const sessions = new LiveSessions;
    return *sessions;
}

class Session final : public Mutex::Waiter {
  public:
    Session(PipeConnection pipe, MutexBase& registry, Listing& listing)
        : pipe(std::move(pipe)), registry(registry), listing(listing) {}

    // Serves the client until the session ends, then settles its membership. Never throws.
    void run() noexcept;

    // Called by the session that released the lock, inside the lock's guard, while this one
    // waits on its connection: the echo (or Granted) goes to the client from there. Room for it
    // was made sure of before the Lock was queued, and nothing else writes to this connection
    // while it is queued, so the send only fails when the connection has gone.
    bool granted(const Mutex::Hold& hold) override {
        if (serverStopping.load()) {
            return false;  // its connection is being ended too
        }
        const Request reply = grantReply(echo, hold);
        if (pipe.trySend(reply.bytes()) != PipeConnection::SendResult::Sent) {
            // The client can never learn of this grant: end its connection, so that neither it
            // nor its session goes on as though it waited still.
            pipe.disconnect();
            return false;
        }
        if (wakeOnGrant.load()) {
            wake.set();
        }
        // Inside the lock's guard: the mode is the request's, as the queue grants it.
        note(EventLog::Event::Granted, hold.mode,
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queuedAt),
             hold.token);
        return true;
    }

    // Ends the connection from another thread; the session sees its end.
    void disconnect() { pipe.disconnect(); }

  private:
    enum class Step { Next, End };
    using Mode = protocol::LockMode;

    static Mode modeOf(std::uint32_t code) {
        return code == protocol::SharedLock || code == protocol::TrySharedLock ? Mode::Shared
                                                                               : Mode::Exclusive;
    }

    void serve();
    Step carryOut(const Request& request);
    // A request other than Open before any Open: the handshake, a status or a watch; anything
    // else ends the session.
    Step beforeOpen(const Request& request);
    Step open(const Request& request);
    Step lock(const Request& request);
    Step tryLock(const Request& request);
    Step cancel();
    // Answers Token with what this membership holds now.
    Step token(const Request& request);
    // A grant of `code` is answered Granted: a shared request of a client whose Hello asked
    // for tokens (the one Hello that counts came before Open, so before anything was queued).
    bool answeredGranted(std::uint32_t code) const {
        return stateForm == protocol::StateForm::WithTokens && modeOf(code) == Mode::Shared;
    }
    // What the membership holds right after a grant of `request` made at once, where its answer
    // or the log needs it; nothing (no look under the lock's guard) otherwise. Only this session
    // adds to or takes from its own holds, so this is what the grant made.
    Mutex::Hold holdAfterGrant(const Request& request) const {
        return answeredGranted(request.command) || eventLog() != nullptr
                   ? current.mutex->held(current)
                   : Mutex::Hold{};
    }
    // The answer to a granted lock request, `hold` being what the membership holds after it:
    // Granted for a shared request of a client that asked for tokens, else the echo.
    Request grantReply(const Request& request, const Mutex::Hold& hold) const {
        if (!answeredGranted(request.command)) {
            return request;
        }
        return protocol::grantRecord(
            request.threadId, protocol::Granted,
            protocol::GrantFields{hold.token, hold.mode, static_cast<std::uint32_t>(hold.holds),
                                  request.command});
    }
    // Serves the state to a watcher until its connection or the session ends.
    void serveWatch(const Request& request);
    // Sends one state document in parts, then its end record. False when the connection fails.
    bool sendState(platform::ThreadId threadId, const std::string& document, std::uint32_t number);
    // While a Lock is queued, a request that comes in is held back until the grant, except
    // the ones that end the session, which withdraw the Lock at once, and Cancel, which
    // withdraws it and answers.
    Step holdBack(const Request& request);
    // Carries out what the opener's thread sent before its end that can only release.
    void releaseAfterThreadEnd();
    // Waits until the connection has room for one more message (the echo).
    bool waitForRoom();
    // Sends a reply to a lock request (its echo when granted at once, Refused), waiting for
    // room if need be.
    bool sendReply(const Request& reply);
    // The request answered Refused: it would wait for this session's own share.
    Step refuse(const Request& request);
    // What this session holds, for the event log only (nothing without a log).
    Mutex::Hold loggedHold() const {
        return eventLog() != nullptr ? current.mutex->held(current) : Mutex::Hold{};
    }
    // True while this session's Lock is still queued; notices a grant that came meanwhile.
    bool stillQueued();
    void end();
    void note(EventLog::Event event, Mode mode = Mode::Exclusive,
              std::chrono::milliseconds waited = {}, std::uint64_t token = 0) const {
        if (EventLog* log = eventLog()) {
            log->record(event, current.threadId, current.name, waited, mode, token);
        }
    }

    // Used by the session's own thread, but for what granted() reads on the releaser's thread:
    // echo, queuedAt and current are set before the Lock is queued under the lock's guard,
    // which the releaser holds too; wake before wakeOnGrant is set.
    PipeConnection pipe;
    MutexBase& registry;
    Listing& listing;
    MutexUser current;
    // Opened once, at the Open: it pins the thread, so an id that the OS reuses later never
    // stands for it.
    ThreadWatch watched;
    Request buffer;
    Request echo;  // the queued Lock or SharedLock, as the releaser sends it back
    bool queued = false;
    // The state document this client reads: with modes once its Hello asked for shared locks,
    // with tokens once it asked for tokens (and then its shared grants are answered Granted);
    // the last Hello before Open decides. Set before Open, so before anything is queued.
    protocol::StateForm stateForm = protocol::StateForm::Plain;
    Clock::time_point queuedAt;
    std::uint32_t statesSent = 0;  // Status answers on this connection, for their numbers
    std::optional<Request> heldBack;
    // Made only for a client that sends a request while its Lock is queued: the releaser sets
    // it, so that this session goes on with the held-back request after the grant.
    platform::Event wake;
    std::atomic<bool> wakeOnGrant{false};
};

// Opens the watch on the opener's thread. While the OS has no handle to spare (the server at
// its descriptor limit, say) the thread may well be running, and taking it for ended would
// refuse a live client: wait and ask again instead.
ThreadWatch watch(const PipeConnection& pipe, platform::ThreadId threadId) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        try {
            return ThreadWatch::open(pipe, threadId);
        } catch (const platform::SystemError&) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
        }
    }
}

void Session::run() noexcept {
    try {
        if (liveSessions().add(this)) {
            serve();
        }
    } catch (...) {
        // Out of memory, most likely: the session cannot go on, but it must neither leave its
        // membership behind nor take the server down.
    }
    try {
        end();
    } catch (...) {
    }
    liveSessions().remove(this);
}

void Session::serve() {
    for (;;) {
        if (queued && !stillQueued() && heldBack) {
            const Request request = *heldBack;
            heldBack.reset();
            if (carryOut(request) == Step::End) {
                break;
            }
            continue;
        }
        const ClientEvent event =
            platform::waitForClient(pipe, watched.valid() ? &watched : nullptr,
                                    heldBack ? &wake : nullptr, !heldBack, false);
        if (event == ClientEvent::Woken) {
            continue;
        }
        if (event == ClientEvent::ThreadEnded) {
            releaseAfterThreadEnd();
            break;
        }
        if (event != ClientEvent::Message) {
            break;  // the connection has ended, or the wait failed
        }
        const std::optional<std::size_t> size = pipe.receive(buffer.bytes());
        if (!size) {
            break;
        }
        if (*size != kRequestSize) {
            continue;  // not a request (a zero-length message included): ignored
        }
        // A request that came after the opener's thread had ended is not reported as a
        // message: the wait reports the thread's end first (releaseAfterThreadEnd).
        const Step step = queued && stillQueued() ? holdBack(buffer) : carryOut(buffer);
        if (step == Step::End) {
            break;
        }
    }
}

void Session::releaseAfterThreadEnd() {
    // The wait reports the thread's end before the messages still unread, and a client that
    // unlocks, closes and ends at once leaves its Unlock and Close among them. Neither can
    // give anything to the ended thread, so both are carried out, whoever sent them; the first
    // request of another kind, which could (a Lock, TryLock or Open), ends the reading, and the
    // session ends as its thread did.
    for (;;) {
        Request request;
        if (heldBack) {
            request = *heldBack;
            heldBack.reset();
        } else {
            const std::optional<std::size_t> size = pipe.receive(buffer.bytes());
            if (!size || *size == 0) {
                return;  // nothing more, or the connection's end
            }
            if (*size != kRequestSize) {
                continue;  // not a request: ignored, as before the end
            }
            request = buffer;
        }
        if (request.threadId == 0 || current.mutex == nullptr) {
            return;
        }
        if (request.command == protocol::Close) {
            carryOut(request);
            return;
        }
        if (request.command != protocol::Unlock) {
            return;
        }
        // While its Lock is queued the thread holds nothing, and the grant that the Unlock was
        // held back for never comes now: there is nothing to release.
        if (!stillQueued()) {
            carryOut(request);
        }
    }
}

bool Session::stillQueued() {
    if (queued && !current.mutex->queued(current)) {
        queued = false;  // granted meanwhile, and the client told
    }
    return queued;
}

Session::Step Session::holdBack(const Request& request) {
    if (request.threadId == 0) {
        return Step::End;
    }
    if (request.command == protocol::Close || request.command == protocol::Cancel) {
        return carryOut(request);
    }
    if (!wake.handle().valid()) {
        try {
            wake = platform::Event::create();
        } catch (const platform::SystemError&) {
            return Step::End;  // cannot wait for the grant and the connection both
        }
    }
    heldBack = request;
    wakeOnGrant.store(true);
    // A grant between the check that queued this request and the store above may not have
    // seen the request: run() looks again before it waits.
    return Step::Next;
}

Session::Step Session::carryOut(const Request& request) {
    if (request.threadId == 0) {
        return Step::End;
    }
    if (current.mutex == nullptr && request.command != protocol::Open) {
        return beforeOpen(request);  // no refresh: nothing of the registry changes
    }
    Step step = Step::Next;
    switch (request.command) {
        case protocol::Open:
            if (current.mutex == nullptr && open(request) == Step::End) {
                return Step::End;  // refused like a request before any Open: no refresh
            }
            break;
        case protocol::Lock:
        case protocol::SharedLock:
            step = lock(request);
            if (queued) {
                // The screen follows the grant, from the releasing session; the queue, which
                // only the state shows, has changed now.
                listing.stateChanged();
                return step;
            }
            break;
        case protocol::TryLock:
        case protocol::TrySharedLock:
            step = tryLock(request);
            break;
        case protocol::Cancel:
            step = cancel();
            break;
        case protocol::Token:
            return token(request);  // changes nothing: no refresh
        case protocol::Unlock:
            note(EventLog::Event::Unlock, loggedHold().mode);  // before the grant it may cause
            current.mutex->unlock(current);
            break;
        case protocol::Close:
            note(EventLog::Event::Close);
            registry.close(current);
            current = MutexUser{};
            step = Step::End;
            break;
        default:
            break;  // no meaning after an Open: Hello, Status and Watch among them
    }
    listing.refresh();
    return step;
}

Session::Step Session::beforeOpen(const Request& request) {
    switch (request.command) {
        case protocol::Hello: {
            // A client that knows tokens reads them in the state and in its shared grants; one
            // that knows shared locks only reads the form with modes. Any other client reads
            // the document it always has.
            const std::uint32_t features = protocol::helloFields(request).features;
            stateForm = (features & protocol::TokenFeature) != 0 ? protocol::StateForm::WithTokens
                        : (features & protocol::SharedFeature) != 0 ? protocol::StateForm::WithModes
                                                                    : protocol::StateForm::Plain;
            const Request reply = protocol::helloRecord(
                request.threadId, protocol::HelloReply,
                protocol::HelloFields{protocol::kVersion, protocol::kAllFeatures});
            return pipe.write(reply.bytes()) ? Step::Next : Step::End;
        }
        case protocol::Status:
            // Taken under the guards in one step, sent with none held, so a client that reads
            // slowly holds up nobody but its own session. The session goes on as before, so a
            // client may ask again (and nothing it sent meanwhile is dropped with its answer).
            ++statesSent;
            return sendState(request.threadId, protocol::encodeState(registry.state(), stateForm),
                             statesSent)
                       ? Step::Next
                       : Step::End;
        case protocol::Watch:
            serveWatch(request);
            return Step::End;
        default:
            return Step::End;
    }
}

Session::Step Session::tryLock(const Request& request) {
    if (!waitForRoom()) {
        return Step::End;
    }
    Request reply = request;
    const Mutex::TryResult result = current.mutex->tryLock(current, modeOf(request.command));
    const Mutex::Hold hold =
        result == Mutex::TryResult::Granted ? holdAfterGrant(request) : Mutex::Hold{};
    if (result == Mutex::TryResult::Busy) {
        reply.command = protocol::Busy;
    } else if (result == Mutex::TryResult::Refused) {
        reply.command = protocol::Refused;
    } else {
        reply = grantReply(request, hold);
    }
    if (pipe.trySend(reply.bytes()) != PipeConnection::SendResult::Sent) {
        return Step::End;  // the client has gone; a lock it now holds passes on at the end
    }
    if (result == Mutex::TryResult::Granted) {
        note(EventLog::Event::Granted, hold.mode, {}, hold.token);
    } else if (result == Mutex::TryResult::Refused) {
        note(EventLog::Event::Refused);
    }
    return Step::Next;
}

Session::Step Session::cancel() {
    // The lock's guard settles the race with a release: either the Lock is still queued and
    // leaves the queue now, or it was granted and the releaser has already sent its echo.
    if (!queued || !current.mutex->cancel(current)) {
        return Step::Next;  // nothing queued: the one reply to the Lock is its echo
    }
    queued = false;
    Request reply = echo;
    reply.command = protocol::Cancelled;
    // Room for one reply was made sure of before the Lock was queued, and the echo never went.
    if (pipe.trySend(reply.bytes()) != PipeConnection::SendResult::Sent) {
        return Step::End;
    }
    return Step::Next;
}

bool Session::sendState(platform::ThreadId threadId, const std::string& document,
                        std::uint32_t number) {
    const std::vector<std::string> parts = protocol::stateParts(threadId, document);
    for (const std::string& part : parts) {
        if (!pipe.write(std::as_bytes(std::span(part.data(), part.size())))) {
            return false;
        }
    }
    const Request last = protocol::endRecord(
        threadId, protocol::EndFields{static_cast<std::uint32_t>(document.size()),
                                      static_cast<std::uint32_t>(parts.size()),
                                      protocol::stateLockCount(document), number});
    return pipe.write(last.bytes());
}

void Session::serveWatch(const Request& request) {
    platform::Event published;
    try {
        published = platform::Event::create();
    } catch (const platform::SystemError&) {
        return;  // cannot wait for changes and the connection both
    }
    StatusFeed& feed = listing.status();
    feed.subscribe(published, stateForm);
    struct Unsubscribe {
        StatusFeed& feed;
        platform::Event& wake;
        ~Unsubscribe() { feed.unsubscribe(wake); }
    } unsubscribe{feed, published};
    // A write that waits for a slow reader holds up this session only; the publications it
    // misses meanwhile are skipped, and the next one it sends is the latest.
    std::shared_ptr<const std::string> sent;
    std::uint32_t number = 0;
    for (;;) {
        const ClientEvent event = platform::waitForClient(pipe, nullptr, &published, true, false);
        if (event == ClientEvent::Woken) {
            const StatusFeed::State state = feed.latest(stateForm);
            if (!state.document || (sent && *sent == *state.document)) {
                continue;  // nothing has changed since the last state sent
            }
            if (!sendState(request.threadId, *state.document, ++number)) {
                return;
            }
            sent = state.document;
            continue;
        }
        if (event != ClientEvent::Message) {
            return;
        }
        const std::optional<std::size_t> size = pipe.receive(buffer.bytes());
        if (!size || (*size == kRequestSize && buffer.threadId == 0)) {
            return;
        }
        // Any other message is a request at the wrong moment: ignored.
    }
}

Session::Step Session::open(const Request& request) {
    // The thread id must be a thread of the process at the other end: otherwise one client
    // could register, and be closed for, another process's thread.
    watched = watch(pipe, request.threadId);
    if (!watched.valid()) {
        return Step::End;
    }
    current = registry.open(request.nameText(), request.threadId, this);
    note(EventLog::Event::Open);
    return Step::Next;
}

Session::Step Session::lock(const Request& request) {
    queuedAt = Clock::now();
    const Mode mode = modeOf(request.command);
    const Mutex::TryResult tried = current.mutex->tryLock(current, mode);
    if (tried == Mutex::TryResult::Refused) {
        return refuse(request);
    }
    if (tried == Mutex::TryResult::Busy) {
        // It will queue. The releaser's send of the echo must find room, so there is room
        // before it queues (nothing else writes to this connection while it waits).
        if (!waitForRoom()) {
            return Step::End;
        }
        echo = request;  // before it queues: the releaser sends it
        switch (current.mutex->lock(current, mode)) {
            case Mutex::LockResult::Queued:
                queued = true;
                return Step::Next;
            case Mutex::LockResult::Refused:
                return refuse(request);
            case Mutex::LockResult::Granted:
                break;
        }
    }
    const Mutex::Hold hold = holdAfterGrant(request);
    if (!sendReply(grantReply(request, hold))) {
        return Step::End;  // the client has gone; the lock it now holds passes on at the end
    }
    note(EventLog::Event::Granted, hold.mode, {}, hold.token);
    return Step::Next;
}

Session::Step Session::token(const Request& request) {
    const Mutex::Hold hold = current.mutex->held(current);
    const Request reply = protocol::grantRecord(
        request.threadId, protocol::TokenReply,
        protocol::GrantFields{hold.token, hold.mode, static_cast<std::uint32_t>(hold.holds),
                              protocol::Token});
    return sendReply(reply) ? Step::Next : Step::End;
}

Session::Step Session::refuse(const Request& request) {
    Request reply = request;
    reply.command = protocol::Refused;
    if (!sendReply(reply)) {
        return Step::End;
    }
    note(EventLog::Event::Refused);
    return Step::Next;
}

bool Session::sendReply(const Request& reply) {
    for (;;) {
        switch (pipe.trySend(reply.bytes())) {
            case PipeConnection::SendResult::Sent:
                return true;
            case PipeConnection::SendResult::Full:
                // A client that has not read its earlier echoes: wait, watching its thread.
                if (!waitForRoom()) {
                    return false;
                }
                break;
            case PipeConnection::SendResult::Failed:
                return false;
        }
    }
}

bool Session::waitForRoom() {
    for (;;) {
        const ClientEvent event = platform::waitForClient(
            pipe, watched.valid() ? &watched : nullptr, nullptr, false, true);
        if (event == ClientEvent::Room) {
            return true;
        }
        if (event != ClientEvent::Woken) {
            return false;
        }
    }
}

void Session::end() {
    // However the session ended, its membership goes with it, so no entry outlives its client
    // and a lock it held or waited for is settled now.
    if (current.mutex != nullptr) {
        const Mode held = loggedHold().mode;
        note(held != Mode::Free               ? EventLog::Event::HolderGone
             : current.mutex->queued(current) ? EventLog::Event::WaiterGone
                                              : EventLog::Event::Gone,
             held != Mode::Free ? held : modeOf(echo.command));
        // Out of the lock table first: no releaser reads this membership after that.
        registry.close(current);
        current = MutexUser{};
        listing.refresh();
    }
    pipe.flush();
    pipe.disconnect();
}

bool LiveSessions::add(Session* session) {
    GuardLock lock(guard);
    if (stopping) {
        return false;
    }
    sessions.insert(session);
    return true;
}

void LiveSessions::remove(Session* session) {
    GuardLock lock(guard);
    if (sessions.erase(session) > 0 && sessions.empty()) {
        emptied.notify_all();
    }
}

bool LiveSessions::endAll(std::chrono::milliseconds wait) {
    serverStopping = true;
    GuardLock lock(guard);
    stopping = true;
    // Under the guard: a session removes itself before its connection goes.
    for (Session* session : sessions) {
        session->disconnect();
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!sessions.empty()) {
        if (lock.waitUntil(emptied, deadline) == std::cv_status::timeout) {
            return sessions.empty();
        }
    }
    return true;
}

}  // namespace

bool endAllSessions(std::chrono::milliseconds wait) {
    return liveSessions().endAll(wait);
}

void runSession(PipeConnection pipe, MutexBase& registry, Listing& listing) noexcept {
    Session session(std::move(pipe), registry, listing);
    session.run();
}

}  // namespace latch
