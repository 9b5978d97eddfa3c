// Ending a process by its pid, Windows edition.
#include "platform/win32.h"
#include "tests/support/kill_process.h"

namespace latch::test {

bool killProcess(std::uint32_t pid) {
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    const bool ended = ::TerminateProcess(process, 128 + 9);
    ::CloseHandle(process);
    return ended;
}

}  // namespace latch::test
