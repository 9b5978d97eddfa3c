// Conversions between the UTF-16 text the programs keep and the UTF-8 bytes the outside world
// uses. Invalid input becomes U+FFFD; nothing is dropped silently. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace latch {

std::string toUtf8(std::u16string_view text);
std::u16string fromUtf8(std::string_view bytes);
// Unsigned decimal, as the programs print ids.
std::u16string decimal(std::uint64_t value);

}  // namespace latch
