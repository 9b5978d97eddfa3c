// What the Linux backends that run child processes share (client/supervisor_linux.cpp for
// latchrun's command, launch/child_process_linux.cpp for the programs that bench and tests
// start): collecting a child's exit status and waiting for its end with a deadline. For
// *_linux.cpp files only.
//
// Thread safety: as waitpid and poll; a child is reaped by one thread.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace latch::process {

// The exit status of the child `pid` once it has ended, reaping it; with `block`, waits for
// the end. 128 + the signal number when a signal ended it, as a shell reports it. nullopt while
// it runs, or when it is not a child of this process (any more).
inline std::optional<int> reapChild(pid_t pid, bool block) {
    int raw = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result != pid) {
        return std::nullopt;
    }
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
}

// Waits until the process of `pidfd` has ended, at most `timeout` when given; interruptions
// are waited through. True once it has ended; false when the time is up or the wait fails.
inline bool waitForEnd(int pidfd, std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        int limit = -1;
        if (timeout) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            limit = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
        }
        pollfd ended{pidfd, POLLIN, 0};
        const int ready = ::poll(&ended, 1, limit);
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace latch::process
