// The Linux backend of the layer's ground floor: errno and its texts, file descriptors,
// pthreads, the start-up calls and eventfds as events.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "platform/linux.h"
#include "platform/system.h"

namespace latch::platform {

// ---- Errors -----------------------------------------------------------------------------------

int lastErrorCode() noexcept {
    return errno;
}

std::string errorText(int code) {
    return std::system_category().message(code);
}

void throwSystemError(const std::string& what, int code) {
    throw SystemError(what + ": " + errorText(code), code);
}

bool outOfResources(int code) {
    return code == EMFILE || code == ENFILE || code == ENOMEM;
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

// ---- Start-up calls ----------------------------------------------------------------------------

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

}  // namespace latch::platform
