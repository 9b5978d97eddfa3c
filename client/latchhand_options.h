// latchhand's options: its parse() reads its command line with them, and the command-line
// fuzz target (fuzz/fuzz_options.cpp) reads any with them, so both always read the same table.
#pragma once

#include "common/options.h"

namespace latch::handOptions {

enum LongOnly { kConnectTimeout = 256 };

inline constexpr options::Letters kLetters = options::Letters::Alone;

inline constexpr options::Option kOptions[] = {
    {'h', 'h', "help"}, {'V', 'V', "version"}, {kConnectTimeout, 0, "connect-timeout", true}};

}  // namespace latch::handOptions
