// Starting other programs and driving them: ChildProcess starts a real program as a child
// process, feeds its standard input, sends its output to files, and waits for or kills it with
// a deadline; with it come the few helpers a program that starts its siblings needs (their
// paths next to this program, pipe names nobody else uses, polling with a deadline).
// latchbench and the tests use it. ChildProcess is child_process.cpp over one OS backend
// (child_process_linux.cpp, child_process_win32.cpp).
//
// Thread safety: a ChildProcess belongs to one thread at a time. The free functions are
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace latch {

class ChildProcess {
  public:
    struct Options {
        std::vector<std::string> args;  // args[0] is the program's path
        std::string stdoutPath;         // empty: the null device
        std::string stderrPath;         // empty: the null device
        bool pipeStdin = false;         // false: stdin is the null device
    };

    // Throws std::runtime_error when the program cannot be started.
    static ChildProcess start(Options options);

    ChildProcess() noexcept;
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    // Kills the process if it still runs, and reaps it.
    ~ChildProcess();

    std::uint32_t pid() const;
    bool writeStdin(std::string_view bytes);
    void closeStdin();
    // The exit status (128 + signal number when a signal ended it), or nullopt when the process
    // still runs at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    // Ends the process at once (SIGKILL, TerminateProcess) and reaps it.
    void kill();

    struct State;

  private:
    std::unique_ptr<State> state;
};

// Calls `done` until it returns true or `timeout` passes; returns its last answer. Sleeps a
// few milliseconds between calls.
bool pollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A text no other process or call of this process gets: the pid, a per-process counter and a
// random number, so neither a parallel process nor a leftover of an earlier run can collide.
std::string uniqueSuffix();

// A pipe name no other test or run uses.
std::string uniquePipeName(std::string_view stem);

// The path of program `name` (latchyard, latchbench, …) in the folder of the running program,
// with this OS's executable suffix: programs installed or built together find each other
// wherever that folder is.
std::string siblingProgram(std::string_view name);

}  // namespace latch
