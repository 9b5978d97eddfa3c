// The 520-byte record that crosses the pipe between a client and latchyard, and the pipe path
// both sides build from a pipe name.
//
// A Request is a plain value; it is thread-compatible like any struct.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace latch {

namespace protocol {
// The four original command codes as they travel; protocol.h has the codes that came later.
// Any other value is valid on the wire and means nothing.
enum Command : std::uint32_t { Open = 0, Lock = 1, Unlock = 2, Close = 3 };
}  // namespace protocol

inline constexpr std::size_t kNameUnits = 256;  // the name field, NUL included
inline constexpr std::size_t kMaxNameUnits = kNameUnits - 1;
inline constexpr std::size_t kRequestSize = 520;

// The record as it is in memory and on the wire: little-endian, no padding, no header. Code
// units after the name's NUL are whatever the writer's buffer held; they travel unchanged.
struct Request {
    std::uint32_t threadId = 0;
    std::uint32_t command = protocol::Open;
    std::array<char16_t, kNameUnits> name{};

    // Stores the first kMaxNameUnits code units of `text` and a NUL after them; units past
    // the NUL are left as they were.
    void setName(std::u16string_view text);
    // The code units up to the first NUL, or all kNameUnits when there is none.
    std::u16string nameText() const;

    // The wire form, exactly kRequestSize bytes.
    std::span<const std::byte, kRequestSize> bytes() const;
    std::span<std::byte, kRequestSize> bytes();
};

static_assert(sizeof(Request) == kRequestSize, "a Request is exactly 520 bytes");
static_assert(std::endian::native == std::endian::little,
              "the record is little-endian and is sent as it is in memory");

// "\\.\pipe\" followed by `pipeName`, unchanged.
std::u16string pipePath(std::u16string_view pipeName);

}  // namespace latch
