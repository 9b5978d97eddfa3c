// Test support for latchrun_helper: the shell text that starts a command in the background, so
// the helper can leave grandchildren behind the way a careless script does, and the helper's
// own path for that command. One backend per OS (background_command_linux.cpp,
// background_command_win32.cpp).
//
// Thread safety: both may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace latch::test {

// A command for std::system that starts `words` (the program first; none holds a quote) and
// returns without waiting for it.
std::string inBackground(const std::vector<std::string>& words);

// The full path of the running program, in the form the OS's shell takes (argv[0] may be
// relative, or under wine a Linux path that cmd.exe reads as a switch).
std::string ownProgram();

}  // namespace latch::test
