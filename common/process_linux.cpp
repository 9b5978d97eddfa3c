// The Linux backend of child processes: fork and execvp, the child tied to its parent thread by
// PR_SET_PDEATHSIG, a pidfd to wait for it with a deadline and to pass signals to it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/child_linux.h"
#include "common/platform.h"
#include "common/process.h"
#include "common/text.h"

namespace latch::process {

using platform::Handle;
using platform::SystemError;

namespace {

[[noreturn]] void throwSystemError(const std::string& what, int code) {
    throw SystemError(what + ": " + platform::errorText(code), code);
}

// The stop requests passed on to the command.
constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

// The pidfd of the running command, for the signal handler; -1 when there is none. A pidfd
// names exactly one process, so a late signal can never reach a process that reused the pid.
std::atomic<int> relayTarget{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

void relayStopRequest(int signal, siginfo_t* info, void*) {
    // A signal from the terminal (si_code > 0) has reached the whole foreground process group,
    // the command included; only one sent to this process alone is passed on.
    if (info == nullptr || info->si_code > 0) {
        return;
    }
    const int saved = errno;
    const int target = relayTarget.load();
    if (target >= 0) {
        ::syscall(SYS_pidfd_send_signal, target, signal, nullptr, 0);
    }
    errno = saved;
}

// Blocks the stop signals for its lifetime, so that none is handled between fork and the
// moment the relay knows its target.
class BlockedStopSignals {
  public:
    BlockedStopSignals() {
        sigset_t stops;
        sigemptyset(&stops);
        for (const int signal : kStopSignals) {
            sigaddset(&stops, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &stops, &previous_);
    }
    ~BlockedStopSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    BlockedStopSignals(const BlockedStopSignals&) = delete;
    BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

    // The mask from before, for the command.
    const sigset_t& previous() const noexcept { return previous_; }

  private:
    sigset_t previous_;
};

// In the forked child: ties it to the parent thread, restores what the command should start
// with and executes it; on failure reports errno on `report` and ends. Only async-signal-safe
// calls from here on.
[[noreturn]] void becomeCommand(char** command, pid_t parent, const sigset_t& mask, int report) {
    int code = 0;
    // PDEATHSIG fires when the thread that forked ends, which is why a Child belongs to a
    // thread that lives for the whole run. If the parent ended before this line, the signal
    // will never come: getppid() then names another process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        code = errno;
    } else if (::getppid() != parent) {
        ::_exit(127);
    } else {
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset(&defaultAction.sa_mask);
        ::sigaction(SIGPIPE, &defaultAction, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        ::execvp(command[0], command);
        code = errno;
    }
    while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Reads the child's report of a failed exec: 0 when the exec succeeded (the close-on-exec end
// closed without a word), else the errno the child reported.
int readStartReport(int report) {
    int code = 0;
    for (;;) {
        const ssize_t count = ::read(report, &code, sizeof code);
        if (count >= 0) {
            return count == static_cast<ssize_t>(sizeof code) ? code : 0;
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

}  // namespace

struct Child::State {
    pid_t pid = -1;
    Handle pidfd;
    std::optional<int> status;
    // The stop signals' dispositions before the relay, to restore; nullopt where the signal
    // was ignored and stays so.
    std::array<std::optional<struct sigaction>, kStopSignals.size()> previousActions;

    void installRelay() {
        relayTarget.store(static_cast<int>(pidfd.get()));
        for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
            struct sigaction previous {};
            ::sigaction(kStopSignals[i], nullptr, &previous);
            if (previous.sa_handler == SIG_IGN) {
                continue;
            }
            struct sigaction relay {};
            relay.sa_sigaction = relayStopRequest;
            relay.sa_flags = SA_SIGINFO | SA_RESTART;
            sigemptyset(&relay.sa_mask);
            ::sigaction(kStopSignals[i], &relay, nullptr);
            previousActions[i] = previous;
        }
    }

    void removeRelay() {
        for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
            if (previousActions[i]) {
                ::sigaction(kStopSignals[i], &*previousActions[i], nullptr);
                previousActions[i].reset();
            }
        }
        relayTarget.store(-1);
    }

    // Collects the ended child's status; waits for the end when `block`.
    bool reap(bool block) {
        if (!status) {
            status = reapChild(pid, block);
        }
        return status.has_value();
    }
};

Child Child::start(int argc, char** argv, std::size_t first) {
    if (argv == nullptr || first >= static_cast<std::size_t>(argc)) {
        throw SystemError("cannot run a command: none was given", EINVAL);
    }
    char** command = argv + first;  // argv[argc] is the null pointer execvp needs
    const std::string failure = std::string("cannot run ") + command[0];

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwSystemError(failure, errno);
    }
    Handle reportRead(ends[0]);
    Handle reportWrite(ends[1]);

    BlockedStopSignals blocked;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throwSystemError(failure, errno);
    }
    if (pid == 0) {
        becomeCommand(command, parent, blocked.previous(), ends[1]);
    }
    reportWrite.reset();

    Child child;
    child.state_ = std::make_unique<State>();
    State& state = *child.state_;
    state.pid = pid;
    // The child is not reaped before we wait for it, so its pid names it until then.
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        const int code = errno;
        ::kill(pid, SIGKILL);
        state.reap(true);
        throwSystemError(failure, code);
    }
    state.pidfd = Handle(pidfd);
    state.installRelay();

    const int code = readStartReport(static_cast<int>(reportRead.get()));
    if (code != 0) {
        state.reap(true);
        throwSystemError(failure, code);
    }
    return child;
}

Child::Child() noexcept = default;
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child ended(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Child::~Child() {
    if (!state_) {
        return;
    }
    kill();
    state_->reap(true);
    state_->removeRelay();
}

std::optional<int> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (!state_) {
        return std::nullopt;
    }
    if (state_->status) {
        return state_->status;
    }
    if (!waitForEnd(static_cast<int>(state_->pidfd.get()), timeout)) {
        return std::nullopt;
    }
    state_->reap(true);
    return state_->status;
}

void Child::kill() {
    if (!state_ || state_->reap(false)) {
        return;
    }
    ::syscall(SYS_pidfd_send_signal, static_cast<int>(state_->pidfd.get()), SIGKILL, nullptr, 0);
}

void setEnvironment(std::u16string_view name, std::u16string_view value) {
    const std::string utf8Name = toUtf8(name);
    if (::setenv(utf8Name.c_str(), toUtf8(value).c_str(), 1) != 0) {
        throwSystemError("cannot set the environment variable " + utf8Name, errno);
    }
}

bool stderrIsTerminal() noexcept {
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace latch::process
