// Readers and writers on one name: readers that each take a share of the lock and hold it for
// a set time, over and over, beside one writer that takes the lock exclusively over and over.
// latchbench measures the grants of each mode and how long the writer waits: in one FIFO queue
// a writer waits for the shares granted before it and no more, however many readers come after.
//
// Thread safety: used by one thread; the clients run on threads of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace latch::bench {

struct ReadersWriters {
    std::chrono::duration<double> window{};
    std::size_t readersConnected = 0;  // shook hands (the server serves shares) and opened
    bool writerConnected = false;
    bool sharesServed = true;          // false: the server does not offer shared locks
    std::uint64_t sharedGrants = 0;    // echoes received before the deadline
    std::uint64_t exclusiveGrants = 0;
    // Nanoseconds from the writer's Lock to its echo, one per Lock sent before the deadline,
    // also when the echo came after it (a writer kept waiting at the end counts).
    std::vector<std::uint32_t> writerWaits;
    // Nanoseconds from a share's echo to its Unlock: the holds as the readers kept them.
    std::vector<std::uint32_t> holds;
    bool writerGivenUp = false;  // a Lock of the writer not granted within the patience
};

// `readers` readers and one writer on `name` of the server of `pipeName`, for `window`; each
// reader holds its share for `hold`. A wait longer than `patience` (at most 4 s) is given up.
ReadersWriters measureReadersWriters(const std::u16string& pipeName, const std::u16string& name,
                                     std::size_t readers, std::chrono::nanoseconds hold,
                                     std::chrono::duration<double> window,
                                     std::chrono::milliseconds patience);

}  // namespace latch::bench
