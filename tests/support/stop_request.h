// Test support for the client programs' tests: the stop request and the interrupt a user sends
// a running program from outside. One backend per OS (stop_request_linux.cpp,
// stop_request_win32.cpp).
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>

namespace latch::test {

// Sends SIGTERM to process `pid`. False when it could not be sent, and always on Windows,
// which has no such request for a console program that shares no process group with the test.
bool sendStopRequest(std::uint32_t pid);

// Sends process `pid` the user's interrupt: SIGINT, as Ctrl+C at a terminal does. False when
// it could not be sent, and always on Windows, where Ctrl+C and Ctrl+Break reach the processes
// of a console, never one process the test started without one.
bool sendInterrupt(std::uint32_t pid);

}  // namespace latch::test
