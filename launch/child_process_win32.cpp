// ChildProcess on Windows, the OS half: CreateProcessW with a quoted command line, the standard
// input on a pipe or the null device, the outputs in files, and the process handle to wait for
// its end. The child inherits its three standard handles and nothing else.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launch/child_process.h"
#include "launch/child_process_backend.h"
#include "platform/child_win32.h"
#include "platform/system.h"
#include "common/text.h"
#include "platform/win32.h"

namespace latch {

using platform::Handle;
using win32::adopt;
using win32::native;

namespace {

// The status a killed child reports, as a process ended by SIGKILL does on Linux.
constexpr UINT kKilledStatus = 128 + 9;

std::wstring wide(const std::string& utf8) {
    return win32::wide(fromUtf8(utf8));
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

// The child's handles are made inheritable only inside this lock, for the one CreateProcessW
// that needs them: a child started at the same moment by code that inherits every inheritable
// handle (std::system, say) gets none of them.
std::mutex& spawnLock() {
    static std::mutex lock;
    return lock;
}

// The attribute list that names the only handles a child inherits. Without it the child
// would get every inheritable handle of this process as well: the test's own standard handles
// (ctest's output pipes, which a leftover grandchild would then keep open) and any handle
// another part of the process made inheritable.
class InheritOnly {
  public:
    InheritOnly(std::vector<HANDLE> handles, const std::string& program)
        : handles(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage.resize(size);
        const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            failStart(program, "InitializeProcThreadAttributeList failed",
                      platform::lastErrorCode());
        }
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         this->handles.data(),
                                         this->handles.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            const int code = platform::lastErrorCode();
            ::DeleteProcThreadAttributeList(list);
            failStart(program, "UpdateProcThreadAttribute failed", code);
        }
    }
    ~InheritOnly() { ::DeleteProcThreadAttributeList(get()); }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    }

  private:
    std::vector<HANDLE> handles;  // the list points into this, which lives as long as it
    std::vector<unsigned char> storage;
};

}  // namespace

std::unique_ptr<ChildProcess::State> ChildProcess::State::start(Options& options) {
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

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = native(stdinRead);
    startup.StartupInfo.hStdOutput = native(stdoutFile);
    startup.StartupInfo.hStdError = errorHandle;
    // Each handle once: stdout and stderr may be the same file.
    std::vector<HANDLE> inherited{native(stdinRead), native(stdoutFile)};
    if (errorHandle != native(stdoutFile)) {
        inherited.push_back(errorHandle);
    }
    InheritOnly only(inherited, program);
    startup.lpAttributeList = only.get();
    PROCESS_INFORMATION info{};
    {
        std::lock_guard lock(spawnLock());
        for (HANDLE handle : inherited) {
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        }
        const BOOL created = ::CreateProcessW(
            application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
            EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
        const int code = platform::lastErrorCode();
        for (HANDLE handle : inherited) {
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
        }
        if (!created) {
            failStart(program, "CreateProcessW failed", code);
        }
    }
    ::CloseHandle(info.hThread);

    auto state = std::make_unique<State>();
    state->handle = adopt(info.hProcess);
    state->pid = static_cast<std::uint32_t>(info.dwProcessId);
    state->stdinWrite = std::move(stdinWrite);
    return state;  // the child's ends of its streams close here; it has its own copies
}

std::optional<int> ChildProcess::State::awaitExit(
    std::optional<std::chrono::milliseconds> timeout) {
    return process::waitForExit(native(handle), timeout);
}

void ChildProcess::State::terminate() {
    ::TerminateProcess(native(handle), kKilledStatus);
}

bool ChildProcess::State::writeInput(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 16));
        if (!::WriteFile(native(stdinWrite), bytes.data(), chunk, &written, nullptr) ||
            written == 0) {
            return false;  // the child has closed its input or ended
        }
        bytes.remove_prefix(written);
    }
    return true;
}

std::string siblingProgram(std::string_view name) {
    // The path of this program's own .exe, in a buffer that grows until the path fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::string(name) + ".exe";
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    path.resize(slash == std::wstring::npos ? 0 : slash + 1);
    const std::u16string folder(reinterpret_cast<const char16_t*>(path.data()), path.size());
    return toUtf8(folder) + std::string(name) + ".exe";
}

}  // namespace latch
