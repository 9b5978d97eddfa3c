// latchyard's options: its parse() (server/main.cpp) reads its command line with them, and the
// command-line fuzz target (fuzz/fuzz_options.cpp) reads any with them, so both always read
// the same table.
#pragma once

#include "common/options.h"

namespace latch::yardOptions {

enum LongOnly { kListing = 256, kBackground, kLog };

inline constexpr options::Letters kLetters = options::Letters::Alone;

inline constexpr options::Option kOptions[] = {{'h', 'h', "help"},
                                               {'V', 'V', "version"},
                                               {kListing, 0, "listing", true},
                                               {kBackground, 0, "background"},
                                               {kLog, 0, "log"}};

}  // namespace latch::yardOptions
