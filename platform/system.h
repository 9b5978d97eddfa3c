// The OS layer's ground floor: errors, owned handles, events, threads and the calls every
// program makes at start-up. One backend implements it per OS (system_linux.cpp,
// system_win32.cpp); system.cpp holds what is the same on both. The other parts of the layer
// (pipe.h, listener.h, watch.h, console.h) build on this one. OS headers appear only in the
// *_linux.cpp and *_win32.cpp backends and the layer's internal headers (linux.h, win32.h,
// child_linux.h, child_win32.h).
//
// Thread safety: a Handle or Event object belongs to one thread at a time (it may be moved to
// another); Event::set may be called from any thread. The free functions are thread-safe.
//
// Errors: set-up operations (creating a listener, connecting, creating an event) throw
// SystemError, which carries the OS error code captured before any clean-up. Operations on a
// live connection report failure through their result instead, since a client going away is
// an ordinary event for the server.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace latch::platform {

using ThreadId = std::uint32_t;
using ProcessId = std::uint32_t;

// The one error type of the platform layer: an OS error code (errno or GetLastError()) and a
// sentence naming what failed and why, ready to follow a program's name: what() is, for instance,
// "cannot serve \\.\pipe\NAME: another process already serves this name".
class SystemError : public std::runtime_error {
  public:
    SystemError(std::string message, int error);
    int code() const noexcept { return errorCode; }

  private:
    int errorCode;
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
    explicit Handle(Native native) noexcept : native(native) {}
    Handle(Handle&& other) noexcept : native(other.release()) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    bool valid() const noexcept { return native != kInvalid; }
    Native get() const noexcept { return native; }
    Native release() noexcept;
    void reset() noexcept;

  private:
    Native native = kInvalid;
};

// An auto-reset event: set() signals it; a wait that reports it consumes the signal.
class Event {
  public:
    // Throws SystemError.
    static Event create();

    Event() noexcept = default;  // no event, until one is assigned

    void set();
    const Handle& handle() const noexcept { return eventHandle; }

  private:
    explicit Event(Handle owned) noexcept : eventHandle(std::move(owned)) {}
    Handle eventHandle;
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

}  // namespace latch::platform

