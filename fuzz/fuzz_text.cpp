// The text conversions and the screen's escapes (common/text.h), on the input read both as
// UTF-8 bytes and as UTF-16LE code units.
//
// Validity is checked against a reader of its own here (the well-formed sequences of the
// Unicode standard, table 3-7; UTF-16 with every surrogate in a pair); a conversion gives valid
// text always, valid text comes back unchanged from the round trip, and invalid text has a
// U+FFFD in its place. The escapes: the text shown holds no C0 or C1 control, DEL, line or
// paragraph separator, bidi control or lone surrogate, and is the name unit by unit, each
// unit as written or as its escape. That makes the escape one-to-one but for what README.md
// says: a backslash stays as it is, so a name that spells out an escape ("\x1b") shows as the
// name that has the unit; that name is built and checked too. Word splitting (nextWord) loses
// nothing but the whitespace between words.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz/check.h"

namespace latch::fuzz {
namespace {

bool isHigh(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLow(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool wellFormedUtf8(std::string_view text) {
    std::size_t i = 0;
    const auto at = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto in = [](unsigned char b, unsigned low, unsigned high) {
        return b >= low && b <= high;
    };
    while (i < text.size()) {
        const unsigned char b = at(i);
        std::size_t length = 0;
        unsigned low = 0x80;
        unsigned high = 0xBF;  // the range of the second byte
        if (b <= 0x7F) {
            ++i;
            continue;
        } else if (in(b, 0xC2, 0xDF)) {
            length = 2;
        } else if (b == 0xE0) {
            length = 3, low = 0xA0;
        } else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) {
            length = 3;
        } else if (b == 0xED) {
            length = 3, high = 0x9F;
        } else if (b == 0xF0) {
            length = 4, low = 0x90;
        } else if (in(b, 0xF1, 0xF3)) {
            length = 4;
        } else if (b == 0xF4) {
            length = 4, high = 0x8F;
        } else {
            return false;
        }
        if (i + length > text.size() || !in(at(i + 1), low, high)) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (!in(at(i + k), 0x80, 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

bool wellFormedUtf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) {
            ++i;
        } else if (isHigh(text[i]) || isLow(text[i])) {
            return false;
        }
    }
    return true;
}

// C0 controls, DEL and C1 controls: shown as \xNN.
bool isControl(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}
// The separators and bidi controls that README.md lists: shown as \uNNNN.
bool isLayout(char16_t unit) {
    return unit == 0x061C || unit == 0x200E || unit == 0x200F || unit == 0x2028 || unit == 0x2029 ||
           (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
}

std::u16string hex(char16_t unit, int digits) {
    std::u16string text;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        text += u"0123456789abcdef"[(unit >> shift) & 0xF];
    }
    return text;
}

// The escape of the unit at `i` of `name`, or nullopt when it shows as written.
std::optional<std::u16string> escapeOf(std::u16string_view name, std::size_t i) {
    const char16_t unit = name[i];
    if (isControl(unit)) {
        return u"\\x" + hex(unit, 2);
    }
    const bool paired = (isHigh(unit) && i + 1 < name.size() && isLow(name[i + 1])) ||
                        (isLow(unit) && i > 0 && isHigh(name[i - 1]));
    if (isLayout(unit) || ((isHigh(unit) || isLow(unit)) && !paired)) {
        return u"\\u" + hex(unit, 4);
    }
    return std::nullopt;
}

void checkConversions(std::string_view bytes, std::u16string_view units) {
    const std::u16string decoded = fromUtf8(bytes);
    const bool valid8 = wellFormedUtf8(bytes);
    FUZZ_CHECK(isValidUtf8(bytes) == valid8);
    FUZZ_CHECK(wellFormedUtf16(decoded));
    if (valid8) {
        FUZZ_CHECK(toUtf8(decoded) == bytes);
    } else {
        FUZZ_CHECK(decoded.find(u'\uFFFD') != std::u16string::npos);
    }

    const std::string encoded = toUtf8(units);
    const bool valid16 = wellFormedUtf16(units);
    FUZZ_CHECK(isValidUtf16(units) == valid16);
    FUZZ_CHECK(wellFormedUtf8(encoded));
    if (valid16) {
        FUZZ_CHECK(fromUtf8(encoded) == units);
    } else {
        FUZZ_CHECK(encoded.find("\xEF\xBF\xBD") != std::string::npos);
    }
}

void checkDisplay(std::u16string_view name) {
    const std::u16string shown = displayText(name);
    FUZZ_CHECK(wellFormedUtf16(shown));
    for (const char16_t unit : shown) {
        FUZZ_CHECK(!isControl(unit) && !isLayout(unit));
    }
    // Unit by unit: as written, or as its escape. The name that writes out every escape
    // instead of its unit shows the same.
    std::size_t at = 0;
    std::u16string spelledOut;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const std::optional<std::u16string> escape = escapeOf(name, i);
        const std::u16string expected = escape ? *escape : std::u16string(1, name[i]);
        FUZZ_CHECK(shown.compare(at, expected.size(), expected) == 0);
        at += expected.size();
        spelledOut += expected;
    }
    FUZZ_CHECK(at == shown.size());
    FUZZ_CHECK(displayText(spelledOut) == shown);
    // Appending keeps what was there.
    std::u16string line = u"name: ";
    appendDisplayText(line, name);
    FUZZ_CHECK(line == u"name: " + shown);
}

// Two names that show alike differ only where one has a backslash.
void checkDistinct(std::u16string_view first, std::u16string_view second) {
    if (first == second || displayText(first) != displayText(second)) {
        return;
    }
    FUZZ_CHECK(first.find(u'\\') != std::u16string_view::npos ||
               second.find(u'\\') != std::u16string_view::npos);
}

template <class String>
void checkWords(const String& text) {
    std::size_t at = 0;
    const auto next = [&]() -> std::optional<typename String::value_type> {
        if (at >= text.size()) {
            return std::nullopt;
        }
        return text[at++];
    };
    String joined;
    while (const std::optional<String> word = nextWord<String>(next)) {
        FUZZ_CHECK(!word->empty());
        for (const auto unit : *word) {
            FUZZ_CHECK(!isWordSpace(static_cast<char32_t>(unit)));
        }
        joined += *word;
    }
    String expected;
    for (const auto unit : text) {
        if (!isWordSpace(static_cast<char32_t>(unit))) {
            expected += unit;
        }
    }
    FUZZ_CHECK(joined == expected);
}

}  // namespace
}  // namespace latch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace latch::fuzz;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    checkConversions(bytes, units);
    checkDisplay(units);
    checkDisplay(latch::fromUtf8(bytes));
    const std::size_t half = units.size() / 2;
    checkDistinct(std::u16string_view(units).substr(0, half),
                  std::u16string_view(units).substr(half));
    checkWords(std::string(bytes));
    checkWords(units);
    return 0;
}
