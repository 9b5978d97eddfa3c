// The state file that the stress clients share: the counter of completed critical sections and
// the mark of the client inside one now. Read and written whole, as it is in memory.
#pragma once

#include <cstdint>

namespace latch::stress {

struct State {
    std::uint64_t count = 0;
    std::uint32_t inside = 0;  // client index + 1; 0 when nobody is inside
    std::uint32_t unused = 0;
};

static_assert(sizeof(State) == 16, "the state is one fixed 16-byte record");

}  // namespace latch::stress
