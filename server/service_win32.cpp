// The service backend for Windows. No service manager waits for a console program's word, so
// readiness is only the background start's. The background process is this program started
// again with the same command line, detached from the console; the environment variable
// kReportVariable tells it that it is the background one and which inherited handle, the write
// end of an anonymous pipe, takes its report.
#include <atomic>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/console.h"
#include "common/text.h"
#include "platform/win32.h"
#include "server/service.h"

namespace latch::service {

using platform::Handle;
using win32::adopt;
using win32::native;

namespace {

constexpr wchar_t kReportVariable[] = L"LATCH_BACKGROUND_REPORT";

// The report's first byte; a failure's reason follows it.
constexpr char kReady = 'R';
constexpr char kFailed = 'F';

void sendReport(Handle& report, const std::string& bytes) {
    if (report.valid()) {
        DWORD written = 0;  // a caller that has gone needs no report
        ::WriteFile(native(report), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                    nullptr);
        report.reset();
    }
}

[[noreturn]] void fail(const char* what) {
    win32::throwSystemError(std::string("cannot start in the background: ") + what,
                            static_cast<int>(::GetLastError()));
}

// This program's own path, for starting it again.
std::wstring ownPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            fail("GetModuleFileNameW failed");
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The caller's side: reads the report to its end and exits with what it says.
[[noreturn]] void awaitReport(Handle report, DWORD child) {
    std::string text;
    char buffer[512];
    DWORD got = 0;
    while (::ReadFile(native(report), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
    }
    if (!text.empty() && text[0] == kReady) {
        console::writeOut(decimal(child) + u"\n");
        std::exit(0);
    }
    const std::u16string reason = text.size() > 1 && text[0] == kFailed
                                      ? fromUtf8(std::string_view(text).substr(1))
                                      : u"the background server ended before it served its pipe";
    console::writeErr(u"latchyard: " + reason + u"\n");
    std::exit(1);
}

}  // namespace

void notifyReady(std::u16string_view) {}

void Readiness::ready() {
    sendReport(report, std::string(1, kReady));
}

void Readiness::failed(std::u16string_view reason) {
    sendReport(report, kFailed + toUtf8(reason));
}

Readiness moveToBackground(bool keepErrors) {
    wchar_t value[32];
    const DWORD length = ::GetEnvironmentVariableW(kReportVariable, value, 32);
    if (length > 0 && length < 32) {
        // The background process itself: the variable is not passed on to anything it starts.
        ::SetEnvironmentVariableW(kReportVariable, nullptr);
        return Readiness(Handle(static_cast<Handle::Native>(std::wcstoll(value, nullptr, 10))));
    }

    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        fail("CreatePipe failed");
    }
    Handle report = adopt(readEnd);
    Handle childReport = adopt(writeEnd);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    Handle null = adopt(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      OPEN_EXISTING, 0, nullptr));
    if (!null.valid()) {
        fail("cannot open NUL");
    }
    Handle errors;
    if (keepErrors) {
        HANDLE copy = nullptr;
        if (::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE),
                              ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
            errors = adopt(copy);
        }
    }
    if (!::SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        fail("SetHandleInformation failed");
    }

    // Only these handles reach the background process, whatever else of the caller's is
    // inheritable (the caller's own standard handles, say, which would keep a reader of its
    // output waiting for the server's end).
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = native(null);
    startup.StartupInfo.hStdOutput = native(null);
    startup.StartupInfo.hStdError = errors.valid() ? native(errors) : native(null);
    HANDLE inherited[] = {native(null), native(childReport), native(errors)};
    const DWORD inheritedCount = errors.valid() ? 3 : 2;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size)) {
        fail("InitializeProcThreadAttributeList failed");
    }
    const BOOL listed =
        ::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                    inherited, inheritedCount * sizeof(HANDLE), nullptr, nullptr);
    if (!listed) {
        ::DeleteProcThreadAttributeList(startup.lpAttributeList);
        fail("UpdateProcThreadAttribute failed");
    }
    const std::wstring handleValue = std::to_wstring(childReport.get());
    ::SetEnvironmentVariableW(kReportVariable, handleValue.c_str());
    const std::wstring program = ownPath();
    std::wstring commandLine = ::GetCommandLineW();
    PROCESS_INFORMATION started{};
    const BOOL created =
        ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                         DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, nullptr, &startup.StartupInfo, &started);
    ::DeleteProcThreadAttributeList(startup.lpAttributeList);
    ::SetEnvironmentVariableW(kReportVariable, nullptr);
    if (!created) {
        fail("CreateProcessW failed");
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    childReport.reset();  // the report's end comes when the background process closes its own
    awaitReport(std::move(report), started.dwProcessId);
}

bool errorsShareOutputPipe() {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE errors = ::GetStdHandle(STD_ERROR_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE || errors == nullptr ||
        errors == INVALID_HANDLE_VALUE || ::GetFileType(output) != FILE_TYPE_PIPE ||
        ::GetFileType(errors) != FILE_TYPE_PIPE) {
        return false;
    }
    if (output == errors) {
        return true;
    }
    // Two handles of one pipe, as cmd's 2>&1 makes them: only Windows 10 and later can tell.
    using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
    const HMODULE kernelBase = ::GetModuleHandleW(L"kernelbase.dll");
    const auto compare = kernelBase != nullptr
                             ? reinterpret_cast<Compare>(reinterpret_cast<void (*)()>(
                                   ::GetProcAddress(kernelBase, "CompareObjectHandles")))
                             : nullptr;
    return compare != nullptr && compare(output, errors);
}

namespace {

std::function<void()>* stopRoutine = nullptr;  // set once, never freed: the handler may run late
std::atomic<bool> stopAsked{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (!stopAsked.exchange(true) && stopRoutine != nullptr) {
        (*stopRoutine)();
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Returning would end the process at once: the main thread ends it once it has
        // stopped.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void onStopRequest(std::function<void()> stop) {
    stopRoutine = new std::function<void()>(std::move(stop));
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace latch::service
