/*
 * Converts between UTF-8 and UTF-16 one code point at a time, and renders numbers and
 * untrusted-looking characters as text. Neither conversion fails: malformed input becomes U+FFFD,
 * and the validity checks rest on that, comparing a round trip with the input. The display
 * functions instead keep lone surrogates and control characters recognisable as hexadecimal
 * escapes. Nothing here keeps state between calls.
 */
#include "common/text.h"

#include <algorithm>

namespace latch {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point no greater than 0x10FFFF and does not check for surrogates; toUtf8 replaces
// those first. U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        // The offset leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600, which gives
        // D83D DE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

bool isHighSurrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::string toUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        // The bounds test comes before the look ahead, so a high surrogate at the very end counts
        // as lone.
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string fromUtf8(std::string_view bytes) {
    std::u16string out;
    // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        int extra = 0;
        char32_t cp = 0;
        // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes
        // to 0, below 0x80, and is rejected.
        char32_t least = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07, least = 0x10000;
        } else {
            // A stray continuation byte, or a lead of F8 and above, costs one replacement per
            // byte.
            out += static_cast<char16_t>(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        for (; j <= i + extra; ++j) {
            if (j >= bytes.size() || (static_cast<unsigned char>(bytes[j]) & 0xC0) != 0x80) {
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(bytes[j]) & 0x3F);
        }
        // In E2 82 41 the loop stops at 41, so the sequence is incomplete: one replacement is
        // written and 41 is then read as "A". A complete but forbidden sequence, such as the
        // encoded surrogate ED A0 80, is skipped whole.
        const bool complete = j == i + extra + 1;
        if (!complete || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // A malformed sequence stands for one replacement; resume at the first byte that
            // did not belong to it.
            out += static_cast<char16_t>(kReplacement);
            i = complete ? j : std::max(j, i + 1);
            continue;
        }
        appendUtf16(out, cp);
        i = j;
    }
    return out;
}

// A U+FFFD properly encoded in the input is valid and survives the round trip.
bool isValidUtf8(std::string_view bytes) {
    // Every malformed sequence decodes to U+FFFD, so only valid UTF-8 comes back unchanged.
    return toUtf8(fromUtf8(bytes)) == bytes;
}

bool isValidUtf16(std::u16string_view text) {
    // Every lone surrogate encodes to U+FFFD, so only valid UTF-16 comes back unchanged.
    return fromUtf8(toUtf8(text)) == text;
}

std::u16string decimal(std::uint64_t value) {
    char16_t digits[24];
    std::size_t n = 0;
    // Runs at least once, so 0 gives "0". Digits come out lowest first and are reversed below; the
    // largest 64-bit value has 20, which the buffer holds.
    do {
        digits[n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::u16string out;
    out.reserve(n);
    while (n > 0) {
        out += digits[--n];
    }
    return out;
}

namespace {

bool isDisplayControl(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

// Direction marks, embeddings, overrides and isolates, and the line and paragraph separators:
// invisible themselves, they can reorder or break the text around them.
bool isLayoutControl(char16_t unit) {
    return unit == 0x061C || unit == 0x200E || unit == 0x200F || unit == 0x2028 || unit == 0x2029 ||
           (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
}

void appendHex(std::u16string& out, char16_t prefix, unsigned value, int digits) {
    constexpr char16_t kDigits[] = u"0123456789abcdef";
    out += u'\\';
    out += prefix;
    // Starts at the highest digit and pads with zeros to the given width: 0x1B with two digits
    // gives \x1b.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += kDigits[(value >> shift) & 0xF];
    }
}

}  // namespace

void appendDisplayText(std::u16string& out, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (isDisplayControl(unit)) {
            appendHex(out, u'x', unit, 2);
        } else if (isLayoutControl(unit)) {
            appendHex(out, u'u', unit, 4);
        } else if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            out += unit;
            out += text[++i];
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendHex(out, u'u', unit, 4);
        } else {
            out += unit;
        }
    }
}

std::u16string displayText(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    appendDisplayText(out, text);
    return out;
}

}  // namespace latch
