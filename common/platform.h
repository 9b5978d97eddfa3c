// The platform layer: the few operating-system services latchyard and latchhand rely on,
// behind small move-only types. One backend implements this header per OS
// (platform_linux.cpp, platform_win32.cpp); CMake compiles exactly one of them. OS headers
// appear only in the *_linux.cpp and *_win32.cpp backends (this one, the console's, the child
// processes') and the backends' own internal headers (win32.h, child_linux.h, child_win32.h).
//
// Thread safety: a Handle, Event, ThreadHandle or PipeConnection object belongs to one thread
// at a time (it may be moved to another). Event::set and the operations of ThreadMutex may be
// called from any thread. The free functions are thread-safe.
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

// A handle on a thread of any process, signalled once that thread has ended.
class ThreadHandle {
  public:
    // An empty handle when no such thread can be opened (for instance because it has ended).
    // Throws SystemError when the OS has no handle or memory to spare just now: the thread may
    // well be running, and asking again later can succeed.
    static ThreadHandle open(ThreadId id);

    ThreadHandle() noexcept = default;
    bool valid() const noexcept { return handle_.valid(); }
    // True once the thread has ended (and for an empty handle), without waiting. A handle kept
    // open this way stands in for opening the thread anew, which would fail by then.
    bool ended() const;
    const Handle& handle() const noexcept { return handle_; }

  private:
    explicit ThreadHandle(Handle handle) noexcept : handle_(std::move(handle)) {}
    Handle handle_;
};

// Waits with no time limit until one of the handles is signalled and returns its index, the
// lowest when several are. Returns kWaitFailed when a handle is not valid or the wait fails.
// A reported Event is reset.
inline constexpr int kWaitFailed = -1;
int waitAny(std::initializer_list<const Handle*> handles);

// A lock owned by the thread that acquired it.
// - Recursive: the holder's further acquires succeed at once and need as many releases.
// - release() by a thread that does not hold it fails and changes nothing.
// - When the holder thread ends, the first waiter acquires it and is told it was abandoned;
//   with no waiter, the next acquirer is told so.
// - Waiters are served in the order they arrived; a releasing thread that asks again queues
//   behind them.
// - Destroying it is safe for its holder and when nobody holds it; nobody may wait on it then.
//   A moved-from mutex may only be destroyed or assigned to.
// Only threads of this process take it; it is not an OS handle and cannot be waited on with
// waitAny.
class ThreadMutex {
  public:
    enum class Acquired { Normally, Abandoned };

    ThreadMutex();
    ThreadMutex(ThreadMutex&&) noexcept;
    ThreadMutex& operator=(ThreadMutex&&) noexcept;
    ThreadMutex(const ThreadMutex&) = delete;
    ThreadMutex& operator=(const ThreadMutex&) = delete;
    ~ThreadMutex();

    // Waits with no time limit.
    Acquired acquire();
    // False, changing nothing, when the calling thread does not hold the mutex.
    bool release();
    bool heldByCurrentThread() const;
    // How many threads wait in acquire() now. For tests and diagnostics: it lets a test know
    // that a thread has queued.
    std::size_t waiterCount() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// What a client or server knows of the process at the other end of a connection.
struct Peer {
    ProcessId processId = 0;
    // True when the peer runs as this process's user or as the administrator (root).
    bool trusted = false;
};

// One connected end of a pipe instance. Each message sent is delivered whole as one message.
class PipeConnection {
  public:
    // Connects to a server listening on `path` (see request.h's pipePath). Waits briefly for a
    // free instance where the OS has busy instances. Throws SystemError naming the path.
    static PipeConnection connect(std::u16string_view path);

    PipeConnection() noexcept = default;
    explicit PipeConnection(Handle handle) noexcept : handle_(std::move(handle)) {}

    bool valid() const noexcept { return handle_.valid(); }
    const Handle& handle() const noexcept { return handle_; }

    // Reads one message into `buffer`. Returns the message's true size, which is larger than the
    // buffer when the message was (the excess is discarded), or nullopt when the read failed:
    // the peer has closed its end, the connection broke, or, with a timeout, none came in time
    // (then `timedOut`, if given, is set). A zero-length message returns 0 where the OS can tell
    // it from the end of the connection; on Linux it cannot, and it reads as the end.
    std::optional<std::size_t> read(std::span<std::byte> buffer,
                                    std::optional<std::chrono::milliseconds> timeout = {},
                                    bool* timedOut = nullptr);
    // Sends `data` as one message; false on failure. Never raises a signal.
    bool write(std::span<const std::byte> data);
    // Returns once the peer can read everything written so far, even after this end closes.
    void flush();
    // Parts the connection from its peer (server side); the handle stays open until destroyed.
    void disconnect();
    // The process at the other end; nullopt when the OS cannot tell.
    std::optional<Peer> peer() const;

  private:
    Handle handle_;
};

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
    // (the caller pauses and tries again).
    PipeConnection accept();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// The calling thread's id, the one ThreadHandle::open accepts from any process.
ThreadId currentThreadId() noexcept;
ProcessId currentProcessId() noexcept;

// True when thread `thread` exists and belongs to process `process`.
bool threadBelongsToProcess(ThreadId thread, ProcessId process);

// Runs `routine` on a new detached thread with a small stack. False when no thread could be
// started; `routine` has then not run.
bool startThread(std::function<void()> routine);

// Makes writes to a closed pipe or socket fail with an error instead of ending the process.
void ignoreBrokenPipeSignal();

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
