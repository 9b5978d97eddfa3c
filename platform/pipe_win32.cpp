// The Win32 backend of pipe.h: the connected end of a message-mode named pipe.
//
// Both ends of a pipe are opened for overlapped use, and each connection keeps at most one read
// and one write outstanding in its State (win32.h), each with an event of its own for the
// connection's life. A session waits on its read's event beside the watched thread's handle in
// one WaitForMultipleObjects (watch_win32.cpp). A read, once started, stays outstanding across
// waits until it completes (a timed read that gives up leaves it so), and what it brings is kept
// for the next receive() or read(): a message is never lost to a wait that did not ask for one,
// and the read that follows the kept messages is what tells of the connection's end. A write
// that cannot complete at once (the peer's buffer is full) stays outstanding too, owned by the
// State, so that trySend never waits. The system cancels an operation when the thread that
// started it ends: a read so cancelled is started again by the next wait, and a write is handed
// to win32::keepPastRoutine, so that a thread of startThread() waits for it once its routine is
// done. Closing a connection cancels what is outstanding and waits for the system to let go of
// the records and buffers before they are freed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/text.h"
#include "platform/pipe.h"
#include "platform/pipe_security_win32.h"
#include "platform/system.h"
#include "platform/win32.h"

namespace latch::platform {

using win32::adopt;
using win32::native;
using win32::throwSystemError;
using win32::wide;

namespace {

// How long a client waits in all for a free instance of a busy pipe.
constexpr DWORD kBusyWaitMs = 5000;

// Reading: a message is first read into this much room, which holds a request whole; a longer
// one continues into room twice as large each time, up to kKeptBytes. What lies beyond that is
// read and dropped, only counted, so a message's true size is always known.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kKeptBytes = kPipeBufferSize;
// Messages read ahead and not yet taken stop further reads once they hold this much (each
// counting kEntryCost besides its bytes, so that empty ones count too), as the system's own
// buffer stops a writer: a client that sends without end cannot fill the server's memory.
constexpr std::size_t kReadAheadBytes = kPipeBufferSize;
constexpr std::size_t kEntryCost = 64;
// What trySend keeps room for from the start: one request.
constexpr std::size_t kSendRoom = 520;

bool isServerEnd(HANDLE pipe) {
    DWORD flags = 0;
    return ::GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr) != FALSE &&
           (flags & PIPE_SERVER_END) != 0;
}

// A manual-reset event, as overlapped operations use them: the system clears it when an
// operation starts and sets it when that operation completes.
Handle operationEvent(const std::string& failure) {
    Handle event = adopt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) {
        throwSystemError(failure, lastErrorCode());
    }
    return event;
}

}  // namespace

PipeConnection::State::State(Handle pipeHandle, bool server, const std::string& failure)
    : pipe(std::move(pipeHandle)), serverEnd(server), readEvent(operationEvent(failure)) {
    readRecord.hEvent = native(readEvent);
    write->bytes.reserve(kSendRoom);
    write->event = operationEvent(failure);
    write->record.hEvent = native(write->event);
}

// The system writes into the records and buffers until an operation completes, also after the
// handle is closed: so it is cancelled and waited for first.
PipeConnection::State::~State() {
    DWORD transferred = 0;
    if (readPending) {
        ::CancelIoEx(native(pipe), &readRecord);
        ::GetOverlappedResult(native(pipe), &readRecord, &transferred, TRUE);
    }
    const std::lock_guard guard(write->guard);
    if (write->pending) {
        // Cancelled whichever thread started it.
        ::CancelIoEx(native(pipe), &write->record);
        ::GetOverlappedResult(native(pipe), &write->record, &transferred, TRUE);
        write->pending = false;
    }
}

void PipeConnection::State::readDone(BOOL ok, DWORD error, DWORD transferred) {
    reading.size += transferred;
    reading.bytes.resize(std::min(reading.size, kKeptBytes));
    if (ok) {
        receivedCost += reading.bytes.size() + kEntryCost;
        received.push_back(std::move(reading));
        reading = Message{};
    } else if (error != ERROR_MORE_DATA && error != ERROR_OPERATION_ABORTED) {
        // Broken (the peer closed), disconnected or failed: nothing more comes. A part of a
        // message read so far is no message.
        ended = true;
    }
    // ERROR_MORE_DATA: the same message goes on at the next read. ERROR_OPERATION_ABORTED:
    // the thread that started the read has ended, and the system cancelled it with that
    // thread; the next read starts where it stood.
}

void PipeConnection::State::advanceReads() {
    for (;;) {
        DWORD transferred = 0;
        if (readPending) {
            const BOOL ok = ::GetOverlappedResult(native(pipe), &readRecord, &transferred, FALSE);
            const DWORD error = ok ? 0 : ::GetLastError();
            if (!ok && error == ERROR_IO_INCOMPLETE) {
                return;
            }
            readPending = false;
            readDone(ok, error, transferred);
        }
        if (ended || receivedCost >= kReadAheadBytes) {
            return;
        }
        std::byte* into = dropped.data();
        std::size_t room = dropped.size();
        if (reading.size < kKeptBytes) {
            room =
                reading.size == 0 ? kFirstRead : std::min(reading.size, kKeptBytes - reading.size);
            reading.bytes.resize(reading.size + room);
            into = reading.bytes.data() + reading.size;
        }
        const BOOL ok =
            ::ReadFile(native(pipe), into, static_cast<DWORD>(room), nullptr, &readRecord);
        const DWORD error = ok ? 0 : ::GetLastError();
        if (!ok && error == ERROR_IO_PENDING) {
            readPending = true;
            return;
        }
        // Done at once. The count comes from GetOverlappedResult: ReadFile's own is 0 on
        // some systems (wine) even then.
        ::GetOverlappedResult(native(pipe), &readRecord, &transferred, FALSE);
        readDone(ok, error, transferred);
    }
}

std::optional<std::size_t> PipeConnection::State::take(std::span<std::byte> buffer) {
    if (received.empty()) {
        return std::nullopt;
    }
    Message message = std::move(received.front());
    received.pop_front();
    receivedCost -= message.bytes.size() + kEntryCost;
    std::copy_n(message.bytes.begin(), std::min(message.bytes.size(), buffer.size()),
                buffer.begin());
    return message.size;
}

PipeConnection::PipeConnection() noexcept = default;
PipeConnection::PipeConnection(std::unique_ptr<State> state) noexcept : state(std::move(state)) {}
PipeConnection::PipeConnection(PipeConnection&&) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&&) noexcept = default;
PipeConnection::~PipeConnection() = default;

bool PipeConnection::valid() const noexcept {
    return state && state->pipe.valid();
}

const Handle& PipeConnection::handle() const noexcept {
    static const Handle none;
    return state ? state->pipe : none;
}

PipeConnection PipeConnection::connect(std::u16string_view path) {
    const std::wstring widePath = wide(path);
    const std::string failure = "cannot connect to " + toUtf8(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyWaitMs);
    for (;;) {
        // READ_CONTROL lets peer() read the pipe's owner. The server may identify this process
        // but never act as it: a server of another user must not borrow our token.
        Handle pipe = adopt(::CreateFileW(
            widePath.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
            OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
            nullptr));
        if (pipe.valid()) {
            // Messages arrive whole and one at a time, as on the server's end.
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!::SetNamedPipeHandleState(native(pipe), &mode, nullptr, nullptr)) {
                throwSystemError(failure, lastErrorCode());
            }
            return PipeConnection(std::make_unique<State>(std::move(pipe), false, failure));
        }
        const int code = lastErrorCode();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (code != ERROR_PIPE_BUSY || left.count() <= 0) {
            throwSystemError(failure, code);
        }
        // Every instance is taken: wait for one to come free, then race for it again.
        ::WaitNamedPipeW(widePath.c_str(), static_cast<DWORD>(left.count()));
    }
}

std::optional<std::size_t> PipeConnection::read(std::span<std::byte> buffer,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!valid()) {
        return std::nullopt;
    }
    State& connectionState = *state;
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        connectionState.advanceReads();
        if (!connectionState.received.empty()) {
            return connectionState.take(buffer);
        }
        if (connectionState.ended || !connectionState.readPending) {
            return std::nullopt;
        }
        // A read that does not complete in time stays outstanding: what it brings later is
        // the next read's.
        std::optional<std::chrono::milliseconds> left;
        if (timeout) {
            left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        }
        const DWORD result =
            ::WaitForSingleObject(native(connectionState.readEvent), win32::waitMilliseconds(left));
        if (result == WAIT_TIMEOUT) {
            if (timedOut != nullptr) {
                *timedOut = true;
            }
            return std::nullopt;
        }
        if (result != WAIT_OBJECT_0) {
            return std::nullopt;
        }
    }
}

std::optional<std::size_t> PipeConnection::receive(std::span<std::byte> buffer) {
    if (!valid()) {
        return std::nullopt;
    }
    state->advanceReads();
    if (!state->received.empty()) {
        return state->take(buffer);
    }
    if (state->ended) {
        return std::nullopt;
    }
    return 0;  // nothing after all: reads as a message of no size, which means nothing
}

bool PipeConnection::write(std::span<const std::byte> data) {
    if (!valid()) {
        return false;
    }
    const HANDLE pipe = native(state->pipe);
    win32::WriteSlot& slot = *state->write;
    const std::lock_guard guard(slot.guard);
    DWORD transferred = 0;
    if (slot.pending) {
        // Messages go in the order they were given.
        ::GetOverlappedResult(pipe, &slot.record, &transferred, TRUE);
        slot.pending = false;
    }
    // Waited for here, so the caller's bytes serve as the buffer.
    BOOL ok =
        ::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), nullptr, &slot.record);
    if (ok || ::GetLastError() == ERROR_IO_PENDING) {
        ok = ::GetOverlappedResult(pipe, &slot.record, &transferred, TRUE);
    }
    return ok && transferred == data.size();
}

PipeConnection::SendResult PipeConnection::trySend(std::span<const std::byte> data) {
    if (!valid()) {
        return SendResult::Failed;
    }
    const HANDLE pipe = native(state->pipe);
    win32::WriteSlot& slot = *state->write;
    {
        const std::lock_guard guard(slot.guard);
        slot.settle();
        if (slot.pending) {
            return SendResult::Full;
        }
        // The slot owns the bytes of a write that stays outstanding. A grant is sent inside the
        // lock table's step, which must not be cut short: room for a request is kept from the
        // start, and running out of memory for a longer message is a failed send.
        try {
            slot.bytes.assign(data.begin(), data.end());
        } catch (const std::bad_alloc&) {
            return SendResult::Failed;
        }
        const BOOL ok = ::WriteFile(pipe, slot.bytes.data(), static_cast<DWORD>(data.size()),
                                    nullptr, &slot.record);
        if (ok || ::GetLastError() != ERROR_IO_PENDING) {
            DWORD transferred = 0;
            return ok && ::GetOverlappedResult(pipe, &slot.record, &transferred, FALSE) &&
                           transferred == data.size()
                       ? SendResult::Sent
                       : SendResult::Failed;
        }
        slot.pending = true;
        slot.starter = ::GetCurrentThreadId();
    }
    // Handed to the system whole; it reaches the peer as the peer reads, also after this
    // thread's routine has ended. Outside the guard, since keeping it takes other slots' guards.
    win32::keepPastRoutine(state->write);
    return SendResult::Sent;
}

namespace {

// How long the end of a session waits for its client to read what it has not read yet.
constexpr DWORD kFlushLimitMs = 500;

// FlushFileBuffers on a thread of its own, for at most `limitMs`: it waits for as long as the
// client does not read. The thread keeps a handle of its own on the instance; the disconnect
// that follows a flush ends the wait, and with it the thread.
void flushWithin(HANDLE pipe, DWORD limitMs) {
    struct Flush {
        Handle pipe;
        Handle done;
    };
    auto flush = std::make_shared<Flush>();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), pipe, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return;
    }
    flush->pipe = adopt(copy);
    flush->done = adopt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!flush->done.valid() || !startThread([flush] {
            ::FlushFileBuffers(native(flush->pipe));
            ::SetEvent(native(flush->done));
        })) {
        return;
    }
    ::WaitForSingleObject(native(flush->done), limitMs);
}

}  // namespace

void PipeConnection::flush() {
    // What a client end wrote stays readable by the server after the client closes, so there
    // is nothing to wait for; FlushFileBuffers would wait until the server has read it all.
    //
    // A server end is disconnected next, which throws away what its client has not read. The
    // wait for that is bounded, so a client that never reads cannot hold its session's thread:
    // a client that is reading gets everything, and one that is not loses nothing it still
    // needs. A server writes nothing but the echoes of granted Locks, and by the end of a
    // session its membership is closed and every lock it held has passed on, so an echo still
    // unread then no longer tells the truth.
    if (valid() && isServerEnd(native(state->pipe))) {
        flushWithin(native(state->pipe), kFlushLimitMs);
    }
}

void PipeConnection::disconnect() {
    if (valid()) {
        // An outstanding read completes with an error, which ends a wait on it in another
        // thread.
        ::DisconnectNamedPipe(native(state->pipe));
    }
}

std::optional<Peer> PipeConnection::peer() const {
    if (!valid()) {
        return std::nullopt;
    }
    const HANDLE pipe = native(state->pipe);
    const bool serverEnd = state->serverEnd;
    ULONG processId = 0;
    const BOOL known = serverEnd ? ::GetNamedPipeClientProcessId(pipe, &processId)
                                 : ::GetNamedPipeServerProcessId(pipe, &processId);
    if (!known || processId == 0) {
        return std::nullopt;
    }
    Peer found;
    found.processId = static_cast<ProcessId>(processId);
    // The server asks the client's token; the client asks who owns the pipe it opened, since
    // any process may create a pipe of that name first. PIPE_REJECT_REMOTE_CLIENTS keeps other
    // machines out.
    found.trusted = serverEnd ? win32::clientIsTrusted(pipe) : win32::serverIsTrusted(pipe);
    return found;
}

}  // namespace latch::platform
