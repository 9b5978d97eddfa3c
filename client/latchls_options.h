// latchls's options: its parse() reads its command line with them, and the command-line fuzz
// target (fuzz/fuzz_options.cpp) reads any with them, so both always read the same table.
#pragma once

#include "common/options.h"

namespace latch::lsOptions {

enum LongOnly { kJson = 256, kWatch };

inline constexpr options::Letters kLetters = options::Letters::Alone;

inline constexpr options::Option kOptions[] = {
    {'h', 'h', "help"}, {'V', 'V', "version"}, {kJson, 0, "json"}, {kWatch, 0, "watch"}};

}  // namespace latch::lsOptions
