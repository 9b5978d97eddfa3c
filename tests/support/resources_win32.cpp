// Process resources on Windows: GetProcessHandleCount, and the process's entries in a thread
// snapshot. Under wine the handle count is not the process's own, so there is none. Windows
// sets no per-process limit on handles.
#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include "platform/system.h"
#include "tests/support/child_process.h"
#include "tests/support/resources.h"

namespace latch::test {

std::optional<ProcessResources> processResources(std::uint32_t pid) {
    if (runningUnderWine()) {
        return std::nullopt;
    }
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return std::nullopt;
    }
    const platform::Handle ownedProcess(reinterpret_cast<platform::Handle::Native>(process));
    DWORD handles = 0;
    if (!::GetProcessHandleCount(process, &handles)) {
        return std::nullopt;
    }
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const platform::Handle ownedSnapshot(reinterpret_cast<platform::Handle::Native>(snapshot));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    std::size_t threads = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == pid) {
            ++threads;
        }
    }
    return ProcessResources{handles, threads};
}

std::optional<std::uint64_t> setHandleLimit(std::uint32_t, std::uint64_t) {
    return std::nullopt;
}

}  // namespace latch::test
