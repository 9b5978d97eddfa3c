// latchbench's options: its parse() reads its command line with them, and the command-line
// fuzz target (fuzz/fuzz_options.cpp) reads any with them, so both always read the same table.
#pragma once

#include "common/options.h"

namespace latch::benchOptions {

enum Key {
    kShort,
    kSeconds,
    kP2,
    kP3,
    kP4,
    kP4Long,
    kDeparting,
    kReaders,
    kNullConsole,
    kPipe,
    kServer
};

inline constexpr options::Letters kLetters = options::Letters::Alone;

inline constexpr options::Option kOptions[] = {{kShort, 0, "short"},
                                               {kSeconds, 0, "seconds", true},
                                               {kP2, 0, "p2", true},
                                               {kP3, 0, "p3", true},
                                               {kP4, 0, "p4", true},
                                               {kP4Long, 0, "p4-long", true},
                                               {kDeparting, 0, "departing", true},
                                               {kReaders, 0, "rw", true},
                                               {kNullConsole, 0, "null-console"},
                                               {kPipe, 0, "pipe", true},
                                               {kServer, 0, "server", true}};

}  // namespace latch::benchOptions
