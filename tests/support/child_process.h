// Test support: start a real program as a child process, feed its standard input, capture its
// output in files, and wait for or kill it with a deadline. ChildProcess is child_process.cpp
// over one OS backend (child_process_linux.cpp, child_process_win32.cpp).
//
// Thread safety: a ChildProcess belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace latch::test {

using namespace std::chrono_literals;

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
    std::optional<int> wait(std::chrono::milliseconds timeout = 20s);
    bool running();
    // Ends the process at once (SIGKILL, TerminateProcess) and reaps it.
    void kill();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Calls `done` until it returns true or `timeout` passes; returns its last answer. Sleeps a
// few milliseconds between calls.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);

// The whole content of a file, empty when it does not exist. Where programs end their lines
// with "\r\n" (Windows), such a line end reads as "\n".
std::string readFile(const std::string& path);

// A fresh file path in a temporary folder of the test process, removed with its files when
// the process exits (the file itself is not created).
std::string tempPath(std::string_view stem);

// A pipe name no other test or run uses.
std::string uniquePipeName(std::string_view stem);

// The folder of the programs under test (latchyard, latchhand, helpers), with a trailing
// separator, and the executable suffix of this OS ("" or ".exe").
std::string programPath(std::string_view name);

// True when the tests run under wine rather than on Windows or Linux itself.
bool runningUnderWine();

// True where the programs end their text lines with "\r\n".
bool linesEndWithCarriageReturn();

// A command prefix that runs a program as another, unprivileged user, when the tests can do
// that (Linux, as root, with setpriv); empty otherwise.
std::vector<std::string> asAnotherUser();

}  // namespace latch::test
