// The Linux backend of the platform layer.
//
// Pipes are SOCK_SEQPACKET Unix sockets in the abstract namespace and events are eventfds. A
// thread is watched through a pidfd of the thread itself (PIDFD_THREAD, Linux 6.9), or, where
// the kernel lacks that or LATCH_FALLBACK asks for it, through a pidfd of its process and one
// watcher thread that looks for it in /proc for all watches at once. The peer process is pinned
// by SO_PEERPIDFD (Linux 6.5), or else by its start time read at accept and again at the check.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "platform/watch.h"
#include "common/text.h"

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL  // the kernel's value (Linux 6.9); older headers lack the name
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // the kernel's value (Linux 6.5); older headers lack the name
#endif

namespace latch::platform {

namespace {

// The one place an OS error code becomes an exception; `what` names what failed and the OS's
// text for `code` follows it.
[[noreturn]] void throwSystemError(const std::string& what, int code) {
    throw SystemError(what + ": " + errorText(code), code);
}

}  // namespace

// ---- Errors -----------------------------------------------------------------------------------

int lastErrorCode() noexcept {
    return errno;
}

std::string errorText(int code) {
    return std::system_category().message(code);
}

// ---- Handle -----------------------------------------------------------------------------------

void Handle::reset() noexcept {
    if (valid()) {
        // close() releases the descriptor even when it reports EINTR, so it is never retried.
        int saved = errno;
        ::close(static_cast<int>(native));
        errno = saved;
        native = kInvalid;
    }
}

// ---- Threads and processes ---------------------------------------------------------------------

ThreadId currentThreadId() noexcept {
    return static_cast<ThreadId>(::gettid());
}

ProcessId currentProcessId() noexcept {
    return static_cast<ProcessId>(::getpid());
}

namespace {

constexpr std::size_t kThreadStackSize = 256 * 1024;

void* runRoutine(void* argument) {
    std::unique_ptr<std::function<void()>> routine(static_cast<std::function<void()>*>(argument));
    (*routine)();
    return nullptr;
}

}  // namespace

bool startThread(std::function<void()> routine) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kThreadStackSize);
    auto owned = std::make_unique<std::function<void()>>(std::move(routine));
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, runRoutine, owned.get());
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        return false;
    }
    owned.release();  // the new thread owns it now
    return true;
}


void ignoreBrokenPipeSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

void raiseHandleLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void returnLargeBlocksOnFree() {
    // Setting the threshold fixes it (and the trim threshold) at its initial value: blocks this
    // large are mapped and unmapped on their own, and no arena keeps more than this free.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void ensureStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free descriptor, which is this one: those below are taken.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::close(opened);  // cannot happen while the lower ones are open; leave nothing
        }
    }
}

// ---- Events -----------------------------------------------------------------------------------

Event Event::create() {
    // Non-blocking, so consuming the signal never waits even if another reader got there first.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throwSystemError("cannot create an event", lastErrorCode());
    }
    return Event(Handle(fd));
}

void Event::set() {
    const std::uint64_t one = 1;
    while (::write(static_cast<int>(eventHandle.get()), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// ---- Pipes -------------------------------------------------------------------------------------

namespace {

// A pipe path as an abstract-namespace address: a NUL byte, then the path's UTF-8 bytes, with no
// trailing NUL. Nothing touches the file system.
struct PipeAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

PipeAddress pipeAddress(const std::string& path, const std::string& failure) {
    PipeAddress result;
    result.address.sun_family = AF_UNIX;
    constexpr std::size_t kMaxBytes = sizeof result.address.sun_path - 1;
    if (path.size() > kMaxBytes) {
        throw SystemError(failure + ": the path is " + std::to_string(path.size()) +
                              " bytes long, more than the " + std::to_string(kMaxBytes) +
                              " bytes a pipe path may have",
                          ENAMETOOLONG);
    }
    std::memcpy(result.address.sun_path + 1, path.data(), path.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    return result;
}

Handle pipeSocket(const std::string& failure) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throwSystemError(failure, lastErrorCode());
    }
    return Handle(fd);
}

}  // namespace

// ---- Processes and threads of a peer --------------------------------------------------------------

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

bool useThreadPidfds() {
    static const bool allowed = !forced("thread-watch");
    return allowed && threadPidfds.load(std::memory_order_relaxed);
}

bool usePeerPidfds() {
    static const bool allowed = !forced("peer-check");
    return allowed && peerPidfds.load(std::memory_order_relaxed);
}

bool outOfResources(int code) {
    return code == EMFILE || code == ENFILE || code == ENOMEM;
}

// What /proc tells of one task: its state letter and its start time (clock ticks after boot),
// which together tell a live task from a zombie and from a later task given the same id.
struct TaskStat {
    char state = '?';
    std::uint64_t start = 0;
};

// nullopt when there is no such task; throws SystemError when the process has no descriptor
// to spare for the look, which says nothing about the task.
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

// True once the process or thread of `pidfd` has ended.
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

ucred peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        credentials.pid = 0;
    }
    return credentials;
}

}  // namespace

// ---- Thread watcher (kernels without PIDFD_THREAD) ------------------------------------------------
//
// One thread looks for every watched thread in /proc at least every 100 ms. When one has gone,
// it marks its watch ended and wakes the session waiting on it with kWakeSignal, which that
// session's thread keeps blocked except inside its ppoll(), so the wake can never fall between
// a look at the mark and the wait.

namespace {

const int kWakeSignal = SIGRTMIN + 7;
constexpr auto kWatchPeriod = std::chrono::milliseconds(50);
constexpr auto kIdleEnd = std::chrono::seconds(1);

struct WatchedThread {
    pid_t pid = 0;
    pid_t tid = 0;
    std::atomic<bool> ended{false};
    std::atomic<bool> dropped{false};  // its watch is gone
    std::atomic<pid_t> sleeper{0};     // the thread waiting on it, to be woken
};

void onWakeSignal(int) {}

class ThreadWatcher {
  public:
    static ThreadWatcher& instance() {
        // Never destroyed: sessions on detached threads may still use it while the process exits.
        static ThreadWatcher* const watcher = new ThreadWatcher;
        return *watcher;
    }

    void add(std::shared_ptr<WatchedThread> watched) {
        {
            std::lock_guard lock(mutex_);
            watched_.push_back(std::move(watched));
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        wake_.notify_one();
    }

  private:
    ThreadWatcher() {
        struct sigaction action {};
        action.sa_handler = onWakeSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(kWakeSignal, &action, nullptr);
    }

    void run() {
        std::vector<std::shared_ptr<WatchedThread>> round;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                std::erase_if(watched_, [](const auto& w) { return w->dropped || w->ended; });
                // With nothing to watch for a while the thread ends, so that an idle server
                // keeps no thread it does not need; the next watch starts it again.
                if (!wake_.wait_for(lock, kIdleEnd, [this] { return !watched_.empty(); })) {
                    started_ = false;
                    return;
                }
                round = watched_;
            }
            for (const auto& watched : round) {
                if (!watched->dropped && !taskListed(watched->pid, watched->tid)) {
                    watched->ended = true;
                    const pid_t sleeper = watched->sleeper.load();
                    if (sleeper != 0) {
                        ::syscall(SYS_tgkill, ::getpid(), sleeper, kWakeSignal);
                    }
                }
            }
            round.clear();
            std::this_thread::sleep_for(kWatchPeriod);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<WatchedThread>> watched_;
    bool started_ = false;
};

// The signal mask a waiting thread's ppoll() uses: its own, with kWakeSignal let through. The
// thread itself keeps kWakeSignal blocked from its first wait on.
const sigset_t& waitMask() {
    thread_local const sigset_t mask = [] {
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, kWakeSignal);
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &wake, &previous);
        sigdelset(&previous, kWakeSignal);
        return previous;
    }();
    return mask;
}

}  // namespace

// ---- Pipes, continued ------------------------------------------------------------------------------

struct PipeConnection::State {
    Handle socket;
    // Where the peer is checked without SO_PEERPIDFD: a pidfd of the peer's process and its
    // start time, both taken right after accept, the earliest moment the server can see it.
    // The watches that need a pidfd of the process share this one.
    std::shared_ptr<const Handle> peerProcess;
    std::uint64_t peerStart = 0;
};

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

Fallbacks fallbacksInUse() {
    return Fallbacks{!useThreadPidfds(), !usePeerPidfds()};
}

struct PipeListener::State {
    Handle socket;
    std::string path;  // UTF-8, for messages
    Handle stopEvent;  // an eventfd, set by stop()
    std::atomic<bool> stopped{false};
};

namespace {

// Pins the peer of a connection just accepted by a pidfd of its process and its start time. A
// process that has ended and whose id went to another before this cannot be pinned in its
// place only if that happened between its connect and this accept. With no descriptor to spare
// the pinning waits for one: the accept loop does nothing else, and the clients behind this one
// wait in the backlog.
void pinPeer(PipeConnection::State& state) {
    const ucred credentials = peerCredentials(static_cast<int>(state.socket.get()));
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
                state.peerProcess = std::move(process);
                state.peerStart = stat->start;
            }
            return;
        } catch (const SystemError&) {
            std::this_thread::sleep_for(pause);
        }
    }
}

}  // namespace

PipeListener PipeListener::create(std::u16string_view path) {
    const std::string utf8 = toUtf8(path);
    const std::string failure = "cannot serve " + utf8;
    const PipeAddress address = pipeAddress(utf8, failure);
    Handle socket = pipeSocket(failure);
    const int fd = static_cast<int>(socket.get());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
        const int code = lastErrorCode();
        if (code == EADDRINUSE) {
            throw SystemError(failure + ": another process already serves this name", code);
        }
        throwSystemError(failure, code);
    }
    if (::listen(fd, SOMAXCONN) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        throwSystemError(failure, lastErrorCode());
    }
    const int stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        throwSystemError(failure, lastErrorCode());
    }
    PipeListener listener;
    listener.state = std::make_unique<State>();
    listener.state->socket = std::move(socket);
    listener.state->path = utf8;
    listener.state->stopEvent = Handle(stopEvent);
    return listener;
}

PipeListener::PipeListener() noexcept = default;
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

PipeConnection PipeListener::accept() {
    if (!state) {
        throw SystemError("cannot accept a connection: the listener serves no path", EBADF);
    }
    const int listening = static_cast<int>(state->socket.get());
    for (;;) {
        pollfd ready[2] = {{listening, POLLIN, 0},
                           {static_cast<int>(state->stopEvent.get()), POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError("cannot accept a connection on " + state->path, lastErrorCode());
        }
        if (ready[1].revents != 0 || state->stopped) {
            throw SystemError("the server of " + state->path + " has stopped", ECANCELED);
        }
        // The listening socket is non-blocking, so an accept that finds nobody after all goes
        // back to the wait, where stop() can reach it. Accepted sockets are blocking.
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (fd >= 0) {
            auto state = std::make_unique<PipeConnection::State>();
            state->socket = Handle(fd);
            if (!usePeerPidfds()) {
                pinPeer(*state);
            }
            return PipeConnection(std::move(state));
        }
        const int code = lastErrorCode();
        if (code != EINTR) {
            throwSystemError("cannot accept a connection on " + state->path, code);
        }
    }
}

void PipeListener::stop() {
    if (state && !state->stopped.exchange(true)) {
        // Wakes the accept that waits; the name is let go when the listener is destroyed.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written =
            ::write(static_cast<int>(state->stopEvent.get()), &one, sizeof one);
    }
}

bool PipeListener::stopped() const {
    return state && state->stopped;
}

PipeConnection::PipeConnection() noexcept = default;
PipeConnection::PipeConnection(std::unique_ptr<State> state) noexcept : state(std::move(state)) {}
PipeConnection::PipeConnection(PipeConnection&&) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&&) noexcept = default;
PipeConnection::~PipeConnection() = default;

bool PipeConnection::valid() const noexcept {
    return state && state->socket.valid();
}

const Handle& PipeConnection::handle() const noexcept {
    static const Handle none;
    return state ? state->socket : none;
}

PipeConnection PipeConnection::connect(std::u16string_view path) {
    const std::string utf8 = toUtf8(path);
    const std::string failure = "cannot connect to " + utf8;
    const PipeAddress address = pipeAddress(utf8, failure);
    Handle socket = pipeSocket(failure);
    const int fd = static_cast<int>(socket.get());
    // A full backlog makes a blocking connect wait for the server to accept, which is the wait
    // for a free instance.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
           0) {
        const int code = lastErrorCode();
        if (code == EISCONN) {
            break;  // an interrupted attempt completed meanwhile
        }
        if (code != EINTR) {
            throwSystemError(failure, code);
        }
    }
    auto state = std::make_unique<State>();
    state->socket = std::move(socket);
    return PipeConnection(std::move(state));
}

std::optional<std::size_t> PipeConnection::read(std::span<std::byte> buffer,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!valid()) {
        return std::nullopt;
    }
    const int fd = static_cast<int>(state->socket.get());
    if (timeout) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + *timeout;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{fd, POLLIN, 0};
            const int result =
                ::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
            if (result > 0) {
                break;
            }
            if (result == 0) {
                if (timedOut != nullptr) {
                    *timedOut = true;
                }
                return std::nullopt;
            }
            if (errno != EINTR) {
                return std::nullopt;
            }
        }
    }
    for (;;) {
        // MSG_TRUNC makes recv return the message's true length even when the buffer is shorter.
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (received > 0) {
            return static_cast<std::size_t>(received);
        }
        // 0 is the peer's end of the connection. A zero-length SOCK_SEQPACKET message also reads
        // as 0, and a blocking read cannot tell it apart, so it counts as the end as well.
        if (received == 0 || errno != EINTR) {
            return std::nullopt;
        }
    }
}

namespace {

bool hungUp(int fd) {
    pollfd ready{fd, POLLRDHUP, 0};
    int result;
    do {
        result = ::poll(&ready, 1, 0);
    } while (result < 0 && errno == EINTR);
    return result != 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

std::optional<std::size_t> PipeConnection::receive(std::span<std::byte> buffer) {
    if (!valid()) {
        return std::nullopt;
    }
    const int fd = static_cast<int>(state->socket.get());
    for (;;) {
        const ssize_t received =
            ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (received > 0) {
            return static_cast<std::size_t>(received);
        }
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;  // nothing after all: reads as a message of no size, which means nothing
        }
        // 0 is a zero-length message while the peer's end is open, else the end of the
        // connection.
        if (received == 0 && !hungUp(fd)) {
            return 0;
        }
        return std::nullopt;
    }
}

bool PipeConnection::write(std::span<const std::byte> data) {
    if (!valid()) {
        return false;
    }
    for (;;) {
        // A SOCK_SEQPACKET send moves the whole message or nothing.
        const ssize_t sent = ::send(static_cast<int>(state->socket.get()), data.data(),
                                    data.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent) == data.size();
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

PipeConnection::SendResult PipeConnection::trySend(std::span<const std::byte> data) {
    if (!valid()) {
        return SendResult::Failed;
    }
    for (;;) {
        const ssize_t sent = ::send(static_cast<int>(state->socket.get()), data.data(),
                                    data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent) == data.size() ? SendResult::Sent
                                                                 : SendResult::Failed;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return SendResult::Full;
        }
        if (errno != EINTR) {
            return SendResult::Failed;
        }
    }
}

void PipeConnection::flush() {
    // Nothing to do: a sent message is already queued at the peer's end, and the kernel keeps
    // it readable after this end closes, so closing never loses what was written.
}

void PipeConnection::disconnect() {
    if (valid()) {
        ::shutdown(static_cast<int>(state->socket.get()), SHUT_RDWR);
    }
}

std::optional<Peer> PipeConnection::peer() const {
    if (!valid()) {
        return std::nullopt;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(state->socket.get()), SOL_SOCKET, SO_PEERCRED,
                     &credentials, &length) != 0 ||
        credentials.pid <= 0) {
        return std::nullopt;
    }
    Peer peer;
    peer.processId = static_cast<ProcessId>(credentials.pid);
    peer.trusted = credentials.uid == ::geteuid() || credentials.uid == 0;
    return peer;
}

// ---- Thread watches ----------------------------------------------------------------------------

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
        peerPidfds = false;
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
    if (!process && connection.state->peerProcess) {
        // Its start time too: a pidfd names the process that connected only if it was taken
        // before that process's id could be had by another.
        const auto stat = processStat(pid);
        if (!running(stat) || stat->start != connection.state->peerStart) {
            return {};
        }
        process = connection.state->peerProcess;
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

    auto state = std::make_unique<State>();
    state->pid = pid;
    state->tid = tid;
    if (useThreadPidfds()) {
        const long fd = openPidfd(tid, PIDFD_THREAD);
        if (fd >= 0) {
            state->pidfd = std::make_shared<const Handle>(fd);
        } else if (errno == EINVAL) {
            threadPidfds = false;  // a kernel before 6.9: from now on the watcher's way
        } else if (outOfResources(errno)) {
            throwOutOfResources(id, errno);
        } else {
            return {};  // ended meanwhile
        }
    }
    if (!state->pidfd) {
        // The watcher's way: the pinned pidfd of the process, and the thread looked for in
        // /proc.
        state->pidfd = process;
        state->watched = std::make_shared<WatchedThread>();
        state->watched->pid = pid;
        state->watched->tid = tid;
    }
    // Checked again now that the thread is pinned: the pidfd names a thread of the peer that
    // runs, and no later thread that took over its id after it ended.
    if (!running(threadStat(pid, tid)) || !peerStillThere() ||
        pidfdEnded(static_cast<int>(state->pidfd->get()))) {
        return {};
    }
    if (state->watched) {
        ThreadWatcher::instance().add(state->watched);
    }
    ThreadWatch watch;
    watch.state = std::move(state);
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
        WatchedThread* watched;
        ~Sleeping() {
            if (watched != nullptr) {
                watched->sleeper = 0;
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
