// Helpers the Win32 backends share: <windows.h> with the settings they all want, and the
// conversions between the platform layer's types and Win32's. For *_win32.cpp files only;
// besides them, this header is the one place that includes <windows.h>, so that no other file
// sees an OS header.
//
// Below them, what the platform layer's own backends share: the writes a thread keeps alive
// past its routine (system_win32.cpp), and a pipe connection's state (pipe_win32.cpp), which
// the listener creates for each instance and the watch waits on.
//
// Thread safety: the conversions are pure; each is as thread-safe as the Win32 calls it makes.
// keepPastRoutine keeps a list of the calling thread's own. A WriteSlot is guarded by its
// `guard`; a PipeConnection::State is used as pipe.h says of its connection.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe.h"
#include "platform/system.h"

namespace latch::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

inline HANDLE native(const platform::Handle& handle) {
    return reinterpret_cast<HANDLE>(handle.get());
}

// Win32 reports a missing handle as NULL from some calls and INVALID_HANDLE_VALUE from others;
// both become an invalid Handle.
inline platform::Handle adopt(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return platform::Handle();
    }
    return platform::Handle(reinterpret_cast<platform::Handle::Native>(handle));
}

inline std::wstring wide(std::u16string_view text) {
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

// The one place an OS error code becomes an exception; `what` names what failed and the OS's
// text for `code` follows it.
[[noreturn]] inline void throwSystemError(const std::string& what, int code) {
    throw platform::SystemError(what + ": " + platform::errorText(code), code);
}

// True when `handle` is a console: its text goes through the console API, not as bytes.
inline bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetConsoleMode(handle, &mode) != FALSE;
}

// A time limit as the wait functions take it: INFINITE when there is none, otherwise the
// milliseconds kept below INFINITE, so that a long limit never turns into no limit.
inline DWORD waitMilliseconds(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) {
        return INFINITE;
    }
    return static_cast<DWORD>(std::clamp<long long>(timeout->count(), 0, INFINITE - 1));
}

// ---- Writes kept alive past their sender's routine ---------------------------------------------

// One overlapped write's record, event and bytes, with the guard of the writing side they belong
// to. The system cancels an outstanding operation when the thread that started it ends; the
// slot is shared by its owner and by the thread that started the write, so that the write can
// outlive that thread's routine (see keepPastRoutine).
struct WriteSlot {
    std::mutex guard;
    platform::Handle event;
    OVERLAPPED record{};
    bool pending = false;
    DWORD starter = 0;  // the thread that started the outstanding write
    std::vector<std::byte> bytes;

    // Takes in a write that has completed, without waiting. Under `guard`.
    void settle();
    // The write the calling thread started is still outstanding. Under `guard`.
    bool startedHere();
};

// Keeps the write the calling thread has just left outstanding in `slot` (pending, with this
// thread as its starter) alive past the routine of platform::startThread() that the thread
// runs: once the routine is done, the thread waits for each such write to complete before it
// ends. A write completes once the peer reads it, the connection breaks, or the connection is
// closed, which cancels it. Call without holding the slot's guard: keeping the list takes the
// guards of other slots. Does nothing on threads that startThread() did not start; without
// memory to keep it, the write is only lost if the thread ends before the peer reads it.
void keepPastRoutine(std::shared_ptr<WriteSlot> slot);

}  // namespace latch::win32

// ---- A pipe connection's state ------------------------------------------------------------------

namespace latch::platform {

// Each end queues this much unread data before a write has to wait for the reader, so a burst
// of requests or an echo never holds up its writer. With no buffer, every write would wait
// until the other end has read it.
inline constexpr DWORD kPipeBufferSize = 64 * 1024;

// A connection's end of a pipe instance, opened for overlapped use, with at most one read and
// one write outstanding, each with an event of its own for the connection's life. The reading
// side belongs to the connection's owner thread. The writing side is guarded, because trySend
// may come from another thread while the owner waits in waitForClient.
struct PipeConnection::State {
    // One message as it was read: its first bytes (up to kKeptBytes, pipe_win32.cpp) and its
    // true size.
    struct Message {
        std::vector<std::byte> bytes;
        std::size_t size = 0;
    };

    Handle pipe;
    bool serverEnd = false;

    // The one read outstanding, if any, and the message it reads into.
    Handle readEvent;
    OVERLAPPED readRecord{};
    bool readPending = false;
    Message reading;
    std::array<std::byte, 512> dropped{};  // where bytes beyond kKeptBytes go
    // Messages read and not yet taken, oldest first; then, once a read has failed, the end.
    std::deque<Message> received;
    std::size_t receivedCost = 0;
    bool ended = false;

    std::shared_ptr<win32::WriteSlot> write = std::make_shared<win32::WriteSlot>();

    // Throws SystemError, `failure` naming what failed, when the events cannot be created.
    State(Handle pipeHandle, bool server, const std::string& failure);
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Cancels what is outstanding and waits for the system to let go of it.
    ~State();

    // Moves reading on as far as it goes without waiting: takes in a read that has completed and
    // starts the next, until one is outstanding, the connection has ended or enough is read
    // ahead.
    void advanceReads();
    // The oldest message read, into `buffer` (what does not fit is dropped): its true size.
    std::optional<std::size_t> take(std::span<std::byte> buffer);

  private:
    // Takes in what the read just started or just completed brought.
    void readDone(BOOL ok, DWORD error, DWORD transferred);
};

}  // namespace latch::platform
