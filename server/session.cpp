#include "server/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "common/request.h"
#include "server/listing.h"
#include "server/registry.h"
#include "server/status_feed.h"

namespace latch {

namespace {

using platform::ClientEvent;
using platform::PipeConnection;
using platform::ThreadWatch;

class Session final : public Mutex::Waiter {
  public:
    Session(PipeConnection pipe, MutexBase& registry, Listing& listing)
        : pipe_(std::move(pipe)), registry_(registry), listing_(listing) {}

    // Serves the client until the session ends, then settles its membership. Never throws.
    void run() noexcept;

    // Called by the session that released the lock, inside the lock's guard, while this one
    // waits on its connection: the echo goes to the client from there. Room for it was made
    // sure of before the Lock was queued, and nothing else writes to this connection while it
    // is queued, so the send only fails when the connection has gone.
    bool granted() override {
        if (pipe_.trySend(echo_.bytes()) != PipeConnection::SendResult::Sent) {
            // The client can never learn of this grant: end its connection, so that neither it
            // nor its session goes on as though it waited still.
            pipe_.disconnect();
            return false;
        }
        if (wakeOnGrant_.load()) {
            wake_.set();
        }
        return true;
    }

  private:
    enum class Step { Next, End };

    void serve();
    Step carryOut(const Request& request);
    // A request other than Open before any Open: the handshake, a status or a watch; anything
    // else ends the session.
    Step beforeOpen(const Request& request);
    Step open(const Request& request);
    Step lock(const Request& request);
    Step tryLock(const Request& request);
    Step cancel();
    // Serves the state to a watcher until its connection or the session ends.
    void serveWatch(const Request& request);
    // Sends one state document in parts, then its end record. False when the connection fails.
    bool sendState(platform::ThreadId threadId, const std::string& document, std::uint32_t number);
    // While a Lock is queued, a request that comes in is held back until the grant, except
    // the ones that end the session, which withdraw the Lock at once, and Cancel, which
    // withdraws it and answers.
    Step holdBack(const Request& request);
    // Waits until the connection has room for one more message (the echo).
    bool waitForRoom();
    // True while this session's Lock is still queued; notices a grant that came meanwhile.
    bool stillQueued();
    void end();

    PipeConnection pipe_;
    MutexBase& registry_;
    Listing& listing_;
    MutexUser current_;
    // Opened once, at the Open: it pins the thread, so an id that the OS reuses later never
    // stands for it.
    ThreadWatch watched_;
    Request buffer_;
    Request echo_;  // the queued Lock, as the releaser sends it back
    bool queued_ = false;
    std::uint32_t statesSent_ = 0;  // Status answers on this connection, for their numbers
    std::optional<Request> heldBack_;
    // Made only for a client that sends a request while its Lock is queued: the releaser sets
    // it, so that this session goes on with the held-back request after the grant.
    platform::Event wake_;
    std::atomic<bool> wakeOnGrant_{false};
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
        serve();
    } catch (...) {
        // Out of memory, most likely: the session cannot go on, but it must neither leave its
        // membership behind nor take the server down.
    }
    try {
        end();
    } catch (...) {
    }
}

void Session::serve() {
    for (;;) {
        if (queued_ && !stillQueued() && heldBack_) {
            const Request request = *heldBack_;
            heldBack_.reset();
            if (carryOut(request) == Step::End) {
                break;
            }
            continue;
        }
        const ClientEvent event =
            platform::waitForClient(pipe_, watched_.valid() ? &watched_ : nullptr,
                                    heldBack_ ? &wake_ : nullptr, !heldBack_, false);
        if (event == ClientEvent::Woken) {
            continue;
        }
        if (event != ClientEvent::Message) {
            break;  // the opener's thread or the connection has ended, or the wait failed
        }
        const std::optional<std::size_t> size = pipe_.receive(buffer_.bytes());
        if (!size) {
            break;
        }
        if (*size != kRequestSize) {
            continue;  // not a request (a zero-length message included): ignored
        }
        // A request that comes after the opener's thread has ended is never carried out.
        if (watched_.valid() && watched_.ended()) {
            break;
        }
        const Step step = queued_ && stillQueued() ? holdBack(buffer_) : carryOut(buffer_);
        if (step == Step::End) {
            break;
        }
    }
}

bool Session::stillQueued() {
    if (queued_ && !current_.mutex->queued(current_)) {
        queued_ = false;  // granted meanwhile, and the client told
    }
    return queued_;
}

Session::Step Session::holdBack(const Request& request) {
    if (request.threadId == 0) {
        return Step::End;
    }
    if (request.command == Close || request.command == protocol::Cancel) {
        return carryOut(request);
    }
    if (!wake_.handle().valid()) {
        try {
            wake_ = platform::Event::create();
        } catch (const platform::SystemError&) {
            return Step::End;  // cannot wait for the grant and the connection both
        }
    }
    heldBack_ = request;
    wakeOnGrant_.store(true);
    // A grant between the check that queued this request and the store above may not have
    // seen the request: run() looks again before it waits.
    return Step::Next;
}

Session::Step Session::carryOut(const Request& request) {
    if (request.threadId == 0) {
        return Step::End;
    }
    if (current_.mutex == nullptr && request.command != Open) {
        return beforeOpen(request);  // no refresh: nothing of the registry changes
    }
    Step step = Step::Next;
    switch (request.command) {
        case Open:
            if (current_.mutex == nullptr && open(request) == Step::End) {
                return Step::End;  // refused like a request before any Open: no refresh
            }
            break;
        case Lock:
            step = lock(request);
            if (queued_) {
                // The screen follows the grant, from the releasing session; the queue, which
                // only the state shows, has changed now.
                listing_.stateChanged();
                return step;
            }
            break;
        case protocol::TryLock:
            step = tryLock(request);
            break;
        case protocol::Cancel:
            step = cancel();
            break;
        case Unlock:
            current_.mutex->unlock(current_);
            break;
        case Close:
            registry_.close(current_);
            current_ = MutexUser{};
            step = Step::End;
            break;
        default:
            break;  // no meaning after an Open: Hello, Status and Watch among them
    }
    listing_.refresh();
    return step;
}

Session::Step Session::beforeOpen(const Request& request) {
    switch (request.command) {
        case protocol::Hello: {
            const Request reply = protocol::helloRecord(
                request.threadId, protocol::HelloReply,
                protocol::HelloFields{protocol::kVersion, protocol::kAllFeatures});
            return pipe_.write(reply.bytes()) ? Step::Next : Step::End;
        }
        case protocol::Status:
            // Taken under the guards in one step, sent with none held, so a client that reads
            // slowly holds up nobody but its own session. The session goes on as before, so a
            // client may ask again (and nothing it sent meanwhile is dropped with its answer).
            ++statesSent_;
            return sendState(request.threadId, protocol::encodeState(registry_.state()),
                             statesSent_)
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
    if (current_.mutex->tryLock(current_) == Mutex::TryResult::Busy) {
        reply.command = protocol::Busy;
    }
    if (pipe_.trySend(reply.bytes()) != PipeConnection::SendResult::Sent) {
        return Step::End;  // the client has gone; a lock it now holds passes on at the end
    }
    return Step::Next;
}

Session::Step Session::cancel() {
    // The lock's guard settles the race with a release: either the Lock is still queued and
    // leaves the queue now, or it was granted and the releaser has already sent its echo.
    if (!queued_ || !current_.mutex->cancel(current_)) {
        return Step::Next;  // nothing queued: the one reply to the Lock is its echo
    }
    queued_ = false;
    Request reply = echo_;
    reply.command = protocol::Cancelled;
    // Room for one reply was made sure of before the Lock was queued, and the echo never went.
    if (pipe_.trySend(reply.bytes()) != PipeConnection::SendResult::Sent) {
        return Step::End;
    }
    return Step::Next;
}

bool Session::sendState(platform::ThreadId threadId, const std::string& document,
                        std::uint32_t number) {
    const std::vector<std::string> parts = protocol::stateParts(threadId, document);
    for (const std::string& part : parts) {
        if (!pipe_.write(std::as_bytes(std::span(part.data(), part.size())))) {
            return false;
        }
    }
    const Request end = protocol::endRecord(
        threadId, protocol::EndFields{static_cast<std::uint32_t>(document.size()),
                                      static_cast<std::uint32_t>(parts.size()),
                                      protocol::stateLockCount(document), number});
    return pipe_.write(end.bytes());
}

void Session::serveWatch(const Request& request) {
    platform::Event wake;
    try {
        wake = platform::Event::create();
    } catch (const platform::SystemError&) {
        return;  // cannot wait for changes and the connection both
    }
    StatusFeed& feed = listing_.status();
    feed.subscribe(wake);
    struct Unsubscribe {
        StatusFeed& feed;
        platform::Event& wake;
        ~Unsubscribe() { feed.unsubscribe(wake); }
    } unsubscribe{feed, wake};
    // A write that waits for a slow reader holds up this session only; the publications it
    // misses meanwhile are skipped, and the next one it sends is the latest.
    std::shared_ptr<const std::string> sent;
    std::uint32_t number = 0;
    for (;;) {
        const ClientEvent event = platform::waitForClient(pipe_, nullptr, &wake, true, false);
        if (event == ClientEvent::Woken) {
            const StatusFeed::State state = feed.latest();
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
        const std::optional<std::size_t> size = pipe_.receive(buffer_.bytes());
        if (!size || (*size == kRequestSize && buffer_.threadId == 0)) {
            return;
        }
        // Any other message is a request at the wrong moment: ignored.
    }
}

Session::Step Session::open(const Request& request) {
    // The thread id must be a thread of the process at the other end: otherwise one client
    // could register, and be closed for, another process's thread.
    watched_ = watch(pipe_, request.threadId);
    if (!watched_.valid()) {
        return Step::End;
    }
    current_ = registry_.open(request.nameText(), request.threadId, this);
    return Step::Next;
}

Session::Step Session::lock(const Request& request) {
    echo_ = request;
    if (!waitForRoom()) {
        return Step::End;
    }
    if (current_.mutex->lock(current_) == Mutex::LockResult::Queued) {
        queued_ = true;
        return Step::Next;
    }
    if (pipe_.trySend(echo_.bytes()) != PipeConnection::SendResult::Sent) {
        return Step::End;  // the client has gone; the lock it now holds passes on at the end
    }
    return Step::Next;
}

bool Session::waitForRoom() {
    for (;;) {
        const ClientEvent event = platform::waitForClient(
            pipe_, watched_.valid() ? &watched_ : nullptr, nullptr, false, true);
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
    if (current_.mutex != nullptr) {
        const MutexUser closing = current_;
        current_ = MutexUser{};
        registry_.close(closing);
        listing_.refresh();
    }
    pipe_.flush();
    pipe_.disconnect();
}

}  // namespace

void runSession(PipeConnection pipe, MutexBase& registry, Listing& listing) noexcept {
    Session session(std::move(pipe), registry, listing);
    session.run();
}

}  // namespace latch
