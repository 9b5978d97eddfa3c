// How the measurements keep a time they take: whole nanoseconds in 32 bits, which hold over four
// seconds, far more than any one wait or hold measured.
#pragma once

#include <chrono>
#include <cstdint>

namespace latch::bench {

inline std::uint32_t nanoseconds(std::chrono::steady_clock::duration span) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(span).count());
}

}  // namespace latch::bench
