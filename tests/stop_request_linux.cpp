// The stop request on Linux: SIGTERM.
#include <signal.h>

#include "tests/stop_request.h"

namespace latch::test {

bool sendStopRequest(std::uint32_t pid) {
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

}  // namespace latch::test
