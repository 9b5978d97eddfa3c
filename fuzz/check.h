// What every fuzz target shares: a check that stops the run with the condition that failed
// (libFuzzer then keeps the input as a crash; the replay program fails its test), and a reader
// of the fuzzer's input that gives zeros past its end, so every input means something.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#define FUZZ_CHECK(condition) \
    ((condition) ? void() : ::latch::fuzz::checkFailed(#condition, __FILE__, __LINE__))

namespace latch::fuzz {

[[noreturn]] inline void checkFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : bytes(data, size) {}

    bool empty() const { return at >= bytes.size(); }
    std::size_t left() const { return bytes.size() - std::min(at, bytes.size()); }

    std::uint8_t byte() { return empty() ? 0 : bytes[at++]; }
    std::uint16_t half() {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }
    std::uint32_t word() {
        const std::uint32_t low = half();
        return low | (static_cast<std::uint32_t>(half()) << 16);
    }
    // The next `count` bytes, fewer when the input ends first.
    std::span<const std::uint8_t> take(std::size_t count) {
        const std::size_t n = std::min(count, left());
        const auto part = bytes.subspan(at, n);
        at += n;
        return part;
    }
    std::span<const std::uint8_t> rest() { return take(left()); }

  private:
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
};

}  // namespace latch::fuzz
