// Child processes and the environment: the OS services latchrun needs to run a command while it
// holds a lock, so that neither the command nor anything it starts outlives the lock. One
// backend implements this header per OS (supervisor_linux.cpp, supervisor_win32.cpp); CMake compiles
// exactly one of them.
//
// Thread safety: everything here belongs to the main thread of a single-threaded program:
// runSupervised forks on Linux (on Windows the supervisor keeps one watcher thread of its own),
// and a Child takes over how the program answers stop requests and child ends. At most one Child
// exists at a time. setEnvironment must not run while other threads read the environment.
// stderrIsTerminal, argumentIsText and canBecomeCommand are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pipe.h"
#include "platform/system.h"

namespace latch::process {

// How the supervisor (below) ended, as the program that was started sees it.
struct Supervised {
    int status = 0;              // the exit status to give
    std::optional<int> endedBy;  // the signal that ended the supervisor, if one did (Linux)
};

// Runs `supervisor` in the process that will hold the lock and outlive everything the command
// starts, and returns how it ended.
// - Linux: forks. The program that was started stays as the front: it keeps its pid, passes stop
//   requests sent to it (kill) on to the supervisor, and waits for the supervisor's end. The
//   supervisor is a child subreaper, so every process the command leaves behind is reparented to
//   it rather than to init; until it starts a command it dies with the front; once it has, a
//   front that ends (even by SIGKILL) is noticed by Child::watch. The returned status is the
//   supervisor's exit status. When a stop signal (SIGINT, SIGTERM, SIGHUP) ended the supervisor,
//   the front ends by the same signal and does not return.
// - Windows: starts this program once more, with the same command line, as the supervisor,
//   and waits for its exit code, ignoring Ctrl+C meanwhile. The supervisor (told so by an
//   environment variable naming the front's inherited process handle, which it removes so its
//   commands never see it) runs `supervisor`; it ends as soon as the front ends until it starts
//   a command, and then Child::watch notices. Child's job object collects what the command
//   starts.
Supervised runSupervised(const std::function<int()>& supervisor);

// Why a command could not be started. code() is the OS error code.
class StartError : public platform::SystemError {
  public:
    StartError(std::string what, int code, bool notFound)
        : SystemError(std::move(what), code), programMissing(notFound) {}
    // True when there is no such program (a shell reports 127), false when it exists but cannot
    // be run (not executable, a bad format: 126), or resources ran out.
    bool notFound() const noexcept { return programMissing; }

  private:
    bool programMissing;
};

// How long the command and what it started have, after a request to end (SIGTERM or SIGHUP
// sent with kill; Windows: Ctrl+Break), before all of it is ended outright.
constexpr std::chrono::seconds kStopGrace{10};

// A command running as a child process of the supervisor, with everything it starts.
//
// While a Child lives, stop requests go to the command rather than ending this program:
// - Linux: SIGINT, SIGTERM and SIGHUP sent to this program with kill (or passed on by the front)
//   are passed on to the command, and once it has ended (a shell that dies of the signal while
//   its step runs, say), to each process it left running. Those the terminal sends already
//   reach the command, a member of the foreground process group, and are not passed on a
//   second time. A signal this program inherited as ignored stays ignored, for the command as
//   well. SIGTERM and SIGHUP sent with kill are requests to end: what still runs kStopGrace
//   after the first of them is ended (watch() gives StopOverdue). SIGINT may be an interrupt
//   the command answers and goes on, and sets no such limit.
// - Windows: Ctrl+C and Ctrl+Break, which the console sends to the command and every process
//   it started too, no longer end this program. Ctrl+Break is a request to end, with the same
//   kStopGrace.
class Child {
  public:
    // Starts this program's own arguments from index `first` on (index 0 is the program
    // itself, as console::arguments counts) as a command: the first is the program, searched
    // for the way the OS does (Linux: PATH, as execvp; Windows: as CreateProcessW, ".exe"
    // added when there is no extension). The arguments reach it untouched by any text
    // conversion. The command inherits the environment and the standard streams, and stays in
    // this program's process group (the terminal's foreground job); on Linux it starts with
    // SIGPIPE at its default action, whatever this program did with it.
    // Throws StartError, naming the program and the reason.
    static Child start(int argc, char** argv, std::size_t first);
    // Runs `script` through the system's shell: /bin/sh -c on Linux, cmd.exe /d /s /c on
    // Windows. Throws StartError.
    static Child startShell(std::u16string_view script);

    Child() noexcept;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    // Ends the command and everything it started, and waits until all of it has ended.
    ~Child();

    enum class Watch {
        Ended,            // the command and every process it started have ended (with
                          // Until::CommandEnded, the command itself): status()
        ConnectionEnded,  // the connection ended (whatever arrived on it was read and dropped)
        FrontEnded,       // the front process of runSupervised has ended
        StopOverdue,      // kStopGrace after a request to end, something still ran: the
                          // command and every process it started have been ended: status()
    };
    // Waits until the command and every process it started (Linux: every descendant, which a
    // subreaper collects; Windows: every process of its job, looked at every 50 ms once the
    // command itself has ended) have ended, or `connection` ends, or the front ends, or a
    // request to end has gone unheeded for kStopGrace, whichever comes first; with no request
    // to end, with no time limit. Nothing is expected on the connection while the lock is
    // held; a message that comes is read and dropped.
    // With Until::CommandEnded, the command's own end is enough: what it started may go on.
    enum class Until { AllEnded, CommandEnded };
    Watch watch(platform::PipeConnection& connection, Until until = Until::AllEnded);

    // After watch() gave Ended with Until::CommandEnded: lets every process the command
    // started and left running go on by itself. The Child no longer ends them, on end() nor at
    // its own end (Linux: they stay children of this program until it ends, then of the
    // system's; Windows: their job no longer ends them when it closes).
    void leaveRunning();

    // The command's exit status once watch() has returned Ended or StopOverdue (Linux: 128 +
    // the signal number when a signal ended it; Windows: the exit code as it stands).
    std::optional<int> status() const noexcept;

    // Ends the command and every process it started at once (SIGKILL; Windows: the whole job),
    // and returns once all of them have ended.
    void end();

    struct State;

  private:
    std::unique_ptr<State> state;
};

// True when this program may become its command while it holds the lock (latchrun -F): on
// Linux, where an exec keeps the process, its main thread and the connection; not on
// Windows, where a program cannot become another, and a new process would be another client.
bool canBecomeCommand() noexcept;

// Replaces this program with the command of its arguments from index `first` on (found as
// Child::start finds it), or with /bin/sh -c `script`, keeping `connection` open across the
// exec, so that the command holds what this program held. The caller must be the main thread
// (its id the process id: the server watches the thread that sent Open, and an exec from any
// other thread would end that thread) and the program's only thread. The command starts with
// SIGPIPE at its default action. Returns only by throwing: StartError when the exec fails (the
// connection is then as it was), platform::SystemError when the caller is not the main thread
// or the OS cannot do it (Windows).
[[noreturn]] void becomeCommand(platform::PipeConnection& connection, int argc, char** argv,
                                std::size_t first);
[[noreturn]] void becomeShell(platform::PipeConnection& connection, std::u16string_view script);

// Sets an environment variable of this process, which the commands it starts inherit. Throws
// platform::SystemError when the OS refuses (no memory, a name it does not accept).
void setEnvironment(std::u16string_view name, std::u16string_view value);
// Removes an environment variable of this process (nothing when it has none), so the commands
// it starts do not inherit it. Throws platform::SystemError when the OS refuses.
void unsetEnvironment(std::u16string_view name);

// True when standard error is a terminal (a console on Windows), where a person may be waiting
// for news.
bool stderrIsTerminal() noexcept;

// True when argument `index` of this program's arguments is text as the OS passes it (Linux:
// valid UTF-8; Windows: any wide string), so that console::arguments gives it without
// replacing anything.
bool argumentIsText(int argc, char** argv, std::size_t index);

}  // namespace latch::process
