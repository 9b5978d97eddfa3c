// Ending a process by its pid, Linux edition.
#include <signal.h>
#include <sys/types.h>

#include "tests/support/kill_process.h"

namespace latch::test {

bool killProcess(std::uint32_t pid) {
    return pid != 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace latch::test
