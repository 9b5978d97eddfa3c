/*
 * Converts typed seconds to whole milliseconds and durations back to short decimal text, in
 * integer arithmetic throughout, so no floating-point rounding enters. Parsing splits at the first
 * point, checks both sides, then builds a capped total.
 */
#include "common/seconds.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"

namespace latch {

namespace {

bool digitsOnly(std::u16string_view part) {
    return std::all_of(part.begin(), part.end(),
                       [](char16_t unit) { return unit >= u'0' && unit <= u'9'; });
}

}  // namespace

std::optional<std::chrono::milliseconds> parseSeconds(std::u16string_view text) {
    const std::size_t point = text.find(u'.');
    const std::u16string_view whole = text.substr(0, point);
    const std::u16string_view fraction =
        point == std::u16string_view::npos ? std::u16string_view() : text.substr(point + 1);
    // Either side may be empty but not both, so "." fails; a second point falls into the fraction
    // and fails there.
    if (whole.size() + fraction.size() == 0 || !digitsOnly(whole) || !digitsOnly(fraction)) {
        return std::nullopt;
    }
    const long long longest = kLongestSeconds.count();
    long long ms = 0;
    for (const char16_t unit : whole) {
        ms = std::min(ms * 10 + (unit - u'0'), longest);  // saturates: never wraps
    }
    ms = std::min(ms * 1000, longest);
    long long scale = 100;
    // "0.2567" gives 200 + 50 + 6 = 256; scale then reaches 0 and ends the loop.
    for (std::size_t i = 0; i < fraction.size() && scale > 0; ++i, scale /= 10) {
        ms += (fraction[i] - u'0') * scale;
    }
    return std::chrono::milliseconds(std::min(ms, longest));
}

std::u16string secondsText(std::chrono::milliseconds duration) {
    const auto ms = static_cast<std::uint64_t>(std::max<long long>(duration.count(), 0));
    std::u16string text = decimal(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps leading zeros: 50 ms gives "1050", then "050", then "05".
        std::u16string fraction = decimal(1000 + ms % 1000).substr(1);
        while (fraction.back() == u'0') {
            fraction.pop_back();
        }
        text += u"." + fraction;
    }
    return text;
}

}  // namespace latch
