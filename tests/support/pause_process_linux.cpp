// Pausing a process on Linux: SIGSTOP and SIGCONT, and the process's state in /proc to see the
// stop take effect (a signal is delivered a moment after kill(2) returns).
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <string>

#include "launch/child_process.h"
#include "tests/support/pause_process.h"

namespace latch::test {

namespace {

// The state letter of /proc/PID/stat: the field after the command's name in parentheses,
// which may itself hold spaces and parentheses.
char stateOf(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

}  // namespace

bool processesCanBePaused() {
    return true;
}

bool pauseProcess(std::uint32_t pid, std::chrono::milliseconds patience) {
    if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) {
        return false;
    }
    return pollUntil([pid] { return stateOf(pid) == 'T'; }, patience);
}

bool resumeProcess(std::uint32_t pid) {
    return pid != 0 && ::kill(static_cast<pid_t>(pid), SIGCONT) == 0;
}

}  // namespace latch::test
