// SECONDS on the clients' command lines (latchrun's -w and --connect-timeout, latchhand's
// --connect-timeout) and in their messages: decimal seconds, read to the millisecond.
// Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace latch {

// Longer durations are taken as this: never wrapping, and far longer than anyone waits.
inline constexpr std::chrono::milliseconds kLongestSeconds = std::chrono::hours(24 * 36525);

// Digits with an optional fraction ("5", "0.5", ".5", "5."), in milliseconds: finer fractions
// are dropped, and any amount beyond kLongestSeconds, however many digits it has, is
// kLongestSeconds. nullopt for anything else (a sign, an exponent, no digit at all).
std::optional<std::chrono::milliseconds> parseSeconds(std::u16string_view text);

// `duration` as decimal seconds with no trailing zeros: "5", "0.25".
std::u16string secondsText(std::chrono::milliseconds duration);

}  // namespace latch
