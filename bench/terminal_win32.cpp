// No pseudo-terminal on Windows for a child's standard output path: the terminal figures are
// measured on Linux.
#include "bench/terminal.h"

namespace latch::bench {

std::unique_ptr<TerminalSink> TerminalSink::open() {
    return nullptr;
}

}  // namespace latch::bench
