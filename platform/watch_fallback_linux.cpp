// What the watch does on kernels older than it would like, or where LATCH_FALLBACK asks for
// the older way: without PIDFD_THREAD (Linux 6.9) a thread is watched through a pidfd of its
// process and one watcher thread that looks for it in /proc for all watches at once; without
// SO_PEERPIDFD (Linux 6.5) the peer process is pinned by a pidfd and its start time, both
// taken at accept, and checked again by the start time.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux.h"
#include "platform/watch.h"
#include "common/guard.h"

namespace latch::platform {

// ---- The switches -----------------------------------------------------------------------------

namespace {

bool forced(std::string_view feature) {
    static const std::string setting = [] {
        const char* value = std::getenv("LATCH_FALLBACK");
        return std::string(value == nullptr ? "" : value);
    }();
    if (setting == "all") {
        return true;
    }
    std::string_view rest = setting;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        if (rest.substr(0, comma) == feature) {
            return true;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

// Whether the kernel has a feature, learnt at its first use and kept; false once it is missing.
std::atomic<bool> threadPidfds{true};
std::atomic<bool> peerPidfds{true};

}  // namespace

bool useThreadPidfds() {
    static const bool allowed = !forced("thread-watch");
    return allowed && threadPidfds.load(std::memory_order_relaxed);
}

bool usePeerPidfds() {
    static const bool allowed = !forced("peer-check");
    return allowed && peerPidfds.load(std::memory_order_relaxed);
}

void threadPidfdsMissing() {
    threadPidfds = false;
}

void peerPidfdsMissing() {
    peerPidfds = false;
}

Fallbacks fallbacksInUse() {
    return Fallbacks{!useThreadPidfds(), !usePeerPidfds()};
}

// ---- Tasks in /proc ---------------------------------------------------------------------------

namespace {

std::optional<TaskStat> readTaskStat(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (outOfResources(errno)) {
            throwSystemError("cannot read " + path, errno);
        }
        return std::nullopt;
    }
    char text[1024];
    ssize_t length;
    do {
        length = ::read(fd, text, sizeof text - 1);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length <= 0) {
        return std::nullopt;
    }
    const std::string_view line(text, static_cast<std::size_t>(length));
    // The command name in parentheses may hold anything, spaces and parentheses included: the
    // fields that follow begin after its last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // Field 3 is the state; field 22 the start time.
    std::string_view rest = line.substr(close + 1);
    TaskStat stat;
    for (int field = 3; field <= 22; ++field) {
        const std::size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(begin);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view value = rest.substr(0, end);
        if (field == 3) {
            stat.state = value.empty() ? '?' : value[0];
        } else if (field == 22) {
            stat.start = std::strtoull(std::string(value).c_str(), nullptr, 10);
        }
        rest.remove_prefix(end);
    }
    return stat;
}

}  // namespace

std::optional<TaskStat> processStat(pid_t pid) {
    return readTaskStat("/proc/" + std::to_string(pid) + "/stat");
}

std::optional<TaskStat> threadStat(pid_t pid, pid_t tid) {
    return readTaskStat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

bool running(const std::optional<TaskStat>& stat) {
    return stat && stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

bool taskListed(pid_t pid, pid_t tid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    return ::access(path.c_str(), F_OK) == 0;
}

// ---- The peer checked by its start time -------------------------------------------------------

// A process that has ended and whose id went to another before this cannot be pinned in its
// place only if that happened between its connect and this accept. With no descriptor to spare
// the pinning waits for one: the accept loop does nothing else, and the clients behind this one
// wait in the backlog.
void pinPeer(PipeConnection::State& connection) {
    const ucred credentials = peerCredentials(static_cast<int>(connection.socket.get()));
    if (credentials.pid <= 0) {
        return;
    }
    for (auto pause = std::chrono::milliseconds(1);;
         pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
        try {
            const long pidfd = openPidfd(credentials.pid, 0);
            if (pidfd < 0 && outOfResources(errno)) {
                throwSystemError("cannot pin the peer process", errno);
            }
            auto process = std::make_shared<const Handle>(pidfd);
            const auto stat = processStat(credentials.pid);
            if (process->valid() && stat) {
                connection.peerProcess = std::move(process);
                connection.peerStart = stat->start;
            }
            return;
        } catch (const SystemError&) {
            std::this_thread::sleep_for(pause);
        }
    }
}

std::shared_ptr<const Handle> pinnedPeer(const PipeConnection::State& connection, pid_t pid) {
    if (!connection.peerProcess) {
        return nullptr;
    }
    // Its start time too: a pidfd names the process that connected only if it was taken before
    // that process's id could be had by another.
    const auto stat = processStat(pid);
    if (!running(stat) || stat->start != connection.peerStart) {
        return nullptr;
    }
    return connection.peerProcess;
}

// ---- The thread watcher -----------------------------------------------------------------------
//
// One thread looks for every watched thread in /proc at least every 100 ms. When one has gone,
// it marks its watch ended and wakes the session waiting on it with kWakeSignal, which that
// session's thread keeps blocked except inside its ppoll(), so the wake can never fall between
// a look at the mark and the wait.

namespace {

const int kWakeSignal = SIGRTMIN + 7;
constexpr auto kWatchPeriod = std::chrono::milliseconds(50);
constexpr auto kIdleEnd = std::chrono::seconds(1);

void onWakeSignal(int) {}

class ThreadWatcher {
  public:
    static ThreadWatcher& instance() {
        // Never destroyed: sessions on detached threads may still use it while the process exits.
        static ThreadWatcher* const watcher = new ThreadWatcher;
        return *watcher;
    }

    void add(std::shared_ptr<WatchedThread> thread) EXCLUDES(guard) {
        {
            GuardLock lock(guard);
            watched.push_back(std::move(thread));
            if (!started) {
                started = true;
                std::thread([this] { run(); }).detach();
            }
        }
        wake.notify_one();
    }

  private:
    ThreadWatcher() {
        struct sigaction action {};
        action.sa_handler = onWakeSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(kWakeSignal, &action, nullptr);
    }

    void run() EXCLUDES(guard) {
        std::vector<std::shared_ptr<WatchedThread>> round;
        for (;;) {
            {
                GuardLock lock(guard);
                std::erase_if(watched, [](const auto& w) { return w->dropped || w->ended; });
                // With nothing to watch for a while the thread ends, so that an idle server
                // keeps no thread it does not need; the next watch starts it again.
                const auto idleEnd = std::chrono::steady_clock::now() + kIdleEnd;
                while (watched.empty()) {
                    if (lock.waitUntil(wake, idleEnd) == std::cv_status::timeout &&
                        watched.empty()) {
                        started = false;
                        return;
                    }
                }
                round = watched;
            }
            for (const auto& thread : round) {
                if (!thread->dropped && !taskListed(thread->pid, thread->tid)) {
                    thread->ended = true;
                    const pid_t sleeper = thread->sleeper.load();
                    if (sleeper != 0) {
                        ::syscall(SYS_tgkill, ::getpid(), sleeper, kWakeSignal);
                    }
                }
            }
            round.clear();
            std::this_thread::sleep_for(kWatchPeriod);
        }
    }

    Guard guard;
    std::condition_variable wake;  // told of each new watch
    std::vector<std::shared_ptr<WatchedThread>> watched GUARDED_BY(guard);
    bool started GUARDED_BY(guard) = false;
};

}  // namespace

void watchThread(std::shared_ptr<WatchedThread> thread) {
    ThreadWatcher::instance().add(std::move(thread));
}

const sigset_t& waitMask() {
    thread_local const sigset_t mask = [] {
        sigset_t wakeSignal;
        sigemptyset(&wakeSignal);
        sigaddset(&wakeSignal, kWakeSignal);
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &wakeSignal, &previous);
        sigdelset(&previous, kWakeSignal);
        return previous;
    }();
    return mask;
}

}  // namespace latch::platform
