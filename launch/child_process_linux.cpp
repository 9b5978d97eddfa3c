// ChildProcess on Linux, the OS half: posix_spawn with the child's standard streams set up by
// file actions, and a pidfd to wait for its end with a deadline. The child keeps its three
// standard streams and no other descriptor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_linux.h"
#include "launch/child_process.h"
#include "launch/child_process_backend.h"
#include "platform/system.h"

extern char** environ;

namespace latch {

using platform::Handle;

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void redirectToFile(posix_spawn_file_actions_t& actions, int fd, const std::string& path) {
    posix_spawn_file_actions_addopen(&actions, fd, path.empty() ? "/dev/null" : path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

}  // namespace

std::unique_ptr<ChildProcess::State> ChildProcess::State::start(Options& options) {
    const std::string& program = options.args.front();
    SpawnSetup setup;

    // The child starts with default signal handling and nothing blocked, whatever this test
    // process has changed, so it behaves as when started from a shell.
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&setup.attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attributes, &signals);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    Handle stdinRead;
    Handle stdinWrite;
    if (options.pipeStdin) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            failStart(program, "cannot create its input pipe", errno);
        }
        stdinRead = Handle(ends[0]);
        stdinWrite = Handle(ends[1]);
        // dup2 onto 0 clears close-on-exec for the child's copy only.
        posix_spawn_file_actions_adddup2(&setup.actions, ends[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    redirectToFile(setup.actions, 1, options.stdoutPath);
    redirectToFile(setup.actions, 2, options.stderrPath);
    // Every descriptor of ours is close-on-exec; one that another part of this process opened
    // without it (a library, a test) must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    std::vector<char*> argv;
    for (auto& arg : options.args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                     argv.data(), environ);
    if (result != 0) {
        failStart(program, "posix_spawn failed", result);
    }

    auto state = std::make_unique<State>();
    state->pid = static_cast<std::uint32_t>(pid);
    state->stdinWrite = std::move(stdinWrite);
    // The pid cannot be reused before we reap it, so the pidfd names our child.
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) {
        state->handle = Handle(pidfd);
    }
    return state;
}

std::optional<int> ChildProcess::State::awaitExit(
    std::optional<std::chrono::milliseconds> timeout) {
    const auto child = static_cast<pid_t>(pid);
    std::optional<int> code;
    if (!timeout) {
        code = process::reapChild(child, true);
    } else if (handle.valid()) {
        const bool ended = process::waitForEnd(static_cast<int>(handle.get()), *timeout);
        code = process::reapChild(child, ended);
    } else {
        // No pidfd (a kernel without pidfd_open): look again every few milliseconds.
        pollUntil(
            [&] {
                code = process::reapChild(child, false);
                return code.has_value();
            },
            *timeout);
    }
    if (code) {
        handle.reset();
    }
    return code;
}

void ChildProcess::State::terminate() {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool ChildProcess::State::writeInput(std::string_view bytes) {
    // A child that closed its input would raise SIGPIPE here: block it on this thread for the
    // write, and take back any SIGPIPE the write raised, so the test sees a failed write.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);

    const int fd = static_cast<int>(stdinWrite.get());
    bool written = true;
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            written = false;
            if (errno == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
                const timespec now{0, 0};
                sigtimedwait(&pipeSignal, nullptr, &now);
            }
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

std::string siblingProgram(std::string_view name) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::string(name);  // no /proc: the PATH finds it, if anything does
    }
    return (self.parent_path() / name).string();
}

}  // namespace latch
