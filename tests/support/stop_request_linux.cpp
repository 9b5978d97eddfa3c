// The stop request and the interrupt on Linux: SIGTERM and SIGINT.
#include <signal.h>

#include "tests/support/stop_request.h"

namespace latch::test {

bool sendStopRequest(std::uint32_t pid) {
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

bool sendInterrupt(std::uint32_t pid) {
    return ::kill(static_cast<pid_t>(pid), SIGINT) == 0;
}

}  // namespace latch::test
