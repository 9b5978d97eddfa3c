// The platform layer: the few operating-system services latchyard and latchhand rely on,
// behind small move-only types. One backend implements this header per OS
// (platform_linux.cpp, platform_win32.cpp); CMake compiles exactly one of them. OS headers
// appear only in the *_linux.cpp and *_win32.cpp backends (this one, the console's, the child
// processes') and the backends' own internal headers (win32.h, child_linux.h, child_win32.h).
//
// Thread safety: a Handle, Event, ThreadWatch or PipeConnection object belongs to one thread
// at a time (it may be moved to another), with two exceptions: Event::set, and
// PipeConnection::trySend while the owning thread is waiting in waitForClient, may be called
// from any thread. The free functions are thread-safe.
//
// Errors: set-up operations (creating a listener, connecting, creating an event) throw
// SystemError, which carries the OS error code captured before any clean-up. Operations on a
// live connection report failure through their result instead, since a client going away is
// an ordinary event for the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace latch::platform {

using ThreadId = std::uint32_t;
using ProcessId = std::uint32_t;

// The one error type of the platform layer: an OS error code (errno or GetLastError()) and a
// sentence naming what failed and why, ready to follow a program's name: what() is, for instance,
// "cannot serve \\.\pipe\NAME: another process already serves this name".
class SystemError : public std::runtime_error {
  public:
    SystemError(std::string what, int code);
    int code() const noexcept { return code_; }

  private:
    int code_;
};

// The calling thread's OS error code (errno or GetLastError()), read before anything else runs.
int lastErrorCode() noexcept;

// The OS's description of an error code, in UTF-8.
std::string errorText(int code);

// Owns one OS handle (a file descriptor on Linux, a HANDLE on Windows) and closes it when
// destroyed or reassigned.
class Handle {
  public:
    using Native = std::intptr_t;
    static constexpr Native kInvalid = -1;

    Handle() noexcept = default;
    explicit Handle(Native native) noexcept : native_(native) {}
    Handle(Handle&& other) noexcept : native_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    bool valid() const noexcept { return native_ != kInvalid; }
    Native get() const noexcept { return native_; }
    Native release() noexcept;
    void reset() noexcept;

  private:
    Native native_ = kInvalid;
};

// An auto-reset event: set() signals it; a wait that reports it consumes the signal.
class Event {
  public:
    // Throws SystemError.
    static Event create();

    Event() noexcept = default;  // no event, until one is assigned

    void set();
    const Handle& handle() const noexcept { return handle_; }

  private:
    explicit Event(Handle handle) noexcept : handle_(std::move(handle)) {}
    Handle handle_;
};

// What a client or server knows of the process at the other end of a connection.
struct Peer {
    ProcessId processId = 0;
    // True when the peer runs as this process's user or as the administrator (root).
    bool trusted = false;
};

class ThreadWatch;

// What waitForClient() found, in this order of precedence: the watched thread's end comes
// before a message that is waiting, and a message before the end of the connection (what a
// client sent before it closed is still read). A message is reported only when it was sent
// while the watched thread still ran. Woken: the wake event was set.
enum class ClientEvent { ThreadEnded, Message, Room, ConnectionEnded, Woken, Failed };

// One connected end of a pipe instance. Each message sent is delivered whole as one message.
class PipeConnection {
  public:
    // Connects to a server listening on `path` (see request.h's pipePath). Waits briefly for a
    // free instance where the OS has busy instances. Throws SystemError naming the path.
    static PipeConnection connect(std::u16string_view path);

    PipeConnection() noexcept;
    PipeConnection(PipeConnection&&) noexcept;
    PipeConnection& operator=(PipeConnection&&) noexcept;
    // Closes the connection; a write still on its way is given up.
    ~PipeConnection();

    bool valid() const noexcept;
    // The OS handle, for the other backends that wait on it beside handles of their own (the
    // process backends); it stays this connection's.
    const Handle& handle() const noexcept;

    // Reads one message into `buffer`. Returns the message's true size, which is larger than the
    // buffer when the message was (the excess is discarded), or nullopt when the read failed:
    // the peer has closed its end, the connection broke, or, with a timeout, none came in time
    // (then `timedOut`, if given, is set). A zero-length message returns 0 where the OS can tell
    // it from the end of the connection; on Linux this blocking read cannot, and it reads as the
    // end (receive() after waitForClient() can).
    std::optional<std::size_t> read(std::span<std::byte> buffer,
                                    std::optional<std::chrono::milliseconds> timeout = {},
                                    bool* timedOut = nullptr);
    // Sends `data` as one message, waiting for room if need be; false on failure. Never raises
    // a signal.
    bool write(std::span<const std::byte> data);

    // Sends `data` as one message without ever waiting. Full: the peer has not read enough for
    // the message to fit now (nothing was sent; waitForClient() tells when it fits). Failed:
    // the connection has ended or broken.
    enum class SendResult { Sent, Full, Failed };
    SendResult trySend(std::span<const std::byte> data);
    // Reads the message that waitForClient() reported, without waiting: its true size (0 for a
    // zero-length message), or nullopt when the connection has ended instead.
    std::optional<std::size_t> receive(std::span<std::byte> buffer);

    // Returns once the peer can read everything written so far, even after this end closes.
    void flush();
    // Parts the connection from its peer (server side); the handle stays open until destroyed.
    // Also ends a wait on this connection in another thread (it reports the end).
    void disconnect();
    // The process at the other end; nullopt when the OS cannot tell.
    std::optional<Peer> peer() const;

    struct State;

  private:
    explicit PipeConnection(std::unique_ptr<State> state) noexcept;
    friend class PipeListener;
    friend class ThreadWatch;
    friend ClientEvent waitForClient(PipeConnection&, const ThreadWatch*, const Event*, bool,
                                     bool);

    std::unique_ptr<State> state_;
};

// A watch on one thread of the process at the other end of a server's connection: it tells
// when that thread has ended. Opening it checks that the thread belongs to that process, pinned
// so that neither a reused process id nor a reused thread id can stand in for it.
class ThreadWatch {
  public:
    // Watches thread `id` of the peer of `connection`. An empty watch when that is not a
    // running thread of the peer (or the peer has ended). Throws SystemError when the OS has no
    // handle or memory to spare just now: the thread may well be running, and asking again
    // later can succeed.
    static ThreadWatch open(const PipeConnection& connection, ThreadId id);

    ThreadWatch() noexcept;
    ThreadWatch(ThreadWatch&&) noexcept;
    ThreadWatch& operator=(ThreadWatch&&) noexcept;
    ~ThreadWatch();

    bool valid() const noexcept { return state_ != nullptr; }
    // True once the thread has ended (and for an empty watch), without waiting.
    bool ended() const;

    struct State;

  private:
    friend ClientEvent waitForClient(PipeConnection&, const ThreadWatch*, const Event*, bool,
                                     bool);
    std::unique_ptr<State> state_;
};

// Waits with no time limit on the server's end of a client connection and the thread watched
// for it, together: for the thread's end (when `thread` is given), a message (when `message`),
// room for one more 520-byte message (when `room`), the connection's end (always), and `wake`
// being set (when given; a reported wake is consumed, the event is auto-reset). Failed when a
// handle is missing or the wait itself fails.
ClientEvent waitForClient(PipeConnection& connection, const ThreadWatch* thread, const Event* wake,
                          bool message, bool room);

// Which of the Linux features newer than 5.10 the backend uses, and switches that force the
// older way. The environment variable LATCH_FALLBACK, read once, forces them for the process:
// "thread-watch" (no PIDFD_THREAD: the process is watched by a pidfd, its thread through /proc
// by one watcher for all), "peer-check" (no SO_PEERPIDFD: the peer is checked by its start time),
// or "all". Elsewhere both are false and mean nothing.
struct Fallbacks {
    bool threadWatch = false;
    bool peerCheck = false;
};
Fallbacks fallbacksInUse();

// The server side of a pipe path: owns the name while it lives and hands out one connected
// instance per client.
class PipeListener {
  public:
    // Claims `path`. Throws SystemError when the path cannot be served: too long, already
    // served by another process, or out of resources.
    static PipeListener create(std::u16string_view path);

    PipeListener() noexcept;  // serves nothing
    PipeListener(PipeListener&&) noexcept;
    PipeListener& operator=(PipeListener&&) noexcept;
    ~PipeListener();

    // Waits for the next client. Throws SystemError when no connection can be accepted now
    // (the caller pauses and tries again), or once stop() was called (stopped() tells).
    PipeConnection accept();
    // May be called from any thread, also while another waits in accept(): that accept and
    // every later one throw. Clients not accepted by then find their connection ended when
    // the listener is destroyed.
    void stop();
    bool stopped() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// The calling thread's id, the one a client puts into its requests.
ThreadId currentThreadId() noexcept;
ProcessId currentProcessId() noexcept;

// Runs `routine` on a new detached thread with a small stack. False when no thread could be
// started; `routine` has then not run.
bool startThread(std::function<void()> routine);

// Makes writes to a closed pipe or socket fail with an error instead of ending the process.
void ignoreBrokenPipeSignal();

// Raises the number of handles the process may have open to the most the OS allows it (Linux:
// the soft RLIMIT_NOFILE up to the hard one), so a server's clients are limited by the system,
// not by a default meant for interactive programs. Does nothing where there is no such limit.
void raiseHandleLimit();

// Has every large memory block (128 KiB and more) that the process frees go back to the OS at
// once. glibc otherwise raises that size to the largest block freed so far and keeps twice as
// much free memory resident, so a server whose large buffers come and go (the listing's
// screens of a large registry) keeps megabytes after they are gone. Does nothing where the
// allocator returns large blocks anyway (Windows' heaps).
void returnLargeBlocksOnFree();

// Opens the null device on each of the standard input, output and error that the process was
// started without, so a connection or file opened later can never take their place and
// receive what the program writes to its console. Call first thing in main(). Does nothing on
// Windows, where the standard handles are never filled in implicitly.
void ensureStandardStreams();

// Tells the processor that the caller is spinning until another thread changes something (x86
// PAUSE, ARM YIELD): the loop then costs less power and leaves more to a sibling hardware
// thread. Returns at once.
void spinPause() noexcept;

}  // namespace latch::platform
