// The Linux backend of the platform layer.
//
// Pipes are SOCK_SEQPACKET Unix sockets in the abstract namespace, events are eventfds, thread
// handles are pidfds, and ThreadMutex is a small FIFO mutex of our own with a thread-exit hook
// that passes a dead holder's mutexes on.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "common/text.h"

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL  // the kernel's value (Linux 6.9); older headers lack the name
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
        ::close(static_cast<int>(native_));
        errno = saved;
        native_ = kInvalid;
    }
}

// ---- ThreadMutex --------------------------------------------------------------------------------
//
// One std::mutex guards the state; each waiter sleeps on a condition variable of its own, so a
// release wakes exactly the thread it hands the mutex to. Ownership passes directly from the
// releaser to the first waiter: the mutex is never free while someone waits, so nobody can
// overtake the queue.

struct ThreadMutex::State {
    struct Waiter {
        std::condition_variable wake;
        bool granted = false;
        bool abandoned = false;
    };

    std::mutex guard;
    bool held = false;
    std::thread::id owner;
    std::size_t count = 0;
    // Set when a holder thread ended with nobody waiting; the next acquirer is told so.
    bool abandoned = false;
    std::deque<Waiter*> waiters;

    // Passes the mutex to the first waiter, or leaves it free. Called with `guard` held, when
    // the holder gives up its last hold.
    void handOver(bool holderEnded) {
        count = 0;
        if (waiters.empty()) {
            held = false;
            owner = {};
            abandoned = holderEnded;
            return;
        }
        Waiter* next = waiters.front();
        waiters.pop_front();
        // The waiter's thread id is not known here; it claims `owner` itself once woken, and
        // until then `owner` names nobody who could release.
        owner = {};
        count = 1;
        next->granted = true;
        next->abandoned = holderEnded;
        next->wake.notify_one();
    }
};

namespace {

// The mutexes the calling thread holds. Its destructor runs when the thread ends, and hands
// each of them on as abandoned. It keeps the states alive, so a mutex destroyed by another
// thread meanwhile leaves nothing dangling.
class HeldMutexes {
  public:
    ~HeldMutexes() {
        for (auto& state : held_) {
            std::lock_guard lock(state->guard);
            if (state->held && state->owner == std::this_thread::get_id()) {
                state->handOver(true);
            }
        }
    }

    void add(std::shared_ptr<ThreadMutex::State> state) { held_.push_back(std::move(state)); }

    void remove(const ThreadMutex::State* state) {
        auto found = std::find_if(held_.begin(), held_.end(),
                                  [state](const auto& held) { return held.get() == state; });
        if (found != held_.end()) {
            std::swap(*found, held_.back());
            held_.pop_back();
        }
    }

  private:
    std::vector<std::shared_ptr<ThreadMutex::State>> held_;
};

HeldMutexes& heldByThisThread() {
    thread_local HeldMutexes held;
    return held;
}

// Gives up every hold of the calling thread; false when it holds nothing.
bool releaseAll(const std::shared_ptr<ThreadMutex::State>& state) {
    std::lock_guard lock(state->guard);
    if (!state->held || state->owner != std::this_thread::get_id()) {
        return false;
    }
    heldByThisThread().remove(state.get());
    state->handOver(false);
    return true;
}

}  // namespace

ThreadMutex::ThreadMutex() : state_(std::make_shared<State>()) {}

ThreadMutex::ThreadMutex(ThreadMutex&& other) noexcept : state_(std::move(other.state_)) {}

ThreadMutex& ThreadMutex::operator=(ThreadMutex&& other) noexcept {
    if (this != &other) {
        if (state_) {
            releaseAll(state_);
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

ThreadMutex::~ThreadMutex() {
    if (state_) {
        releaseAll(state_);
    }
}

ThreadMutex::Acquired ThreadMutex::acquire() {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(state_->guard);
    if (state_->held && state_->owner == self) {
        ++state_->count;
        return Acquired::Normally;
    }
    bool abandoned = false;
    if (!state_->held) {
        state_->held = true;
        state_->count = 1;
        abandoned = state_->abandoned;
        state_->abandoned = false;
    } else {
        State::Waiter waiter;
        state_->waiters.push_back(&waiter);
        waiter.wake.wait(lock, [&waiter] { return waiter.granted; });
        abandoned = waiter.abandoned;
    }
    state_->owner = self;
    heldByThisThread().add(state_);
    return abandoned ? Acquired::Abandoned : Acquired::Normally;
}

bool ThreadMutex::release() {
    std::lock_guard lock(state_->guard);
    if (!state_->held || state_->owner != std::this_thread::get_id()) {
        return false;
    }
    if (--state_->count == 0) {
        heldByThisThread().remove(state_.get());
        state_->handOver(false);
    }
    return true;
}

bool ThreadMutex::heldByCurrentThread() const {
    std::lock_guard lock(state_->guard);
    return state_->held && state_->owner == std::this_thread::get_id();
}

std::size_t ThreadMutex::waiterCount() const {
    std::lock_guard lock(state_->guard);
    return state_->waiters.size();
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

void spinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

void ignoreBrokenPipeSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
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

bool threadBelongsToProcess(ThreadId thread, ProcessId process) {
    const std::string path = "/proc/" + std::to_string(process) + "/task/" + std::to_string(thread);
    return ::access(path.c_str(), F_OK) == 0;
}

// ---- Events, thread handles and waits
// ------------------------------------------------------------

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
    while (::write(static_cast<int>(handle_.get()), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

ThreadHandle ThreadHandle::open(ThreadId id) {
    if (id == 0) {
        return {};
    }
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(id), PIDFD_THREAD);
    if (fd < 0 && errno == EINVAL) {
        // Kernels before 6.9 know no PIDFD_THREAD; without it only a process's main thread can
        // be opened.
        fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0);
    }
    const int code = lastErrorCode();
    if (fd < 0 && (code == EMFILE || code == ENFILE || code == ENOMEM)) {
        // Out of descriptors says nothing about the thread.
        throwSystemError("cannot open thread " + std::to_string(id), code);
    }
    return fd < 0 ? ThreadHandle() : ThreadHandle(Handle(fd));
}

bool ThreadHandle::ended() const {
    if (!valid()) {
        return true;
    }
    pollfd ready{static_cast<int>(handle_.get()), POLLIN, 0};
    int result;
    do {
        result = ::poll(&ready, 1, 0);
    } while (result < 0 && errno == EINTR);
    return result != 0;  // readable once the thread has ended; an error counts as ended too
}

namespace {

bool isEvent(int fd) {
    char link[64];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(path.c_str(), link, sizeof link);
    constexpr std::string_view kEventLink = "anon_inode:[eventfd]";
    return length >= 0 && std::string_view(link, static_cast<std::size_t>(length)) == kEventLink;
}

}  // namespace

int waitAny(std::initializer_list<const Handle*> handles) {
    std::vector<pollfd> fds;
    fds.reserve(handles.size());
    for (const Handle* handle : handles) {
        if (handle == nullptr || !handle->valid()) {
            return kWaitFailed;
        }
        fds.push_back({static_cast<int>(handle->get()), POLLIN, 0});
    }
    if (fds.empty()) {
        return kWaitFailed;
    }
    for (;;) {
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return kWaitFailed;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & POLLNVAL) {
                return kWaitFailed;
            }
            if (fds[i].revents != 0) {
                // An eventfd stays readable until read: reading it is what makes it auto-reset.
                // Only eventfds are read, so a socket or pidfd in the set keeps its data.
                if (isEvent(fds[i].fd)) {
                    std::uint64_t count;
                    [[maybe_unused]] ssize_t consumed = ::read(fds[i].fd, &count, sizeof count);
                }
                return static_cast<int>(i);
            }
        }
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

struct PipeListener::State {
    Handle socket;
    std::string path;  // UTF-8, for messages
};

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
    if (::listen(fd, SOMAXCONN) != 0) {
        throwSystemError(failure, lastErrorCode());
    }
    PipeListener listener;
    listener.state_ = std::make_unique<State>(State{std::move(socket), utf8});
    return listener;
}

PipeListener::PipeListener() noexcept = default;
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

PipeConnection PipeListener::accept() {
    if (!state_) {
        throw SystemError("cannot accept a connection: the listener serves no path", EBADF);
    }
    for (;;) {
        const int fd =
            ::accept4(static_cast<int>(state_->socket.get()), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return PipeConnection(Handle(fd));
        }
        const int code = lastErrorCode();
        if (code != EINTR) {
            throwSystemError("cannot accept a connection on " + state_->path, code);
        }
    }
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
    return PipeConnection(std::move(socket));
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
    const int fd = static_cast<int>(handle_.get());
    if (timeout) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + *timeout;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{fd, POLLIN, 0};
            const int result =
                ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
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
        // as 0 and cannot be told apart from it, so it counts as the end as well.
        if (received == 0 || errno != EINTR) {
            return std::nullopt;
        }
    }
}

bool PipeConnection::write(std::span<const std::byte> data) {
    if (!valid()) {
        return false;
    }
    for (;;) {
        // A SOCK_SEQPACKET send moves the whole message or nothing.
        const ssize_t sent =
            ::send(static_cast<int>(handle_.get()), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent) == data.size();
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void PipeConnection::flush() {
    // Nothing to do: a sent message is already queued at the peer's end, and the kernel keeps
    // it readable after this end closes, so closing never loses what was written.
}

void PipeConnection::disconnect() {
    if (valid()) {
        ::shutdown(static_cast<int>(handle_.get()), SHUT_RDWR);
    }
}

std::optional<Peer> PipeConnection::peer() const {
    if (!valid()) {
        return std::nullopt;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(handle_.get()), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &length) != 0 ||
        credentials.pid <= 0) {
        return std::nullopt;
    }
    Peer peer;
    peer.processId = static_cast<ProcessId>(credentials.pid);
    peer.trusted = credentials.uid == ::geteuid() || credentials.uid == 0;
    return peer;
}

}  // namespace latch::platform
