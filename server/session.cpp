#include "server/session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/request.h"
#include "server/listing.h"
#include "server/registry.h"

namespace latch {

namespace {

using platform::PipeConnection;
using platform::ThreadHandle;

// Receives the next request. While a lock is open, the thread that opened it is watched: when
// the connection ends, or a message arrives after that thread has ended, the session is handed
// a Close for that membership instead (the fallback). `watched` is the handle on that thread,
// kept from the Open on.
Request receive(PipeConnection& pipe, const MutexUser& current, const ThreadHandle& watched,
                Request& buffer) {
    for (;;) {
        Request fallback;
        fallback.threadId = current.threadId;
        fallback.command = Close;

        // Looked at before the read, as opening the thread anew would find it: a thread that
        // has ended by now counts as one that cannot be opened, and then even a message that
        // arrives gives way to the fallback.
        const bool watchable = current.mutex == nullptr || !watched.ended();

        // The read returns only once a message has arrived or the connection has ended, so
        // there is no completion to wait for: a message that arrived is delivered even if the
        // watched thread ended meanwhile, unless it had ended (or was never opened) before.
        const auto size = pipe.read(buffer.bytes());
        if (!size) {
            // The connection has ended. With a lock open, the membership is closed once the
            // thread that opened it has ended (at once when it has ended or cannot be watched).
            if (current.mutex != nullptr) {
                platform::waitAny({&watched.handle()});
            }
            return fallback;
        }
        if (!watchable) {
            return fallback;
        }
        if (*size != kRequestSize) {
            continue;  // not a request: ignored, the session reads on
        }
        return buffer;
    }
}

// The thread id of an Open must be a thread of the process at the other end: otherwise one
// client could register, and be closed for, another process's thread.
bool openerIsPeer(const PipeConnection& pipe, platform::ThreadId threadId) {
    const auto peer = pipe.peer();
    return peer && platform::threadBelongsToProcess(threadId, peer->processId);
}

// Opens the handle that watches the opener's thread. While the OS has no handle to spare (the
// server at its descriptor limit, say) the thread may well be running, and taking it for ended
// would close a live client's membership at its next request: wait and ask again instead.
ThreadHandle watch(platform::ThreadId threadId) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        try {
            return ThreadHandle::open(threadId);
        } catch (const platform::SystemError&) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
        }
    }
}

}  // namespace

void runSession(PipeConnection pipe, MutexBase& registry, Listing& listing) {
    MutexUser current;
    // Opened once, at the Open: the handle pins the thread, so an id that the OS reuses later
    // never stands for it.
    ThreadHandle watched;
    Request buffer;
    bool running = true;
    while (running) {
        const Request request = receive(pipe, current, watched, buffer);
        if (request.threadId == 0) {
            break;
        }
        if (current.mutex == nullptr && request.command != Open) {
            break;
        }
        switch (request.command) {
            case Open:
                if (current.mutex == nullptr) {
                    if (!openerIsPeer(pipe, request.threadId)) {
                        running = false;
                        continue;  // refused like a request before any Open: no refresh
                    }
                    current = registry.open(request.nameText(), request.threadId);
                    watched = watch(current.threadId);
                }
                break;
            case Lock:
                current.mutex->lock(current);
                pipe.write(request.bytes());  // a vanished client shows at the next receive
                break;
            case Unlock:
                current.mutex->unlock(current);
                break;
            case Close:
                registry.close(current);
                current = MutexUser{};
                running = false;
                break;
            default:
                break;
        }
        listing.refresh();
    }
    // However the session ended, its membership goes with it, so no entry outlives its client.
    // A lock this thread still holds passes on when the thread ends, right after.
    if (current.mutex != nullptr) {
        registry.close(current);
        listing.refresh();
    }
    pipe.flush();
    pipe.disconnect();
}

}  // namespace latch
