// latchbench's OS facts on Windows: the working set of a process through
// K32GetProcessMemoryInfo, its threads from a snapshot of the system's threads; Windows sets no
// per-process limit on handles that a program raises.
#include <windows.h>
// psapi.h and tlhelp32.h need windows.h first.
#include <psapi.h>
#include <tlhelp32.h>

#include "bench/resources.h"

namespace latch::bench {

std::optional<std::uint64_t> residentBytes(platform::ProcessId process) {
    HANDLE opened = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
    if (opened == nullptr) {
        return std::nullopt;
    }
    const platform::Handle owned(reinterpret_cast<platform::Handle::Native>(opened));
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::K32GetProcessMemoryInfo(opened, &counters, sizeof counters)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

std::optional<std::uint64_t> threadCount(platform::ProcessId process) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const platform::Handle owned(reinterpret_cast<platform::Handle::Native>(snapshot));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    std::uint64_t threads = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        threads += entry.th32OwnerProcessID == process ? 1 : 0;
    }
    return threads;
}

std::optional<std::uint64_t> handleLimit(platform::ProcessId) {
    return std::nullopt;
}

std::uint64_t raiseHandleLimit(std::uint64_t wanted) {
    return wanted;
}

bool pipeReadsAndWritesOverlap() {
    return false;
}

}  // namespace latch::bench
