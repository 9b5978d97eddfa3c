// The server's watch on a client: the thread that opened a lock, and the one wait on a
// client's connection, its thread and a wake event together. One backend per OS
// (watch_linux.cpp with the older kernels' ways in watch_fallback_linux.cpp, watch_win32.cpp).
//
// Thread safety: a ThreadWatch belongs to one thread at a time (it may be moved to another).
// fallbacksInUse is thread-safe.
#pragma once

#include <memory>

#include "platform/pipe.h"
#include "platform/system.h"

namespace latch::platform {

// What waitForClient() found, in this order of precedence: the watched thread's end comes
// before a message that is waiting, and a message before the end of the connection (what a
// client sent before it closed is still read). A message is reported only when it was sent
// while the watched thread still ran. Woken: the wake event was set.
enum class ClientEvent { ThreadEnded, Message, Room, ConnectionEnded, Woken, Failed };

// A watch on one thread of the process at the other end of a server's connection: it tells
// when that thread has ended. Opening it checks that the thread belongs to that process, pinned
// so that neither a reused process id nor a reused thread id can stand in for it.
class ThreadWatch {
  public:
    // Watches thread `id` of the peer of `connection`. An empty watch when that is not a
    // running thread of the peer (or the peer has ended). Throws SystemError when the OS has no
    // handle or memory to spare just now: the thread may well be running, and asking again
    // later can succeed.
    static ThreadWatch open(const PipeConnection& connection, ThreadId id);

    ThreadWatch() noexcept;
    ThreadWatch(ThreadWatch&&) noexcept;
    ThreadWatch& operator=(ThreadWatch&&) noexcept;
    ~ThreadWatch();

    bool valid() const noexcept { return state != nullptr; }
    // True once the thread has ended (and for an empty watch), without waiting.
    bool ended() const;

    struct State;

  private:
    friend ClientEvent waitForClient(PipeConnection&, const ThreadWatch*, const Event*, bool,
                                     bool);
    std::unique_ptr<State> state;
};

// Waits with no time limit on the server's end of a client connection and the thread watched
// for it, together: for the thread's end (when `thread` is given), a message (when `message`),
// room for one more 520-byte message (when `room`), the connection's end (always), and `wake`
// being set (when given; a reported wake is consumed, the event is auto-reset). Failed when a
// handle is missing or the wait itself fails.
ClientEvent waitForClient(PipeConnection& connection, const ThreadWatch* thread, const Event* wake,
                          bool message, bool room);

// Which of the Linux features newer than 5.10 the backend uses, and switches that force the
// older way. The environment variable LATCH_FALLBACK, read once, forces them for the process:
// "thread-watch" (no PIDFD_THREAD: the process is watched by a pidfd, its thread through /proc
// by one watcher for all), "peer-check" (no SO_PEERPIDFD: the peer is checked by its start time),
// or "all". Elsewhere both are false and mean nothing.
struct Fallbacks {
    bool threadWatch = false;
    bool peerCheck = false;
};
Fallbacks fallbacksInUse();

}  // namespace latch::platform
