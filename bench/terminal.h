// A pseudo-terminal for a server's console, read as a terminal emulator reads it: as fast as it
// comes, counting the bytes and the screens (each starts by clearing). One backend per OS
// (terminal_linux.cpp; terminal_win32.cpp has none).
//
// Thread safety: the sink reads on a thread of its own; tally() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace latch::bench {

struct OutputTally {
    std::uint64_t bytes = 0;
    std::uint64_t screens = 0;
};

class TerminalSink {
  public:
    // nullptr where the OS offers no pseudo-terminal to a child's standard output.
    static std::unique_ptr<TerminalSink> open();
    virtual ~TerminalSink() = default;

    // The terminal's device path, for a child to open as its standard output.
    virtual const std::string& path() const = 0;
    virtual OutputTally tally() const = 0;
};

}  // namespace latch::bench
