// The Win32 backend of child processes: CreateProcessW with a command line quoted so that the
// command's run-time splits it back into the same arguments, the process placed in a job object
// that kills it when the job's last handle closes, and a console handler that leaves Ctrl+C to
// the command.
#include <string>
#include <vector>

#include "common/child_win32.h"
#include "common/console.h"
#include "common/platform.h"
#include "common/process.h"
#include "common/text.h"
#include "common/win32.h"

namespace latch::process {

using platform::Handle;
using platform::lastErrorCode;
using platform::SystemError;
using win32::adopt;
using win32::native;
using win32::throwSystemError;
using win32::wide;

namespace {

// Ctrl+C and Ctrl+Break reach the command as well, which decides what they mean; this program
// then waits for it rather than ending. A closing console or a logoff still ends both.
BOOL WINAPI leaveStopToCommand(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

struct Child::State {
    Handle job;
    Handle process;
    std::optional<int> status;
    bool handlerInstalled = false;

    ~State() {
        if (handlerInstalled) {
            ::SetConsoleCtrlHandler(leaveStopToCommand, FALSE);
        }
    }
};

Child Child::start(int argc, char** argv, std::size_t first) {
    // The same words console::arguments gives, so `first` counts as the caller counted; the
    // wide command line keeps every character that argv's code page would lose.
    const std::vector<std::u16string> words = console::arguments(argc, argv);
    if (first >= words.size()) {
        throw SystemError("cannot run a command: none was given", ERROR_INVALID_PARAMETER);
    }
    const std::string failure = "cannot run " + toUtf8(words[first]);

    std::wstring line = commandLine(std::span(words).subspan(first));

    Child child;
    child.state_ = std::make_unique<State>();
    State& state = *child.state_;

    state.job = adopt(::CreateJobObjectW(nullptr, nullptr));
    if (!state.job.valid()) {
        throwSystemError(failure + ": cannot create its job object", lastErrorCode());
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(native(state.job), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        throwSystemError(failure + ": cannot set up its job object", lastErrorCode());
    }

    // The handler is in place before the command can see a Ctrl+C; it is not inherited.
    state.handlerInstalled = ::SetConsoleCtrlHandler(leaveStopToCommand, TRUE) != FALSE;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION created{};
    // Suspended until it is in the job, so not even its first instruction runs outside it.
    // Handles are inherited for the standard streams; this program's own handles (the pipe
    // to the server, the job) are not inheritable.
    // The environment is this program's, where setEnvironment has put the lock's names.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                          nullptr, &startup, &created)) {
        throwSystemError(failure, lastErrorCode());
    }
    state.process = adopt(created.hProcess);
    const Handle thread = adopt(created.hThread);
    if (!::AssignProcessToJobObject(native(state.job), native(state.process))) {
        const int code = lastErrorCode();
        ::TerminateProcess(native(state.process), 127);
        ::WaitForSingleObject(native(state.process), INFINITE);
        throwSystemError(failure + ": cannot place it in its job object", code);
    }
    ::ResumeThread(native(thread));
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
    if (!state_ || !state_->process.valid()) {
        return;
    }
    kill();
    wait();
}

std::optional<int> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (!state_ || !state_->process.valid()) {
        return std::nullopt;
    }
    if (state_->status) {
        return state_->status;
    }
    state_->status = waitForExit(native(state_->process), timeout);
    return state_->status;
}

void Child::kill() {
    if (!state_ || !state_->job.valid() || state_->status) {
        return;
    }
    ::TerminateJobObject(native(state_->job), 1);
}

void setEnvironment(std::u16string_view name, std::u16string_view value) {
    if (!::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str())) {
        throwSystemError("cannot set the environment variable " + toUtf8(name), lastErrorCode());
    }
}

bool stderrIsTerminal() noexcept {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

}  // namespace latch::process
