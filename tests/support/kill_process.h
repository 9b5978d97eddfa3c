// Test support: ending a process that is no child of the test's (a server that started itself
// in the background), by its pid. One backend per OS (kill_process_linux.cpp,
// kill_process_win32.cpp).
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>

namespace latch::test {

// Ends process `pid` at once (SIGKILL, TerminateProcess) without waiting for it. False when it
// could not be ended (no such process, no right to).
bool killProcess(std::uint32_t pid);

}  // namespace latch::test
