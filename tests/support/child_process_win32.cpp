// ChildProcess on Windows: CreateProcessW with a quoted command line, the standard input on a
// pipe or the null device, the outputs in files, and the process handle to wait for its end.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/child_win32.h"
#include "common/platform.h"
#include "common/text.h"
#include "common/win32.h"
#include "tests/support/child_process.h"

namespace latch::test {

using platform::Handle;
using win32::adopt;
using win32::native;

namespace {

// The status a killed child reports, as a process ended by SIGKILL does on Linux.
constexpr UINT kKilledStatus = 128 + 9;

std::wstring wide(const std::string& utf8) {
    return win32::wide(fromUtf8(utf8));
}

[[noreturn]] void failStart(const std::string& program, const std::string& what, int code) {
    throw std::runtime_error("cannot start " + program + ": " + what + ": " +
                             platform::errorText(code));
}

// Opens an output file (or the null device) for the child, shared so the test can read it while
// the child writes.
Handle openOutput(const std::string& path, const std::string& program) {
    const std::wstring name = path.empty() ? L"NUL" : wide(path);
    Handle file = adopt(::CreateFileW(name.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        failStart(program, "cannot open " + (path.empty() ? "NUL" : path),
                  platform::lastErrorCode());
    }
    return file;
}

// Handles are made inheritable only inside this lock, for the one CreateProcessW that needs
// them, so a child started by another thread at the same moment inherits none of them (a stray
// copy of a stdin pipe's end would keep that child's input from ever ending).
std::mutex& spawnLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

struct ChildProcess::State {
    Handle process;
    DWORD pid = 0;
    Handle stdinWrite;
    std::optional<int> status;

    // Records the exit status if the process has ended (or waits for that, at most `timeout`
    // when given); true once it has.
    bool reap(std::optional<std::chrono::milliseconds> timeout) {
        if (!status) {
            status = process::waitForExit(native(process), timeout);
        }
        return status.has_value();
    }
};

ChildProcess ChildProcess::start(Options options) {
    if (options.args.empty()) {
        throw std::runtime_error("cannot start a child process: no program given");
    }
    const std::string& program = options.args.front();

    Handle stdinRead;
    Handle stdinWrite;
    if (options.pipeStdin) {
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
            failStart(program, "cannot create its input pipe", platform::lastErrorCode());
        }
        stdinRead = adopt(readEnd);
        stdinWrite = adopt(writeEnd);
    } else {
        stdinRead = adopt(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
        if (!stdinRead.valid()) {
            failStart(program, "cannot open NUL", platform::lastErrorCode());
        }
    }
    Handle stdoutFile = openOutput(options.stdoutPath, program);
    Handle stderrFile;
    const bool sharedOutput =
        !options.stdoutPath.empty() && options.stderrPath == options.stdoutPath;
    if (!sharedOutput) {
        stderrFile = openOutput(options.stderrPath, program);
    }
    const HANDLE errorHandle = sharedOutput ? native(stdoutFile) : native(stderrFile);

    std::vector<std::u16string> words;
    for (const auto& arg : options.args) {
        words.push_back(fromUtf8(arg));
    }
    std::wstring commandLine = process::commandLine(words);
    const std::wstring application = wide(program);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = native(stdinRead);
    startup.hStdOutput = native(stdoutFile);
    startup.hStdError = errorHandle;
    PROCESS_INFORMATION info{};
    {
        std::lock_guard lock(spawnLock());
        const HANDLE inherited[] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
        for (HANDLE handle : inherited) {
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        }
        const BOOL created = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr,
                                              nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
        const int code = platform::lastErrorCode();
        for (HANDLE handle : inherited) {
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
        }
        if (!created) {
            failStart(program, "CreateProcessW failed", code);
        }
    }
    ::CloseHandle(info.hThread);

    ChildProcess child;
    child.state_ = std::make_unique<State>();
    child.state_->process = adopt(info.hProcess);
    child.state_->pid = info.dwProcessId;
    child.state_->stdinWrite = std::move(stdinWrite);
    return child;  // the child's ends of its streams close here; it has its own copies
}

ChildProcess::ChildProcess() noexcept = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (state_) {
            kill();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (state_) {
        kill();
    }
}

std::uint32_t ChildProcess::pid() const {
    return state_ ? static_cast<std::uint32_t>(state_->pid) : 0;
}

bool ChildProcess::writeStdin(std::string_view bytes) {
    if (!state_ || !state_->stdinWrite.valid()) {
        return false;
    }
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 16));
        if (!::WriteFile(native(state_->stdinWrite), bytes.data(), chunk, &written, nullptr) ||
            written == 0) {
            return false;  // the child has closed its input or ended
        }
        bytes.remove_prefix(written);
    }
    return true;
}

void ChildProcess::closeStdin() {
    if (state_) {
        state_->stdinWrite.reset();
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!state_) {
        return std::nullopt;
    }
    state_->reap(timeout);
    return state_->status;
}

bool ChildProcess::running() {
    return state_ && !state_->reap(0ms);
}

void ChildProcess::kill() {
    if (!state_ || state_->reap(0ms)) {
        return;
    }
    ::TerminateProcess(native(state_->process), kKilledStatus);
    state_->reap(std::nullopt);
}

}  // namespace latch::test
