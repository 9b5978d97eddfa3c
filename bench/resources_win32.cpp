// latchbench's OS facts on Windows: the working set of a process through
// K32GetProcessMemoryInfo; Windows sets no per-process limit on handles that a program raises.
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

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
