// The platform helper's one OS service of its own. One backend per OS
// (platform_helper_linux.cpp, platform_helper_win32.cpp).
#pragma once

namespace latch::test {

// Starts a child process that goes on from here with everything this one has open. True in
// the child; false in the parent, and where the OS cannot (Windows), in the only process.
bool startOrphan();

}  // namespace latch::test
