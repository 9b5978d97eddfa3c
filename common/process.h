// Child processes and the environment: the OS services latchrun needs to run a command while it
// holds a lock. One backend implements this header per OS (process_linux.cpp,
// process_win32.cpp); CMake compiles exactly one of them.
//
// Thread safety: a Child belongs to the thread that started it, for its whole life: on Linux
// the command is tied to that thread and is ended when it ends, so start it from a thread that
// lives for the whole run (the main thread). At most one Child exists at a time, since it takes
// over how this program answers stop requests. setEnvironment must not run while other threads
// read the environment. stderrIsTerminal is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace latch::process {

// A command running as a child process, which never outlives this program: however this
// program ends, even killed outright, the command is ended with it (Linux: SIGKILL through
// PR_SET_PDEATHSIG, on the command's own process; Windows: a job object that kills every
// process in it, the command's own children included, once this program's handle on it closes).
//
// While a Child lives, stop requests go to the command rather than ending this program, which
// goes on waiting for the command:
// - Linux: SIGINT, SIGTERM and SIGHUP sent to this program (kill) are passed on to the command.
//   Those the terminal sends already reach the command, a member of the foreground process
//   group, and are not passed on a second time. A signal this program inherited as ignored
//   stays ignored, for the command as well.
// - Windows: Ctrl+C and Ctrl+Break, which the console sends to the command too, no longer end
//   this program.
class Child {
  public:
    // Starts this program's own arguments from index `first` on (index 0 is the program
    // itself, as console::arguments counts) as a command: the first is the program, searched
    // for the way the OS does (Linux: PATH, as execvp; Windows: as CreateProcessW, ".exe"
    // added when there is no extension). The arguments reach it untouched by any text
    // conversion. The command inherits the environment and the standard streams; on Linux it
    // starts with SIGPIPE at its default action, whatever this program did with it.
    // Throws platform::SystemError, naming the program and the reason, when it cannot be
    // started (not found, not executable, no resources); code() is the OS error code.
    static Child start(int argc, char** argv, std::size_t first);

    Child() noexcept;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    // Ends the command if it still runs and waits for it.
    ~Child();

    // Waits until the command has ended, at most `timeout` when given. Its exit status (Linux:
    // 128 + the signal number when a signal ended it; Windows: the exit code as it stands), or
    // nullopt when it still runs when the time is up.
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = {});

    // Ends the command at once (SIGKILL; Windows: the whole job). wait() then gives its status.
    void kill();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Sets an environment variable of this process, which the commands it starts inherit. Throws
// platform::SystemError when the OS refuses (no memory, a name it does not accept).
void setEnvironment(std::u16string_view name, std::u16string_view value);

// True when standard error is a terminal (a console on Windows), where a person may be waiting
// for news.
bool stderrIsTerminal() noexcept;

}  // namespace latch::process
