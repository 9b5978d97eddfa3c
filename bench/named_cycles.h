// The lock+unlock cycle through latch::NamedMutex, the client library's class, to set beside the
// record-level cycle of cycles.h: what the library adds to each cycle.
//
// Thread safety: the function runs its client on a thread of its own and returns when done.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace latch::bench {

// Nanoseconds from one lock() to the next, one per cycle, of one NamedMutex on `name`, cycling
// for `window` (its connection made before the window starts). Throws std::system_error when
// the server cannot be reached.
std::vector<std::uint32_t> runNamedMutexCycles(const std::string& pipeName, const std::string& name,
                                               std::chrono::duration<double> window);

}  // namespace latch::bench
