// latchrun's options: its parse() reads its command line with them, and the command-line fuzz
// target (fuzz/fuzz_options.cpp) reads any with them, so both always read the same table.
#pragma once

#include "common/options.h"

namespace latch::runOptions {

enum LongOnly { kConnectTimeout = 256, kFcntl, kStart, kLength };

inline constexpr options::Letters kLetters = options::Letters::Grouped;

inline constexpr options::Option kOptions[] = {
    {'h', 'h', "help"},
    {'V', 'V', "version"},
    {'v', 'v', "verbose"},
    {'x', 'x', "exclusive"},
    {'x', 'e', ""},
    {'s', 's', "shared"},
    {'n', 'n', "nonblock"},
    {'n', 0, "nonblocking"},
    {'n', 0, "nb"},
    {'w', 'w', "wait", true},
    {'w', 0, "timeout", true},
    {'E', 'E', "conflict-exit-code", true},
    {'o', 'o', "close"},
    {'F', 'F', "no-fork"},
    {'c', 'c', "command", true},
    {kConnectTimeout, 0, "connect-timeout", true},
    // flock(1)'s, which cannot apply to a lock that lives in a server.
    {'u', 'u', "unlock"},
    {kFcntl, 0, "fcntl"},
    {kStart, 0, "start", true},
    {kLength, 0, "length", true},
};

}  // namespace latch::runOptions
