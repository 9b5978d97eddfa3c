// Conversions between the UTF-16 text the programs keep and the UTF-8 bytes the outside world
// uses, and the splitting of input into words. Invalid input becomes U+FFFD; nothing is
// dropped silently. Pure functions, apart from the reads nextWord asks of its source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace latch {

std::string toUtf8(std::u16string_view text);
std::u16string fromUtf8(std::string_view bytes);
// Whether the text is valid as it stands, so that no U+FFFD stands in for any of it: UTF-8
// with no malformed, overlong or surrogate sequence; UTF-16 with every surrogate in a pair.
bool isValidUtf8(std::string_view bytes);
bool isValidUtf16(std::u16string_view text);
// Unsigned decimal, as the programs print ids.
std::u16string decimal(std::uint64_t value);

// Appends `text` as a screen or a log line shows it: as written, except the code units that
// could move the cursor, change the screen or reorder the text around it. C0 controls, DEL and
// C1 controls become "\xNN"; the line and paragraph separators (U+2028, U+2029), the bidi
// controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and lone surrogates become
// "\uNNNN" (lower-case hex). A backslash stays as it is, so a plain name shows exactly as
// written. The result is always valid UTF-16.
void appendDisplayText(std::u16string& out, std::u16string_view text);
std::u16string displayText(std::u16string_view text);

// The whitespace that separates words, as wide-stream extraction takes it: space, tab, line
// feed, carriage return, vertical tab and form feed. Every other unit, including each byte of
// a multi-byte UTF-8 sequence, belongs to a word.
constexpr bool isWordSpace(char32_t unit) {
    return unit == U' ' || unit == U'\t' || unit == U'\n' || unit == U'\r' || unit == U'\v' ||
           unit == U'\f';
}

// Reads the next word from a source of code units (char for bytes, char16_t for UTF-16):
// `next()` gives the next unit, or nullopt at the end of input. Leading whitespace is skipped,
// and the word ends at the next whitespace unit, which is read; nothing after it is. nullopt
// when the input ends before a word begins.
template <typename String, typename Next>
std::optional<String> nextWord(Next&& next) {
    String word;
    while (const auto unit = next()) {
        if (!isWordSpace(static_cast<char32_t>(*unit))) {
            word += *unit;
        } else if (!word.empty()) {
            break;
        }
    }
    if (word.empty()) {
        return std::nullopt;
    }
    return word;
}

}  // namespace latch
