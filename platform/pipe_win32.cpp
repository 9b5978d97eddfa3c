// The Win32 backend of the platform layer.
//
// Pipes are message-mode named pipes, events are auto-reset event objects and a thread is
// watched through a handle from OpenThread.
//
// Both ends of a pipe are opened for overlapped use, and each connection keeps at most one read
// and one write outstanding in its State, each with an event of its own for the connection's
// life. A session waits on its read's event beside the watched thread's handle in one
// WaitForMultipleObjects. A read, once started, stays outstanding across waits until it
// completes (a timed read that gives up leaves it so), and what it brings is kept for the next
// receive() or read(): a message is never lost to a wait that did not ask for one, and the read
// that follows the kept messages is what tells of the connection's end. A write that cannot
// complete at once (the peer's buffer is full) stays outstanding too, owned by the State, so
// that trySend never waits. The system cancels an operation when the thread that started it
// ends: a read so cancelled is started again by the next wait, and a thread of startThread()
// waits, once its routine is done, for the writes it left outstanding. Closing a connection
// cancels what is outstanding and waits for the system to let go of the records and buffers
// before they are freed.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/pipe_security_win32.h"
#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "platform/watch.h"
#include "common/text.h"
#include "platform/win32.h"

namespace latch::platform {

using win32::adopt;
using win32::native;
using win32::throwSystemError;
using win32::wide;

// ---- Errors -----------------------------------------------------------------------------------

int lastErrorCode() noexcept {
    return static_cast<int>(::GetLastError());
}

std::string errorText(int code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string message;
    if (length > 0 && text != nullptr) {
        message.assign(reinterpret_cast<const char16_t*>(text), length);
    }
    ::LocalFree(text);
    // The system's texts end in ".\r\n"; the message goes inside a sentence of ours.
    while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r' ||
                                message.back() == u' ' || message.back() == u'.')) {
        message.pop_back();
    }
    if (message.empty()) {
        return "error " + std::to_string(static_cast<DWORD>(code));
    }
    return toUtf8(message);
}

// ---- Handle -----------------------------------------------------------------------------------

void Handle::reset() noexcept {
    if (valid()) {
        const DWORD saved = ::GetLastError();
        ::CloseHandle(reinterpret_cast<HANDLE>(native));
        ::SetLastError(saved);
        native = kInvalid;
    }
}

// ---- Threads and processes ---------------------------------------------------------------------

ThreadId currentThreadId() noexcept {
    return static_cast<ThreadId>(::GetCurrentThreadId());
}

ProcessId currentProcessId() noexcept {
    return static_cast<ProcessId>(::GetCurrentProcessId());
}

namespace {

constexpr SIZE_T kThreadStackSize = 256 * 1024;

// Runs `routine`, then waits for the writes it left outstanding (see OutstandingWrites).
void runKeepingWrites(const std::function<void()>& routine);

DWORD WINAPI runRoutine(void* argument) {
    std::unique_ptr<std::function<void()>> routine(static_cast<std::function<void()>*>(argument));
    runKeepingWrites(*routine);
    return 0;
}

}  // namespace

bool startThread(std::function<void()> routine) {
    auto owned = std::make_unique<std::function<void()>>(std::move(routine));
    // The size is a reservation, so thousands of session threads fit in the address space.
    Handle thread = adopt(::CreateThread(nullptr, kThreadStackSize, runRoutine, owned.get(),
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread.valid()) {
        return false;
    }
    owned.release();  // the new thread owns it now; its handle closes here, unwaited for
    return true;
}


void ignoreBrokenPipeSignal() {
    // Nothing to do: Windows has no such signal; a write to a broken pipe just fails.
}

void raiseHandleLimit() {
    // Nothing to do: Windows sets no per-process limit below what memory allows.
}

void returnLargeBlocksOnFree() {
    // Nothing to do: the heap gives blocks this large memory of their own, released when freed.
}

void ensureStandardStreams() {
    // Nothing to do: a handle the process opens never becomes a standard handle by itself.
}

// ---- Events -----------------------------------------------------------------------------------

Event Event::create() {
    Handle handle = adopt(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!handle.valid()) {
        throwSystemError("cannot create an event", lastErrorCode());
    }
    return Event(std::move(handle));
}

void Event::set() {
    ::SetEvent(native(eventHandle));
}

Fallbacks fallbacksInUse() {
    return Fallbacks{};  // the Linux kernel's features only
}

// ---- Pipes -------------------------------------------------------------------------------------

namespace {

constexpr DWORD kPipeMode =
    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
// The platform reads the highest count as "no limit".
constexpr DWORD kMaxInstances = PIPE_UNLIMITED_INSTANCES;
// Each end queues this much unread data before a write has to wait for the reader, so a burst
// of requests or an echo never holds up its writer. With no buffer, every write would wait
// until the other end has read it.
constexpr DWORD kBufferSize = 64 * 1024;
// How long a client waits in all for a free instance of a busy pipe.
constexpr DWORD kBusyWaitMs = 5000;

// Reading: a message is first read into this much room, which holds a request whole; a longer
// one continues into room twice as large each time, up to kKeptBytes. What lies beyond that is
// read and dropped, only counted, so a message's true size is always known.
constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kKeptBytes = kBufferSize;
// Messages read ahead and not yet taken stop further reads once they hold this much (each
// counting kEntryCost besides its bytes, so that empty ones count too), as the system's own
// buffer stops a writer: a client that sends without end cannot fill the server's memory.
constexpr std::size_t kReadAheadBytes = kBufferSize;
constexpr std::size_t kEntryCost = 64;
// What trySend keeps room for from the start: one request.
constexpr std::size_t kSendRoom = 520;

// The pause before another try at creating a pipe instance grows from the first to the last.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(10);
constexpr auto kLastRetryPause = std::chrono::milliseconds(500);

// One more server instance of `path`, for overlapped use, open to this process's user and the
// system only. Never with the default security, which lets every user read from the pipe.
HANDLE createInstance(const std::wstring& path, bool first) {
    SECURITY_ATTRIBUTES* const security = win32::instanceSecurity();
    if (security == nullptr) {
        return INVALID_HANDLE_VALUE;  // the last error says why
    }
    const DWORD openMode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return ::CreateNamedPipeW(path.c_str(), openMode, kPipeMode, kMaxInstances, kBufferSize,
                              kBufferSize, 0, security);
}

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

// One message as it was read: its first bytes (up to kKeptBytes) and its true size.
struct Message {
    std::vector<std::byte> bytes;
    std::size_t size = 0;
};

// The base name of this program, "latchyard" for instance, to open a line on stderr with.
std::u16string programName() {
    std::array<wchar_t, MAX_PATH> path{};
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), MAX_PATH);
    std::u16string name(reinterpret_cast<const char16_t*>(path.data()),
                        std::min<DWORD>(length, MAX_PATH));
    const std::size_t slash = name.find_last_of(u"\\/");
    if (slash != std::u16string::npos) {
        name.erase(0, slash + 1);
    }
    if (name.size() > 4 && (name.ends_with(u".exe") || name.ends_with(u".EXE"))) {
        name.resize(name.size() - 4);
    }
    return name;
}

// One write's record, event and bytes, with the guard of a connection's writing side. The system
// cancels an outstanding operation when the thread that started it ends, and a write that
// trySend leaves outstanding must reach the peer even when the sending thread's routine ends
// right after (a session that grants a lock may end at once): so the slot is shared by the
// connection and by the thread that started the write, and a thread of startThread() waits for
// such writes to complete before it ends.
struct WriteSlot {
    std::mutex guard;
    Handle event;
    OVERLAPPED record{};
    bool pending = false;
    DWORD starter = 0;  // the thread that started the outstanding write
    std::vector<std::byte> bytes;

    // Takes in a write that has completed, without waiting. Under `guard`.
    void settle() {
        if (pending && HasOverlappedIoCompleted(&record)) {
            pending = false;  // a failed one fails the next write too, which says so
        }
    }
    // The write the calling thread started is still outstanding. Under `guard`.
    bool startedHere() {
        settle();
        return pending && starter == ::GetCurrentThreadId();
    }
};

// The writes a thread of startThread() left outstanding on connections. Its routine's end waits
// for each: it completes once the peer reads it, the connection breaks, or the connection is
// closed, which cancels it. (Waited for there, not in a thread-exit hook, which runs under the
// loader lock and would hold up every thread start and end in the process.)
class OutstandingWrites {
  public:
    void add(std::shared_ptr<WriteSlot> slot) {
        std::erase_if(slots_, [](const std::shared_ptr<WriteSlot>& kept) {
            const std::lock_guard guard(kept->guard);
            return !kept->startedHere();
        });
        slots_.push_back(std::move(slot));
    }

    void waitForAll() {
        for (const std::shared_ptr<WriteSlot>& slot : slots_) {
            for (;;) {
                {
                    const std::lock_guard guard(slot->guard);
                    if (!slot->startedHere()) {
                        break;
                    }
                }
                ::WaitForSingleObject(native(slot->event), INFINITE);
            }
        }
        slots_.clear();
    }

  private:
    std::vector<std::shared_ptr<WriteSlot>> slots_;
};

// The calling thread's list: set while a routine of startThread() runs, null on other threads.
thread_local OutstandingWrites* outstandingWrites = nullptr;

void runKeepingWrites(const std::function<void()>& routine) {
    OutstandingWrites writes;
    outstandingWrites = &writes;
    routine();
    outstandingWrites = nullptr;
    writes.waitForAll();
}

}  // namespace

// The reading side belongs to the connection's owner thread. The writing side is guarded,
// because trySend may come from another thread while the owner waits in waitForClient.
struct PipeConnection::State {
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

    std::shared_ptr<WriteSlot> write = std::make_shared<WriteSlot>();

    State(Handle pipeHandle, bool server, const std::string& failure)
        : pipe(std::move(pipeHandle)), serverEnd(server), readEvent(operationEvent(failure)) {
        readRecord.hEvent = native(readEvent);
        write->bytes.reserve(kSendRoom);
        write->event = operationEvent(failure);
        write->record.hEvent = native(write->event);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The system writes into the records and buffers until an operation completes, also after
    // the handle is closed: so it is cancelled and waited for first.
    ~State() {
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

    // Takes in what the read just started or just completed brought.
    void readDone(BOOL ok, DWORD error, DWORD transferred) {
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

    // Moves reading on as far as it goes without waiting: takes in a read that has completed and
    // starts the next, until one is outstanding, the connection has ended or enough is read
    // ahead.
    void advanceReads() {
        for (;;) {
            DWORD transferred = 0;
            if (readPending) {
                const BOOL ok =
                    ::GetOverlappedResult(native(pipe), &readRecord, &transferred, FALSE);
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
                room = reading.size == 0 ? kFirstRead
                                         : std::min(reading.size, kKeptBytes - reading.size);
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

    // The oldest message read, into `buffer` (what does not fit is dropped): its true size.
    std::optional<std::size_t> take(std::span<std::byte> buffer) {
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
};

struct PipeListener::State {
    std::wstring path;
    std::string utf8Path;  // for messages
    // The instance the next client connects to, with what its connection needs.
    std::unique_ptr<PipeConnection::State> waiting;
    // The failure to create an instance has been reported, and not yet overcome.
    bool failureReported = false;
    // A manual-reset event, set by stop(): it ends the accept that waits, and every later one.
    Handle stopEvent;
    std::atomic<bool> stopped{false};
};

namespace {

// A new server instance of `path`, with its connection's events. Throws SystemError.
std::unique_ptr<PipeConnection::State> newInstance(const std::wstring& path, bool first,
                                                   const std::string& failure) {
    Handle pipe = adopt(createInstance(path, first));
    if (!pipe.valid()) {
        throwSystemError(failure, lastErrorCode());
    }
    return std::make_unique<PipeConnection::State>(std::move(pipe), true, failure);
}

// Makes sure an instance waits for the next client. While none can be created (out of memory
// or handles, say), tries again after a pause that grows, and says so once on stderr, so that
// the server neither spins nor gives up, nor fails in silence.
void prepareInstance(PipeListener::State& state) {
    auto pause = kFirstRetryPause;
    while (!state.waiting) {
        try {
            state.waiting =
                newInstance(state.path, false, "cannot accept new clients on " + state.utf8Path);
            state.failureReported = false;
        } catch (const std::exception& error) {
            if (!state.failureReported) {
                state.failureReported = true;
                const bool memory = dynamic_cast<const SystemError*>(&error) == nullptr;
                const std::string reason =
                    memory ? "cannot accept new clients on " + state.utf8Path + ": out of memory"
                           : error.what();
                console::writeErr(programName() + u": " + fromUtf8(reason) + u"; trying again\n");
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kLastRetryPause);
        }
    }
}

}  // namespace

PipeListener PipeListener::create(std::u16string_view path) {
    const std::string utf8 = toUtf8(path);
    std::wstring widePath = wide(path);
    const std::string failure = "cannot serve " + utf8;
    // The first instance claims the name: it fails when another process serves it already.
    Handle first = adopt(createInstance(widePath, true));
    if (!first.valid()) {
        const int code = lastErrorCode();
        if (code == ERROR_ACCESS_DENIED) {
            throw SystemError(failure + ": another process already serves this name", code);
        }
        throwSystemError(failure, code);
    }
    PipeListener listener;
    listener.state = std::make_unique<State>();
    listener.state->path = std::move(widePath);
    listener.state->utf8Path = utf8;
    listener.state->stopEvent = adopt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!listener.state->stopEvent.valid()) {
        throwSystemError(failure, lastErrorCode());
    }
    listener.state->waiting =
        std::make_unique<PipeConnection::State>(std::move(first), true, failure);
    return listener;
}

PipeListener::PipeListener() noexcept = default;
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

PipeConnection PipeListener::accept() {
    if (!state) {
        throw SystemError("cannot accept a connection: the listener serves no path",
                          ERROR_INVALID_HANDLE);
    }
    const std::string failure = "cannot accept a connection on " + state->utf8Path;
    const auto throwStopped = [this] {
        throw SystemError("the server of " + state->utf8Path + " has stopped",
                          ERROR_OPERATION_ABORTED);
    };
    for (;;) {
        if (state->stopped) {
            throwStopped();
        }
        prepareInstance(*state);
        PipeConnection::State& next = *state->waiting;
        const HANDLE instance = native(next.pipe);
        // The read's event serves the connect: no read is outstanding before it.
        OVERLAPPED record{};
        record.hEvent = native(next.readEvent);
        BOOL connected = ::ConnectNamedPipe(instance, &record);
        int code = connected ? 0 : lastErrorCode();
        if (code == ERROR_IO_PENDING) {
            const std::array<HANDLE, 2> handles{record.hEvent, native(state->stopEvent)};
            const DWORD woken = ::WaitForMultipleObjects(2, handles.data(), FALSE, INFINITE);
            DWORD unused = 0;
            if (woken != WAIT_OBJECT_0) {
                // Stopped (or the wait failed): the connect is called off, and waited for, since
                // the system writes into `record` until it completes.
                ::CancelIoEx(instance, &record);
                ::GetOverlappedResult(instance, &record, &unused, TRUE);
                state->waiting.reset();
                throwStopped();
            }
            connected = ::GetOverlappedResult(instance, &record, &unused, TRUE);
            code = connected ? 0 : lastErrorCode();
        }
        if (code == ERROR_NO_DATA) {
            // The client came and went before the connect: make the instance free again.
            ::DisconnectNamedPipe(instance);
            continue;
        }
        if (!connected && code != ERROR_PIPE_CONNECTED) {  // a client that came first is connected
            state->waiting.reset();
            throwSystemError(failure, code);
        }
        PipeConnection connection(std::move(state->waiting));
        // The next instance exists before this one is handed out, so the name always has one
        // waiting while the server runs. A failure here is tried again, and reported, by the
        // next accept.
        try {
            state->waiting = newInstance(state->path, false, failure);
        } catch (const std::exception&) {
        }
        return connection;
    }
}

void PipeListener::stop() {
    if (state && !state->stopped.exchange(true)) {
        // Wakes the accept that waits; the name is let go when the listener is destroyed.
        ::SetEvent(native(state->stopEvent));
    }
}

bool PipeListener::stopped() const {
    return state && state->stopped;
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
    WriteSlot& slot = *state->write;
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
    WriteSlot& slot = *state->write;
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
    // thread's routine has ended. Outside the guard, since keeping the list takes other slots'
    // guards.
    if (outstandingWrites != nullptr) {
        try {
            outstandingWrites->add(state->write);
        } catch (const std::bad_alloc&) {
            // Sent all the same; only if this thread ends before the peer reads is it lost.
        }
    }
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
    Peer peer;
    peer.processId = static_cast<ProcessId>(processId);
    // The server asks the client's token; the client asks who owns the pipe it opened, since
    // any process may create a pipe of that name first. PIPE_REJECT_REMOTE_CLIENTS keeps other
    // machines out.
    peer.trusted = serverEnd ? win32::clientIsTrusted(pipe) : win32::serverIsTrusted(pipe);
    return peer;
}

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

}  // namespace latch::platform
