// ChildProcess::State: a started child as both halves of ChildProcess see it. The portable
// half (child_process.cpp) gives every call its meaning; the OS half (child_process_linux.cpp,
// child_process_win32.cpp) implements the few operations below that need the OS.
//
// Thread safety: as ChildProcess, whose state this is: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launch/child_process.h"
#include "platform/system.h"

namespace latch {

struct ChildProcess::State {
    std::uint32_t pid = 0;
    // Linux: a pidfd, readable once the child has ended, invalid where the kernel has none.
    // Windows: the process handle.
    platform::Handle handle;
    platform::Handle stdinWrite;  // valid while the child's input is a pipe of ours
    std::optional<int> status;    // once the child has ended and its status is collected

    // Records the exit status once the child has ended, waiting at most `timeout` for that (no
    // limit when nullopt); true once it has. Portable.
    bool reap(std::optional<std::chrono::milliseconds> timeout);

    // ---- The OS half ----
    // Starts options.args (never empty) with the streams `options` asks for. Throws through
    // failStart when the program cannot be started.
    static std::unique_ptr<State> start(Options& options);
    // Waits at most `timeout` (no limit when nullopt) for the child to end and collects its
    // exit status; nullopt while it runs. Called only until it has given a status.
    std::optional<int> awaitExit(std::optional<std::chrono::milliseconds> timeout);
    // Ends the child at once (SIGKILL, TerminateProcess), without waiting for it.
    void terminate();
    // Writes all of `bytes` to the child's input pipe (stdinWrite is valid); false when the
    // child has closed its input or ended.
    bool writeInput(std::string_view bytes);
};

// Throws the error of a failed start: "cannot start PROGRAM: WHAT: the OS's text for CODE".
[[noreturn]] void failStart(const std::string& program, const std::string& what, int code);

}  // namespace latch
