// What latchbench needs to know of the OS beyond the platform layer: how much memory a process
// has resident, how many threads it runs, the limit on the handles a process may have open, and
// whether one thread may write to a pipe connection while another reads it. One backend per OS
// (resources_linux.cpp, resources_win32.cpp).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/pipe.h"
#include "platform/system.h"

namespace latch::bench {

// The resident memory of process `process` in bytes; nullopt when it cannot be read.
std::optional<std::uint64_t> residentBytes(platform::ProcessId process);

// The number of threads process `process` runs now; nullopt when it cannot be read.
std::optional<std::uint64_t> threadCount(platform::ProcessId process);

// The limit on open handles of process `process`; nullopt where the OS sets none or it cannot
// be read.
std::optional<std::uint64_t> handleLimit(platform::ProcessId process);

// Raises this process's limit on open handles to at least `wanted` where the OS has such a limit
// and lets us raise it; processes started afterwards inherit it. Returns the limit now in force
// (`wanted` itself where the OS sets no such limit).
std::uint64_t raiseHandleLimit(std::uint64_t wanted);

// True when one thread may write to a PipeConnection while another waits in a read on it (the
// hand-off peer does). Not so for Windows' pipe instances without overlapped I/O, where the
// write waits for the read.
bool pipeReadsAndWritesOverlap();

}  // namespace latch::bench
