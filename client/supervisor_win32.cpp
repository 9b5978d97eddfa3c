// The Win32 backend of child processes: CreateProcessW with a command line quoted so that the
// command's run-time splits it back into the same arguments, the process placed in a job object
// that holds everything it starts and kills all of it when the job's last handle closes, and a
// console handler that leaves Ctrl+C to the command. The watch keeps an overlapped read on the
// connection and waits for it, the command's process and the front process together.
//
// The supervisor is a second run of this program, told by an environment variable which
// inherited handle is the front's process; until the command starts, a thread ends the
// supervisor as soon as the front has ended.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_win32.h"
#include "platform/console.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "client/supervisor.h"
#include "common/text.h"
#include "platform/win32.h"

namespace latch::process {

using platform::Handle;
using platform::lastErrorCode;
using platform::SystemError;
using win32::adopt;
using win32::native;
using win32::throwSystemError;
using win32::wide;

namespace {

// Set (a manual-reset event) when Ctrl+Break has come while a command runs: a request to end,
// which the watch gives kStopGrace.
std::atomic<HANDLE> stopRequested{nullptr};

// Ctrl+C and Ctrl+Break reach the command as well, which decides what they mean; this program
// then waits for it rather than ending. A closing console or a logoff still ends both.
BOOL WINAPI leaveStopToCommand(DWORD event) {
    if (event == CTRL_BREAK_EVENT) {
        if (const HANDLE stop = stopRequested.load()) {
            ::SetEvent(stop);
        }
    }
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// Names, in a supervisor's environment, the inherited handle of its front process.
constexpr wchar_t kFrontVariable[] = L"LATCH_RUN_FRONT";

// In the supervisor: the front's process handle (invalid in a front), and whether a command
// has been started, after which the watch, not the early watcher, answers the front's end.
struct Front {
    Handle process;
    std::mutex startGuard;
    bool commandStarted = false;
};

Front& front() {
    static Front instance;
    return instance;
}

// Until a command starts, a front that ends takes the supervisor with it: it holds nothing yet
// but its place in the lock's queue.
void watchFrontUntilCommandStarts() {
    std::thread([] {
        Front& self = front();
        if (::WaitForSingleObject(native(self.process), INFINITE) != WAIT_OBJECT_0) {
            return;
        }
        const std::lock_guard guard(self.startGuard);
        if (!self.commandStarted) {
            ::TerminateProcess(::GetCurrentProcess(), 1);
        }
    }).detach();
}

// The front ignores Ctrl+C and Ctrl+Break, which the console sends the supervisor and the
// command as well: it waits for the supervisor's end and gives its status.
BOOL WINAPI frontIgnoresStop(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

[[noreturn]] void throwStartError(const std::string& what, int code) {
    const bool notFound =
        code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME;
    throw StartError(what + ": " + platform::errorText(code), code, notFound);
}

// How often the job is looked at once the command has ended and processes it started remain:
// the job's count of processes cannot be waited for beside the connection.
constexpr DWORD kLeftoverCheckMs = 50;
// How long end() waits for the processes of a terminated job to be gone.
constexpr int kEndChecks = 600;
// The front's status when the supervisor's own cannot be read.
constexpr int kSupervisorLost = 3;

}  // namespace

struct Child::State {
    using Clock = std::chrono::steady_clock;

    Handle job;
    Handle process;
    Handle stop;  // what stopRequested names while this Child lives
    std::optional<int> status;
    bool handlerInstalled = false;
    bool allEnded = false;
    // When what still runs is ended, once Ctrl+Break has come.
    std::optional<Clock::time_point> overdueAt;

    ~State() {
        if (handlerInstalled) {
            ::SetConsoleCtrlHandler(leaveStopToCommand, FALSE);
        }
        stopRequested.store(nullptr);
    }

    // True when no process of the job runs any more (also when the job cannot be asked).
    bool jobEmpty() const {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!::QueryInformationJobObject(native(job), JobObjectBasicAccountingInformation,
                                         &accounting, sizeof accounting, nullptr)) {
            return true;
        }
        return accounting.ActiveProcesses == 0;
    }

    void noteExit() {
        if (!status) {
            status = waitForExit(native(process), std::chrono::milliseconds(0));
        }
    }
};

namespace {

// Starts `line` (with `program` as the application, or found from the line when empty) in a
// new job object.
std::unique_ptr<Child::State> startInJob(const std::wstring& program, std::wstring line,
                                         const std::string& failure) {
    auto owned = std::make_unique<Child::State>();
    Child::State& state = *owned;

    state.job = adopt(::CreateJobObjectW(nullptr, nullptr));
    if (!state.job.valid()) {
        throwStartError(failure + ": cannot create its job object", lastErrorCode());
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(native(state.job), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        throwStartError(failure + ": cannot set up its job object", lastErrorCode());
    }

    state.stop = adopt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    stopRequested.store(state.stop.valid() ? native(state.stop) : nullptr);
    // The handler is in place before the command can see a Ctrl+C; it is not inherited.
    state.handlerInstalled = ::SetConsoleCtrlHandler(leaveStopToCommand, TRUE) != FALSE;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    // From here on the watch answers the front's end: the command must be ended first.
    const std::lock_guard guard(front().startGuard);
    front().commandStarted = true;
    PROCESS_INFORMATION created{};
    // Suspended until it is in the job, so not even its first instruction runs outside it.
    // Handles are inherited for the standard streams; this program's own handles (the pipe
    // to the server, the job) are not inheritable.
    // The environment is this program's, where setEnvironment has put the lock's names.
    if (!::CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr,
                          nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &created)) {
        throwStartError(failure, lastErrorCode());
    }
    state.process = adopt(created.hProcess);
    const Handle thread = adopt(created.hThread);
    if (!::AssignProcessToJobObject(native(state.job), native(state.process))) {
        const int code = lastErrorCode();
        ::TerminateProcess(native(state.process), 127);
        ::WaitForSingleObject(native(state.process), INFINITE);
        throwStartError(failure + ": cannot place it in its job object", code);
    }
    ::ResumeThread(native(thread));
    return owned;
}

}  // namespace

Supervised runSupervised(const std::function<int()>& supervisor) {
    std::array<wchar_t, 32> value{};
    if (::GetEnvironmentVariableW(kFrontVariable, value.data(), static_cast<DWORD>(value.size())) >
        0) {
        // The supervisor. Its commands must not take themselves for supervisors.
        ::SetEnvironmentVariableW(kFrontVariable, nullptr);
        front().process =
            Handle(static_cast<Handle::Native>(std::wcstoll(value.data(), nullptr, 10)));
        // Its commands inherit what is inheritable; the front's handle is none of theirs.
        ::SetHandleInformation(native(front().process), HANDLE_FLAG_INHERIT, 0);
        watchFrontUntilCommandStarts();
        return Supervised{supervisor(), std::nullopt};
    }

    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(),
                           &self, SYNCHRONIZE, TRUE, 0)) {
        throwSystemError("cannot start: cannot pass its own handle on", lastErrorCode());
    }
    const Handle inherited = adopt(self);
    std::array<wchar_t, 32768> program{};
    const DWORD length =
        ::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (length == 0 || length >= program.size()) {
        throwSystemError("cannot start: its own path is unknown", lastErrorCode());
    }
    ::SetEnvironmentVariableW(kFrontVariable,
                              std::to_wstring(reinterpret_cast<std::uintptr_t>(self)).c_str());
    std::wstring line = ::GetCommandLineW();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION created{};
    const BOOL started = ::CreateProcessW(program.data(), line.data(), nullptr, nullptr, TRUE, 0,
                                          nullptr, nullptr, &startup, &created);
    const int code = lastErrorCode();
    ::SetEnvironmentVariableW(kFrontVariable, nullptr);
    if (!started) {
        throwSystemError("cannot start its supervisor", code);
    }
    const Handle supervisorProcess = adopt(created.hProcess);
    adopt(created.hThread);
    ::SetConsoleCtrlHandler(frontIgnoresStop, TRUE);
    const std::optional<int> status = waitForExit(native(supervisorProcess), std::nullopt);
    ::SetConsoleCtrlHandler(frontIgnoresStop, FALSE);
    return Supervised{status.value_or(kSupervisorLost), std::nullopt};
}

Child Child::start(int argc, char** argv, std::size_t first) {
    // The same words console::arguments gives, so `first` counts as the caller counted; the
    // wide command line keeps every character that argv's code page would lose.
    const std::vector<std::u16string> words = console::arguments(argc, argv);
    if (first >= words.size()) {
        throw StartError("cannot run a command: none was given", ERROR_INVALID_PARAMETER, false);
    }
    Child child;
    child.state = startInJob(std::wstring(), commandLine(std::span(words).subspan(first)),
                              "cannot run " + toUtf8(words[first]));
    return child;
}

Child Child::startShell(std::u16string_view script) {
    // The system's own cmd.exe, not one found through the environment.
    std::array<wchar_t, MAX_PATH> folder{};
    const UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0 || length >= folder.size()) {
        throwStartError("cannot run cmd.exe: the system folder is unknown", lastErrorCode());
    }
    const std::wstring program = std::wstring(folder.data(), length) + L"\\cmd.exe";
    // /s: cmd takes what stands between the outer quotes exactly as written.
    std::wstring line = L"cmd.exe /d /s /c \"" + wide(script) + L"\"";
    Child child;
    child.state = startInJob(program, std::move(line), "cannot run cmd.exe");
    return child;
}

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
    end();
}

Child::Watch Child::watch(platform::PipeConnection& connection, Until until) {
    State& command = *state;
    const HANDLE pipe = native(connection.handle());
    const Handle event = adopt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) {
        return Watch::ConnectionEnded;  // cannot watch it: as good as lost
    }
    std::array<std::byte, 1024> dropped;
    OVERLAPPED overlapped{};
    // Starts the next read; false when the connection has ended. A message that comes is dropped.
    const auto startRead = [&] {
        for (;;) {
            ::ResetEvent(native(event));
            overlapped = OVERLAPPED{};
            overlapped.hEvent = native(event);
            if (::ReadFile(pipe, dropped.data(), static_cast<DWORD>(dropped.size()), nullptr,
                           &overlapped)) {
                continue;
            }
            const DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                return true;
            }
            if (error != ERROR_MORE_DATA) {
                return false;
            }
        }
    };
    if (!startRead()) {
        return Watch::ConnectionEnded;
    }
    for (;;) {
        if (command.status && (until == Until::CommandEnded || command.jobEmpty())) {
            DWORD moved = 0;
            ::CancelIoEx(pipe, &overlapped);
            ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
            command.allEnded = until == Until::AllEnded;
            return Watch::Ended;
        }
        DWORD timeout = command.status ? kLeftoverCheckMs : INFINITE;
        if (command.overdueAt) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*command.overdueAt -
                                                                           State::Clock::now());
            if (left.count() <= 0) {
                DWORD moved = 0;
                ::CancelIoEx(pipe, &overlapped);
                ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
                end();
                return Watch::StopOverdue;
            }
            timeout = std::min(timeout, static_cast<DWORD>(left.count()));
        }
        // The front's end is looked for first, where there is a front.
        std::array<HANDLE, 4> handles{};
        DWORD count = 0;
        const bool hasFront = front().process.valid();
        if (hasFront) {
            handles[count++] = native(front().process);
        }
        const DWORD connectionIndex = count;
        handles[count++] = native(event);
        const DWORD commandIndex = count;
        if (!command.status) {
            handles[count++] = native(command.process);
        }
        const DWORD stopIndex = count;
        const bool watchStop = !command.overdueAt && command.stop.valid();
        if (watchStop) {
            handles[count++] = native(command.stop);
        }
        const DWORD woken = ::WaitForMultipleObjects(count, handles.data(), FALSE, timeout);
        if (watchStop && woken == WAIT_OBJECT_0 + stopIndex) {
            // The console has brought Ctrl+Break to every process of the command too.
            command.overdueAt = State::Clock::now() + kStopGrace;
            continue;
        }
        if (hasFront && woken == WAIT_OBJECT_0) {
            DWORD moved = 0;
            ::CancelIoEx(pipe, &overlapped);
            ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
            return Watch::FrontEnded;
        }
        if (woken == WAIT_OBJECT_0 + connectionIndex) {
            DWORD moved = 0;
            if (!::GetOverlappedResult(pipe, &overlapped, &moved, FALSE) &&
                ::GetLastError() != ERROR_MORE_DATA) {
                return Watch::ConnectionEnded;
            }
            if (!startRead()) {
                return Watch::ConnectionEnded;
            }
        } else if (!command.status && woken == WAIT_OBJECT_0 + commandIndex) {
            command.noteExit();
            if (!command.status) {
                command.status = 1;  // ended, but its code cannot be read
            }
        } else if (woken != WAIT_TIMEOUT) {
            DWORD moved = 0;
            ::CancelIoEx(pipe, &overlapped);
            ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
            return Watch::ConnectionEnded;
        }
    }
}

std::optional<int> Child::status() const noexcept {
    return state ? state->status : std::nullopt;
}

void Child::leaveRunning() {
    if (!state || !state->job.valid()) {
        return;
    }
    // Without the limit, closing the job's last handle ends none of its processes.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (::SetInformationJobObject(native(state->job), JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits)) {
        state->allEnded = true;
    }
}

void Child::end() {
    if (!state || state->allEnded || !state->process.valid()) {
        return;
    }
    State& command = *state;
    ::TerminateJobObject(native(command.job), 1);
    ::WaitForSingleObject(native(command.process), INFINITE);
    command.noteExit();
    for (int check = 0; check < kEndChecks && !command.jobEmpty(); ++check) {
        ::Sleep(kLeftoverCheckMs);
    }
    command.allEnded = true;
}

bool canBecomeCommand() noexcept {
    return false;
}

void becomeCommand(platform::PipeConnection&, int, char**, std::size_t) {
    throw SystemError("cannot become the command: Windows has no exec", ERROR_NOT_SUPPORTED);
}

void becomeShell(platform::PipeConnection&, std::u16string_view) {
    throw SystemError("cannot become the command: Windows has no exec", ERROR_NOT_SUPPORTED);
}

void setEnvironment(std::u16string_view name, std::u16string_view value) {
    if (!::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str())) {
        throwSystemError("cannot set the environment variable " + toUtf8(name), lastErrorCode());
    }
}

void unsetEnvironment(std::u16string_view name) {
    // A variable that is not there is already as asked.
    if (!::SetEnvironmentVariableW(wide(name).c_str(), nullptr) &&
        lastErrorCode() != ERROR_ENVVAR_NOT_FOUND) {
        throwSystemError("cannot remove the environment variable " + toUtf8(name), lastErrorCode());
    }
}

bool stderrIsTerminal() noexcept {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

bool argumentIsText(int argc, char**, std::size_t index) {
    // The wide command line is what console::arguments reads, and every wide string is a name.
    return index < static_cast<std::size_t>(argc);
}

}  // namespace latch::process
