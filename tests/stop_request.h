// Test support for latchrun's tests: the stop request a user sends a running program from
// outside. One backend per OS (stop_request_linux.cpp, stop_request_win32.cpp).
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>

namespace latch::test {

// Sends SIGTERM to process `pid`. False when it could not be sent, and always on Windows,
// which has no such request for a console program that shares no process group with the test.
bool sendStopRequest(std::uint32_t pid);

}  // namespace latch::test
