// Pausing a process on Windows: there is no signal that stops a process where it stands.
#include "tests/support/pause_process.h"

namespace latch::test {

bool processesCanBePaused() {
    return false;
}

bool pauseProcess(std::uint32_t, std::chrono::milliseconds) {
    return false;
}

bool resumeProcess(std::uint32_t) {
    return false;
}

}  // namespace latch::test
