// The stop request on Windows: there is none to send from outside (a console control event
// reaches a whole process group or console, the test's own included).
#include "tests/support/stop_request.h"

namespace latch::test {

bool sendStopRequest(std::uint32_t) {
    return false;
}

bool sendInterrupt(std::uint32_t) {
    return false;
}

}  // namespace latch::test
