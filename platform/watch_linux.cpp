// The Linux backend of the server's watch on a client. A thread is watched through a pidfd of
// the thread itself (PIDFD_THREAD, Linux 6.9) and the peer process pinned by SO_PEERPIDFD
// (Linux 6.5); where the kernel lacks either or LATCH_FALLBACK asks for it, the older ways of
// watch_fallback_linux.cpp stand in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "platform/watch.h"

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL  // the kernel's value (Linux 6.9); older headers lack the name
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // the kernel's value (Linux 6.5); older headers lack the name
#endif

namespace latch::platform {

// ---- Pidfds -----------------------------------------------------------------------------------

bool pidfdEnded(int pidfd) {
    pollfd ready{pidfd, POLLIN, 0};
    int result;
    do {
        result = ::poll(&ready, 1, 0);
    } while (result < 0 && errno == EINTR);
    return result != 0;  // readable once it has ended; an error counts as ended too
}

long openPidfd(pid_t pid, unsigned flags) {
    return ::syscall(SYS_pidfd_open, pid, flags);
}

// ---- Thread watches ----------------------------------------------------------------------------

struct ThreadWatch::State {
    // A pidfd of the thread itself, or, for the watcher, of its process (perhaps shared with
    // the connection that pinned it).
    std::shared_ptr<const Handle> pidfd;
    pid_t pid = 0;
    pid_t tid = 0;
    std::shared_ptr<WatchedThread> watched;  // only where the watcher looks for the thread

    ~State() {
        if (watched) {
            watched->dropped = true;
        }
    }
};

namespace {

[[noreturn]] void throwOutOfResources(ThreadId id, int code) {
    throwSystemError("cannot watch thread " + std::to_string(id), code);
}

// A pidfd of the connection's peer process, pinned: SO_PEERPIDFD names the very process that
// connected. Invalid where the kernel has no SO_PEERPIDFD (then remembered) or the peer has
// ended.
Handle peerPidfd(int socket) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        return Handle(pidfd);
    }
    const int code = errno;
    if (code == ENOPROTOOPT || code == EINVAL) {
        peerPidfdsMissing();
    } else if (outOfResources(code)) {
        throwSystemError("cannot pin the peer process", code);
    }
    return Handle();
}

}  // namespace

ThreadWatch::ThreadWatch() noexcept = default;
ThreadWatch::ThreadWatch(ThreadWatch&&) noexcept = default;
ThreadWatch& ThreadWatch::operator=(ThreadWatch&&) noexcept = default;
ThreadWatch::~ThreadWatch() = default;

ThreadWatch ThreadWatch::open(const PipeConnection& connection, ThreadId id) {
    if (!connection.valid() || id == 0) {
        return {};
    }
    const int socket = static_cast<int>(connection.state->socket.get());
    const ucred credentials = peerCredentials(socket);
    if (credentials.pid <= 0) {
        return {};
    }
    const pid_t pid = credentials.pid;
    const pid_t tid = static_cast<pid_t>(id);

    // The peer process, pinned for the checks: by a pidfd taken from the socket, or by the
    // pidfd and start time taken at accept.
    std::shared_ptr<const Handle> process;
    if (usePeerPidfds()) {
        Handle pinned = peerPidfd(socket);
        if (pinned.valid()) {
            process = std::make_shared<const Handle>(std::move(pinned));
        }
    }
    if (!process) {
        process = pinnedPeer(*connection.state, pid);
    }
    if (!process) {
        return {};  // the peer could not be pinned: it had ended, or its id was had already
    }
    // The peer still runs after the thread was found in its list, so the list was its own.
    const auto peerStillThere = [&process] {
        return !pidfdEnded(static_cast<int>(process->get()));
    };
    if (!running(threadStat(pid, tid)) || !peerStillThere()) {
        return {};
    }

    auto opened = std::make_unique<State>();
    opened->pid = pid;
    opened->tid = tid;
    if (useThreadPidfds()) {
        const long fd = openPidfd(tid, PIDFD_THREAD);
        if (fd >= 0) {
            opened->pidfd = std::make_shared<const Handle>(fd);
        } else if (errno == EINVAL) {
            threadPidfdsMissing();  // a kernel before 6.9: from now on the watcher's way
        } else if (outOfResources(errno)) {
            throwOutOfResources(id, errno);
        } else {
            return {};  // ended meanwhile
        }
    }
    if (!opened->pidfd) {
        // The watcher's way: the pinned pidfd of the process, and the thread looked for in
        // /proc.
        opened->pidfd = process;
        opened->watched = std::make_shared<WatchedThread>();
        opened->watched->pid = pid;
        opened->watched->tid = tid;
    }
    // Checked again now that the thread is pinned: the pidfd names a thread of the peer that
    // runs, and no later thread that took over its id after it ended.
    if (!running(threadStat(pid, tid)) || !peerStillThere() ||
        pidfdEnded(static_cast<int>(opened->pidfd->get()))) {
        return {};
    }
    if (opened->watched) {
        watchThread(opened->watched);
    }
    ThreadWatch watch;
    watch.state = std::move(opened);
    return watch;
}

bool ThreadWatch::ended() const {
    if (!state) {
        return true;
    }
    if (pidfdEnded(static_cast<int>(state->pidfd->get()))) {
        return true;
    }
    if (state->watched) {
        // Looked up now rather than at the watcher's next round: a request that comes after
        // the thread's end must find it ended.
        return state->watched->ended || !taskListed(state->pid, state->tid);
    }
    return false;
}

// ---- Waiting for a client ----------------------------------------------------------------------

ClientEvent waitForClient(PipeConnection& connection, const ThreadWatch* thread, const Event* wake,
                          bool message, bool room) {
    if (!connection.valid() || (thread != nullptr && !thread->valid()) ||
        (wake != nullptr && !wake->handle().valid())) {
        return ClientEvent::Failed;
    }
    pollfd fds[3];
    nfds_t count = 0;
    const int kSocket = 0;
    fds[count++] = {static_cast<int>(connection.state->socket.get()),
                    static_cast<short>(POLLRDHUP | (message ? POLLIN : 0) | (room ? POLLOUT : 0)),
                    0};
    int kThread = -1;
    WatchedThread* watched = nullptr;
    if (thread != nullptr) {
        kThread = static_cast<int>(count);
        fds[count++] = {static_cast<int>(thread->state->pidfd->get()), POLLIN, 0};
        watched = thread->state->watched.get();
    }
    int kWake = -1;
    if (wake != nullptr) {
        kWake = static_cast<int>(count);
        fds[count++] = {static_cast<int>(wake->handle().get()), POLLIN, 0};
    }
    if (watched != nullptr) {
        waitMask();  // blocks the wake signal in this thread before it can be sent to it
        watched->sleeper = static_cast<pid_t>(::gettid());
    }
    struct Sleeping {
        WatchedThread* watchedThread;
        ~Sleeping() {
            if (watchedThread != nullptr) {
                watchedThread->sleeper = 0;
            }
        }
    } sleeping{watched};

    for (;;) {
        if (watched != nullptr && watched->ended) {
            return ClientEvent::ThreadEnded;
        }
        const int ready = watched != nullptr ? ::ppoll(fds, count, nullptr, &waitMask())
                                             : ::poll(fds, count, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return ClientEvent::Failed;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents & POLLNVAL) {
                return ClientEvent::Failed;
            }
        }
        if (kThread >= 0 && fds[kThread].revents != 0) {
            return ClientEvent::ThreadEnded;
        }
        const short socketEvents = fds[kSocket].revents;
        if (message && (socketEvents & POLLIN)) {
            // The thread's pidfd was looked at after the socket, so a message this wait
            // reports was sent before the thread ended. The watcher looks only now and then:
            // ask /proc now, so that no request sent after the end is taken for one before it.
            if (watched != nullptr && !taskListed(thread->state->pid, thread->state->tid)) {
                watched->ended = true;
                return ClientEvent::ThreadEnded;
            }
            return ClientEvent::Message;
        }
        if (room && (socketEvents & POLLOUT)) {
            return ClientEvent::Room;
        }
        if (socketEvents & (POLLHUP | POLLRDHUP | POLLERR)) {
            return ClientEvent::ConnectionEnded;
        }
        if (kWake >= 0 && fds[kWake].revents != 0) {
            std::uint64_t value;
            [[maybe_unused]] const ssize_t consumed =
                ::read(fds[kWake].fd, &value, sizeof value);
            return ClientEvent::Woken;
        }
    }
}

}  // namespace latch::platform
