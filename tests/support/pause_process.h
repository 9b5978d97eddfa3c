// Test support: stopping a process where it stands and letting it go on, as a debugger, a
// frozen machine or a long pause of its own would. One backend per OS (pause_process_linux.cpp,
// pause_process_win32.cpp).
//
// Thread safety: may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace latch::test {

// True where a process can be paused from outside (Linux: SIGSTOP); false on Windows.
bool processesCanBePaused();

// Stops process `pid` (SIGSTOP) and waits up to `patience` until it stands still. False when
// it could not be stopped, or did not stop in time, and always where processesCanBePaused()
// is false.
bool pauseProcess(std::uint32_t pid, std::chrono::milliseconds patience);

// Lets a paused process `pid` go on (SIGCONT). False when it could not be told.
bool resumeProcess(std::uint32_t pid);

}  // namespace latch::test
