// What the Linux backend files of the platform layer share: the state of a connection, the
// calls one file makes of another, and the older kernels' ways the watch falls back on. For
// platform/*_linux.cpp only. Who defines what: system_linux.cpp the errors, pipe_linux.cpp the
// socket helpers, watch_linux.cpp the pidfd calls, watch_fallback_linux.cpp the rest.
//
// Thread safety: as each function says; the fallback switches and the watcher are
// thread-safe.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/pipe.h"
#include "platform/system.h"

namespace latch::platform {

// ---- Errors (system_linux.cpp) ------------------------------------------------------------

// The one place an OS error code becomes an exception; `what` names what failed and the OS's
// text for `code` follows it.
[[noreturn]] void throwSystemError(const std::string& what, int code);

// True for the codes that say the process or the system has no descriptor or memory to spare
// just now, which says nothing of what was asked for.
bool outOfResources(int code);

// ---- Sockets (pipe_linux.cpp) -------------------------------------------------------------

struct PipeConnection::State {
    Handle socket;
    // Where the peer is checked without SO_PEERPIDFD: a pidfd of the peer's process and its
    // start time, both taken right after accept, the earliest moment the server can see it.
    // The watches that need a pidfd of the process share this one.
    std::shared_ptr<const Handle> peerProcess;
    std::uint64_t peerStart = 0;
};

// A pipe path as an abstract-namespace address: a NUL byte, then the path's UTF-8 bytes, with
// no trailing NUL. Nothing touches the file system.
struct PipeAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// Throws SystemError starting with `failure` when the path is too long for an address.
PipeAddress pipeAddress(const std::string& path, const std::string& failure);
// A new SOCK_SEQPACKET socket; throws SystemError starting with `failure`.
Handle pipeSocket(const std::string& failure);
// Who is at the other end of `socket`; pid 0 when the OS cannot tell.
ucred peerCredentials(int socket);

// ---- Pidfds (watch_linux.cpp) -------------------------------------------------------------

long openPidfd(pid_t pid, unsigned flags);
// True once the process or thread of `pidfd` has ended.
bool pidfdEnded(int pidfd);

// ---- The older kernels' ways (watch_fallback_linux.cpp) -----------------------------------

// Whether to use pidfds of threads (PIDFD_THREAD, Linux 6.9) and pidfds of a socket's peer
// (SO_PEERPIDFD, Linux 6.5): false when LATCH_FALLBACK forces the older way or the kernel
// was found to lack the feature, which the ...Missing calls record.
bool useThreadPidfds();
bool usePeerPidfds();
void threadPidfdsMissing();
void peerPidfdsMissing();

// What /proc tells of one task: its state letter and its start time (clock ticks after boot),
// which together tell a live task from a zombie and from a later task given the same id.
struct TaskStat {
    char state = '?';
    std::uint64_t start = 0;
};

// A task's stat from /proc; nullopt when there is no such task. SystemError when the process
// has no descriptor to spare for the look, which says nothing about the task.
std::optional<TaskStat> processStat(pid_t pid);
std::optional<TaskStat> threadStat(pid_t pid, pid_t tid);
bool running(const std::optional<TaskStat>& stat);
// Whether /proc still lists thread `tid` of process `pid`.
bool taskListed(pid_t pid, pid_t tid);

// Without SO_PEERPIDFD: pins the peer of a connection just accepted by a pidfd of its process
// and its start time (the connection's peerProcess and peerStart).
void pinPeer(PipeConnection::State& connection);
// The pidfd pinPeer took, while process `pid` is still the one it pinned; null otherwise.
std::shared_ptr<const Handle> pinnedPeer(const PipeConnection::State& connection, pid_t pid);

// A thread the watcher looks for in /proc, for kernels without PIDFD_THREAD.
struct WatchedThread {
    pid_t pid = 0;
    pid_t tid = 0;
    std::atomic<bool> ended{false};
    std::atomic<bool> dropped{false};  // its watch is gone
    std::atomic<pid_t> sleeper{0};     // the thread waiting on it, to be woken
};

// Has the watcher look for `thread` until it has ended or is dropped, and wake its sleeper
// then.
void watchThread(std::shared_ptr<WatchedThread> thread);

// The signal mask a waiting thread's ppoll() uses: its own, with the watcher's wake signal let
// through. The thread itself keeps that signal blocked from its first call on, so call it
// before the thread becomes a sleeper.
const sigset_t& waitMask();

}  // namespace latch::platform
