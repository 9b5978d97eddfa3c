// The Linux backend of child processes. The program forks a supervisor that is a child
// subreaper; the supervisor forks and execs the command, tied to it by PR_SET_PDEATHSIG, and
// collects every process the command leaves behind. The supervisor waits in one poll on the
// connection, a signalfd (child ends and stop requests) and a pipe whose other end only the
// front holds, so the front's end, however it comes, reads as that pipe's hang-up.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/child_linux.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "client/supervisor.h"
#include "common/text.h"

namespace latch::process {

using platform::Handle;
using platform::SystemError;

namespace {

// The stop requests passed on, from the front to the supervisor and from there to the command.
constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

bool isStopSignal(int signal) {
    for (const int stop : kStopSignals) {
        if (stop == signal) {
            return true;
        }
    }
    return false;
}

// In the supervisor: the read end of the pipe whose write end only the front holds; -1 in a
// program that has no front.
int frontWatch = -1;

sigset_t signalSet(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) {
        sigaddset(&set, signal);
    }
    return set;
}

const sigset_t& stopSignals() {
    static const sigset_t set = signalSet({SIGINT, SIGTERM, SIGHUP});
    return set;
}

// Blocks `signals` for its lifetime (or until restore()), so that none is handled between a
// fork and the moment the handlers know their target.
class BlockedSignals {
  public:
    explicit BlockedSignals(const sigset_t& signals) {
        ::pthread_sigmask(SIG_BLOCK, &signals, &previousMask);
    }
    ~BlockedSignals() { restore(); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

    void restore() {
        if (!restored) {
            ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
            restored = true;
        }
    }
    const sigset_t& previous() const noexcept { return previousMask; }

  private:
    sigset_t previousMask;
    bool restored = false;
};

void setDefaultAction(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

// The whole content of a small /proc file; empty when it cannot be read (the process has gone).
std::string readProcFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string content;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count > 0) {
            content.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return content;
}

// The parent of process `pid` as /proc tells it; nullopt when it has gone.
std::optional<pid_t> parentOf(pid_t pid) {
    const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    // "PID (COMM) STATE PPID ...": COMM may hold anything, ')' included, so read after the last.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) {
        return std::nullopt;
    }
    return parent;
}

// The pids a text lists, separated by spaces.
std::vector<pid_t> pidsIn(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream in(text);
    for (pid_t pid = 0; in >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

// The children of process `pid`, from the children lists of each of its threads; nullopt when
// the kernel keeps no such lists (built without CONFIG_PROC_CHILDREN).
std::optional<std::vector<pid_t>> childrenOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr) {
        return std::vector<pid_t>();  // it has gone
    }
    std::vector<pid_t> children;
    bool listed = false;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string path = tasks + "/" + entry->d_name + "/children";
        if (::access(path.c_str(), R_OK) != 0) {
            continue;
        }
        listed = true;
        for (const pid_t child : pidsIn(readProcFile(path))) {
            children.push_back(child);
        }
    }
    ::closedir(folder);
    if (!listed && pid == ::getpid()) {
        return std::nullopt;
    }
    return children;
}

// Every process whose chain of parents leads to this one, as /proc shows them now, each parent
// before its children: through the children lists where the kernel keeps them (a look at the
// descendants only), else through the parent of every process.
std::vector<pid_t> descendants() {
    std::vector<pid_t> order;
    std::unordered_set<pid_t> found;
    const auto add = [&](const std::vector<pid_t>& children) {
        for (const pid_t child : children) {
            if (found.insert(child).second) {
                order.push_back(child);
            }
        }
    };
    if (const std::optional<std::vector<pid_t>> own = childrenOf(::getpid())) {
        add(*own);
        for (std::size_t at = 0; at < order.size(); ++at) {
            add(childrenOf(order[at]).value_or(std::vector<pid_t>()));
        }
        return order;
    }
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') {
                continue;
            }
            if (const std::optional<pid_t> parent = parentOf(static_cast<pid_t>(pid))) {
                children[*parent].push_back(static_cast<pid_t>(pid));
            }
        }
        ::closedir(proc);
    }
    add(children[::getpid()]);
    for (std::size_t at = 0; at < order.size(); ++at) {
        add(children[order[at]]);
    }
    return order;
}

// Sends `signal` to every descendant of this process, parents first: a shell killed after its
// step would see the step die and could go on to its next one, or exit 0, in between. A direct
// child stays a zombie until this process reaps it, so its pid is safe to use; a deeper one is
// pinned by a pidfd and then checked to be still a descendant, so a pid reused meanwhile is
// never signalled.
void signalDescendants(int signal) {
    const std::vector<pid_t> order = descendants();
    const std::unordered_set<pid_t> found(order.begin(), order.end());
    const pid_t self = ::getpid();
    for (const pid_t pid : order) {
        if (parentOf(pid) == self) {
            ::kill(pid, signal);
            continue;
        }
        const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
        if (pidfd < 0) {
            continue;  // it has gone
        }
        const Handle pinned(pidfd);
        const std::optional<pid_t> parent = parentOf(pid);
        if (parent && (*parent == self || found.contains(*parent))) {
            ::syscall(SYS_pidfd_send_signal, static_cast<int>(pinned.get()), signal, nullptr, 0);
        }
    }
}

[[noreturn]] void throwStartError(const std::string& what, int code) {
    throw StartError(what + ": " + platform::errorText(code), code, code == ENOENT);
}

// In the forked child: ties it to its parent, restores what the command should start with and
// executes it; on failure reports errno on `report` and ends. Only async-signal-safe calls from
// here on.
[[noreturn]] void execInChild(char** command, pid_t parent, const sigset_t& mask, int report) {
    int code = 0;
    // If the parent ended before this line, the signal will never come: getppid() then names
    // another process.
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

Supervised runSupervised(const std::function<int()>& supervisor) {
    // Inherited as ignored, SIGCHLD would make the kernel reap children by itself, and neither
    // the front nor the supervisor could learn how theirs ended.
    setDefaultAction(SIGCHLD);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw SystemError("cannot start: " + platform::errorText(errno), errno);
    }
    Handle watchRead(ends[0]);
    Handle watchWrite(ends[1]);

    BlockedSignals blocked(stopSignals());
    const pid_t front = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw SystemError("cannot start: " + platform::errorText(errno), errno);
    }
    if (pid == 0) {
        watchWrite.reset();
        // Until it starts a command, the supervisor has nothing to clean up and simply ends with
        // the front; Child::start hands that over to the pipe.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != front) {
            ::_exit(1);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        frontWatch = static_cast<int>(watchRead.release());
        blocked.restore();
        const int status = supervisor();
        std::_Exit(status);
    }
    watchRead.reset();

    // The supervisor is not reaped before we wait for it, so its pid names it until then.
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    const Handle supervisorHandle(pidfd >= 0 ? pidfd : Handle::kInvalid);
    // The stop signals stay blocked and are read here while the supervisor runs, no handler
    // involved: one sent to this process alone (si_code <= 0) goes on to the supervisor; one from
    // the terminal has reached the whole foreground job, the supervisor included. A signal
    // ignored since the program started is discarded by the kernel, and stays ignored.
    const Handle stops(::signalfd(-1, &stopSignals(), SFD_CLOEXEC | SFD_NONBLOCK));
    const auto passOn = [&] {
        signalfd_siginfo info{};
        while (stops.valid() && ::read(static_cast<int>(stops.get()), &info, sizeof info) ==
                                    static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_code <= 0 && supervisorHandle.valid()) {
                ::syscall(SYS_pidfd_send_signal, static_cast<int>(supervisorHandle.get()),
                          static_cast<int>(info.ssi_signo), nullptr, 0);
            }
        }
    };
    while (supervisorHandle.valid()) {
        std::array<pollfd, 2> ready{{
            {static_cast<int>(supervisorHandle.get()), POLLIN, 0},
            {static_cast<int>(stops.get()), POLLIN, 0},
        }};
        if (::poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        passOn();
        if (ready[0].revents != 0) {
            break;
        }
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    passOn();
    blocked.restore();
    if (WIFEXITED(raw)) {
        return Supervised{WEXITSTATUS(raw), std::nullopt};
    }
    const int signal = WTERMSIG(raw);
    if (isStopSignal(signal)) {
        // As a shell expects of a program a stop request ended: the same end.
        setDefaultAction(signal);
        const sigset_t one = signalSet({signal});
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(signal);
    }
    return Supervised{128 + signal, signal};
}

struct Child::State {
    using Clock = std::chrono::steady_clock;

    pid_t pid = -1;
    std::optional<int> status;
    bool allEnded = false;  // no child of this process is left
    bool leftRunning = false;  // what the command left running is no longer ours to end
    // The stop request last passed on to the command while it ran, for what it leaves running.
    std::optional<int> passedOn;
    // When what still runs is ended, once a request to end has come.
    std::optional<Clock::time_point> overdueAt;
    // Child ends and stop requests, blocked while the Child lives and read from here.
    Handle signals;
    sigset_t previousMask;

    // Reaps every child that has ended, noting the command's status; true once none is left.
    bool reap() {
        for (;;) {
            int raw = 0;
            const pid_t ended = ::waitpid(-1, &raw, WNOHANG);
            if (ended > 0) {
                if (ended == pid) {
                    status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
                }
                continue;
            }
            if (ended < 0 && errno == EINTR) {
                continue;
            }
            allEnded = ended < 0 && errno == ECHILD;
            return allEnded;
        }
    }

    // Reads what the signalfd holds: stop requests sent with kill (si_code <= 0) go on to the
    // command, or once it has ended to every process it left; the terminal's already reached
    // them all. Child ends are left to reap().
    void takeSignals(bool relay) {
        signalfd_siginfo info{};
        while (::read(static_cast<int>(signals.get()), &info, sizeof info) ==
               static_cast<ssize_t>(sizeof info)) {
            const int signal = static_cast<int>(info.ssi_signo);
            if (!relay || !isStopSignal(signal) || info.ssi_code > 0) {
                continue;
            }
            if (!status) {
                ::kill(pid, signal);  // not reaped yet, so the pid is still the command's
                passedOn = signal;
            } else {
                signalDescendants(signal);
            }
            if (signal != SIGINT && !overdueAt) {
                overdueAt = Clock::now() + kStopGrace;
            }
        }
    }
};

namespace {

std::unique_ptr<Child::State> startCommand(char** command, const std::string& failure);

}  // namespace

Child Child::start(int argc, char** argv, std::size_t first) {
    if (argv == nullptr || first >= static_cast<std::size_t>(argc)) {
        throw StartError("cannot run a command: none was given", EINVAL, false);
    }
    // argv[argc] is the null pointer execvp needs.
    Child child;
    child.state = startCommand(argv + first, std::string("cannot run ") + argv[first]);
    return child;
}

Child Child::startShell(std::u16string_view script) {
    static char shell[] = "/bin/sh";
    static char option[] = "-c";
    std::string text = toUtf8(script);
    std::array<char*, 4> command{shell, option, text.data(), nullptr};
    Child child;
    child.state = startCommand(command.data(), std::string("cannot run ") + shell);
    return child;
}

namespace {

std::unique_ptr<Child::State> startCommand(char** command, const std::string& failure) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwStartError(failure, errno);
    }
    Handle reportRead(ends[0]);
    Handle reportWrite(ends[1]);

    auto state = std::make_unique<Child::State>();
    sigset_t watched = stopSignals();
    sigaddset(&watched, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &watched, &state->previousMask);
    state->signals = Handle(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!state->signals.valid()) {
        const int code = errno;
        ::pthread_sigmask(SIG_SETMASK, &state->previousMask, nullptr);
        throwStartError(failure, code);
    }
    // From here on the front's end is seen on the pipe, so it may no longer simply end this
    // process: the command and what it starts must be ended first. The front's end before this
    // line has already ended this process.
    ::prctl(PR_SET_PDEATHSIG, 0);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int code = errno;
        ::pthread_sigmask(SIG_SETMASK, &state->previousMask, nullptr);
        throwStartError(failure, code);
    }
    if (pid == 0) {
        execInChild(command, parent, state->previousMask, ends[1]);
    }
    reportWrite.reset();
    state->pid = pid;

    const int code = readStartReport(static_cast<int>(reportRead.get()));
    if (code != 0) {
        // It ends by itself after its report, and has started nothing.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        state->takeSignals(false);
        state->signals.reset();
        ::pthread_sigmask(SIG_SETMASK, &state->previousMask, nullptr);
        throwStartError(failure, code);
    }
    return state;
}

}  // namespace

Child::Child() noexcept = default;
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child ended(std::move(*this));
        state = std::move(other.state);
    }
    return *this;
}

Child::~Child() {
    if (!state) {
        return;
    }
    end();
    state->takeSignals(false);
    state->signals.reset();
    ::pthread_sigmask(SIG_SETMASK, &state->previousMask, nullptr);
}

Child::Watch Child::watch(platform::PipeConnection& connection, Until until) {
    State& command = *state;
    for (;;) {
        const bool wasRunning = !command.status;
        if (command.reap() && command.status) {
            return Watch::Ended;
        }
        if (wasRunning && command.status && command.passedOn) {
            // A shell that died of the request leaves its step running, which gets it too.
            signalDescendants(*command.passedOn);
        }
        if (command.status && until == Until::CommandEnded) {
            return Watch::Ended;
        }
        int timeout = -1;
        if (command.overdueAt) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*command.overdueAt -
                                                                           State::Clock::now());
            if (left.count() <= 0) {
                end();
                return Watch::StopOverdue;
            }
            timeout = static_cast<int>(left.count());
        }
        std::array<pollfd, 3> ready{{
            {static_cast<int>(connection.handle().get()), POLLIN | POLLRDHUP, 0},
            {static_cast<int>(command.signals.get()), POLLIN, 0},
            {frontWatch, POLLIN, 0},
        }};
        if (::poll(ready.data(), ready.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Watch::ConnectionEnded;  // cannot watch it: as good as lost
        }
        if (ready[2].revents != 0) {
            return Watch::FrontEnded;
        }
        if ((ready[0].revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) {
            return Watch::ConnectionEnded;
        }
        if ((ready[0].revents & POLLIN) != 0) {
            std::array<std::byte, 1024> dropped;
            bool timedOut = false;
            if (!connection.read(dropped, std::chrono::milliseconds(0), &timedOut) && !timedOut) {
                return Watch::ConnectionEnded;
            }
        }
        if (ready[1].revents != 0) {
            command.takeSignals(true);
        }
    }
}

std::optional<int> Child::status() const noexcept {
    return state ? state->status : std::nullopt;
}

void Child::leaveRunning() {
    if (state) {
        state->leftRunning = true;
    }
}

void Child::end() {
    if (!state || state->leftRunning) {
        return;
    }
    State& command = *state;
    // Kill everything there is, collect what has ended, and look again: a process forked just
    // before its parent died is reparented here and found by the next look.
    while (!command.allEnded) {
        signalDescendants(SIGKILL);
        if (command.reap()) {
            break;
        }
        pollfd childEnd{static_cast<int>(command.signals.get()), POLLIN, 0};
        ::poll(&childEnd, 1, 20);
        command.takeSignals(false);
    }
}

bool canBecomeCommand() noexcept {
    return true;
}

namespace {

// Execs `command` in place of this program with `connection` inherited; returns only by
// throwing, with everything as it was.
[[noreturn]] void execKeeping(platform::PipeConnection& connection, char** command,
                              const std::string& failure) {
    // The server knows this client by the thread that sent Open; an exec keeps the main thread
    // alone, under the process id.
    if (::syscall(SYS_gettid) != ::getpid()) {
        throw SystemError(failure + ": only the main thread may become the command", EINVAL);
    }
    const int fd = static_cast<int>(connection.handle().get());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
        throwStartError(failure, errno);
    }
    // An ignored signal stays ignored across an exec; the command starts as any program would.
    struct sigaction previous {};
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(SIGPIPE, &defaultAction, &previous);
    ::execvp(command[0], command);
    const int code = errno;
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::fcntl(fd, F_SETFD, flags);
    throwStartError(failure, code);
}

}  // namespace

void becomeCommand(platform::PipeConnection& connection, int argc, char** argv,
                   std::size_t first) {
    if (argv == nullptr || first >= static_cast<std::size_t>(argc)) {
        throw StartError("cannot run a command: none was given", EINVAL, false);
    }
    execKeeping(connection, argv + first, std::string("cannot run ") + argv[first]);
}

void becomeShell(platform::PipeConnection& connection, std::u16string_view script) {
    static char shell[] = "/bin/sh";
    static char option[] = "-c";
    std::string text = toUtf8(script);
    std::array<char*, 4> command{shell, option, text.data(), nullptr};
    execKeeping(connection, command.data(), std::string("cannot run ") + shell);
}

void setEnvironment(std::u16string_view name, std::u16string_view value) {
    const std::string utf8Name = toUtf8(name);
    if (::setenv(utf8Name.c_str(), toUtf8(value).c_str(), 1) != 0) {
        throw SystemError(
            "cannot set the environment variable " + utf8Name + ": " + platform::errorText(errno),
            errno);
    }
}

void unsetEnvironment(std::u16string_view name) {
    const std::string utf8Name = toUtf8(name);
    if (::unsetenv(utf8Name.c_str()) != 0) {
        throw SystemError("cannot remove the environment variable " + utf8Name + ": " +
                              platform::errorText(errno),
                          errno);
    }
}

bool stderrIsTerminal() noexcept {
    return ::isatty(STDERR_FILENO) == 1;
}

bool argumentIsText(int argc, char** argv, std::size_t index) {
    if (argv == nullptr || index >= static_cast<std::size_t>(argc)) {
        return false;
    }
    return isValidUtf8(argv[index]);
}

}  // namespace latch::process
