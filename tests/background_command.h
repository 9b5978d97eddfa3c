// Test support for latchrun_helper: the shell text that starts a command in the background, so
// the helper can leave grandchildren behind the way a careless script does. One backend per OS
// (background_command_linux.cpp, background_command_win32.cpp).
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <vector>

namespace latch::test {

// A command for std::system that starts `words` (the program first; none holds a quote) and
// returns without waiting for it.
std::string inBackground(const std::vector<std::string>& words);

}  // namespace latch::test
