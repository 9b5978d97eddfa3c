// The Win32 backend of watch.h: a thread is watched through a handle from OpenThread, and a
// session waits on that handle beside its connection's outstanding read and write (win32.h)
// and its wake event, in one WaitForMultipleObjects.
#include <array>
#include <mutex>
#include <string>

#include "platform/pipe.h"
#include "platform/system.h"
#include "platform/watch.h"
#include "platform/win32.h"

namespace latch::platform {

using win32::adopt;
using win32::native;
using win32::throwSystemError;

// ---- Thread watches ----------------------------------------------------------------------------

struct ThreadWatch::State {
    Handle thread;
};

ThreadWatch::ThreadWatch() noexcept = default;
ThreadWatch::ThreadWatch(ThreadWatch&&) noexcept = default;
ThreadWatch& ThreadWatch::operator=(ThreadWatch&&) noexcept = default;
ThreadWatch::~ThreadWatch() = default;

ThreadWatch ThreadWatch::open(const PipeConnection& connection, ThreadId id) {
    if (!connection.valid() || id == 0) {
        return {};
    }
    const HANDLE pipe = native(connection.state->pipe);
    ULONG peerProcess = 0;
    const BOOL known = connection.state->serverEnd
                           ? ::GetNamedPipeClientProcessId(pipe, &peerProcess)
                           : ::GetNamedPipeServerProcessId(pipe, &peerProcess);
    if (!known || peerProcess == 0) {
        return {};
    }
    Handle thread = adopt(::OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE,
                                       static_cast<DWORD>(id)));
    if (!thread.valid()) {
        const int code = lastErrorCode();
        // Out of handles or memory says nothing about the thread.
        if (code == ERROR_NO_SYSTEM_RESOURCES || code == ERROR_NOT_ENOUGH_MEMORY ||
            code == ERROR_OUTOFMEMORY || code == ERROR_NOT_ENOUGH_QUOTA ||
            code == ERROR_TOO_MANY_OPEN_FILES) {
            throwSystemError("cannot watch thread " + std::to_string(id), code);
        }
        return {};
    }
    // The handle pins the thread: its id cannot go to another thread while the handle is open.
    // A thread that has ended stays open-able while any handle on it is open; it counts as
    // gone all the same.
    if (::WaitForSingleObject(native(thread), 0) != WAIT_TIMEOUT ||
        ::GetProcessIdOfThread(native(thread)) != peerProcess) {
        return {};
    }
    ThreadWatch watch;
    watch.state = std::make_unique<State>(State{std::move(thread)});
    return watch;
}

bool ThreadWatch::ended() const {
    return !state || ::WaitForSingleObject(native(state->thread), 0) != WAIT_TIMEOUT;
}

// ---- Waiting for a client ----------------------------------------------------------------------

ClientEvent waitForClient(PipeConnection& connection, const ThreadWatch* thread, const Event* wake,
                          bool message, bool room) {
    if (!connection.valid() || (thread != nullptr && !thread->valid()) ||
        (wake != nullptr && !wake->handle().valid())) {
        return ClientEvent::Failed;
    }
    PipeConnection::State& state = *connection.state;
    const HANDLE threadHandle = thread != nullptr ? native(thread->state->thread) : nullptr;
    for (;;) {
        if (threadHandle != nullptr) {
            const DWORD result = ::WaitForSingleObject(threadHandle, 0);
            if (result == WAIT_OBJECT_0) {
                return ClientEvent::ThreadEnded;
            }
            if (result != WAIT_TIMEOUT) {
                return ClientEvent::Failed;
            }
        }
        state.advanceReads();
        if (message && !state.received.empty()) {
            return ClientEvent::Message;
        }
        bool writing = false;
        if (room) {
            const std::lock_guard guard(state.write->guard);
            state.write->settle();
            writing = state.write->pending;
            if (!writing) {
                return ClientEvent::Room;
            }
        }
        if (state.ended && (!message || state.received.empty())) {
            return ClientEvent::ConnectionEnded;
        }

        // In the order of precedence: a wait reports the first of the objects that are set.
        std::array<HANDLE, 4> handles{};
        DWORD count = 0;
        if (threadHandle != nullptr) {
            handles[count++] = threadHandle;
        }
        if (state.readPending) {
            handles[count++] = native(state.readEvent);
        }
        if (writing) {
            handles[count++] = native(state.write->event);
        }
        DWORD wakeIndex = MAXIMUM_WAIT_OBJECTS;
        if (wake != nullptr) {
            wakeIndex = count;
            handles[count++] = native(wake->handle());
        }
        if (count == 0) {
            return ClientEvent::Failed;  // nothing could ever end this wait
        }
        const DWORD result = ::WaitForMultipleObjects(count, handles.data(), FALSE, INFINITE);
        if (result >= WAIT_OBJECT_0 + count) {
            return ClientEvent::Failed;
        }
        if (result - WAIT_OBJECT_0 == wakeIndex) {
            return ClientEvent::Woken;  // consumed by the wait: the event is auto-reset
        }
        // The thread's end, or an operation that completed: looked at again above.
    }
}

// ---- Fallbacks ---------------------------------------------------------------------------------

Fallbacks fallbacksInUse() {
    return Fallbacks{};  // the Linux kernel's features only
}

}  // namespace latch::platform
