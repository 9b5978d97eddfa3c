// The Win32 backend of the platform layer.
//
// Pipes are message-mode named pipes, events are auto-reset event objects, thread handles come
// from OpenThread, and ThreadMutex is a kernel mutex, which already has every property the
// header asks for (thread ownership, recursion, hand-over as abandoned, first-come service).
//
// Server ends of a pipe are opened for blocking use, as the server's sessions expect; client
// ends are opened for overlapped use, so that a read can give up after a timeout. Every read and
// write passes an OVERLAPPED record with an event, which works on both kinds of end: on a
// blocking end the call returns only once it is done.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/pipe_security_win32.h"
#include "common/platform.h"
#include "common/text.h"
#include "common/win32.h"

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
        ::CloseHandle(reinterpret_cast<HANDLE>(native_));
        ::SetLastError(saved);
        native_ = kInvalid;
    }
}

// ---- ThreadMutex --------------------------------------------------------------------------------
//
// The kernel mutex does the work. The bookkeeping beside it only answers heldByCurrentThread()
// and waiterCount(), which Win32 cannot tell. The holder is kept as a number that is never
// reused, since a thread id may come back for a new thread after its first owner has ended.

namespace {

std::uint64_t currentThreadSerial() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t serial = next.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

}  // namespace

struct ThreadMutex::State {
    Handle mutex;
    // Written only by the thread that holds `mutex`; read by anyone.
    std::atomic<std::uint64_t> holder{0};
    std::size_t count = 0;  // touched only by the holder
    std::atomic<std::size_t> waiters{0};
};

ThreadMutex::ThreadMutex() : state_(std::make_shared<State>()) {
    state_->mutex = adopt(::CreateMutexW(nullptr, FALSE, nullptr));
    if (!state_->mutex.valid()) {
        throwSystemError("cannot create a mutex", lastErrorCode());
    }
}

ThreadMutex::ThreadMutex(ThreadMutex&& other) noexcept : state_(std::move(other.state_)) {}

namespace {

// Gives up every hold of the calling thread, so the mutex is never closed while held.
void releaseAll(ThreadMutex::State& state) {
    if (state.holder.load() != currentThreadSerial()) {
        return;
    }
    const std::size_t count = state.count;
    state.count = 0;
    state.holder.store(0);
    for (std::size_t i = 0; i < count; ++i) {
        ::ReleaseMutex(native(state.mutex));
    }
}

}  // namespace

ThreadMutex& ThreadMutex::operator=(ThreadMutex&& other) noexcept {
    if (this != &other) {
        if (state_) {
            releaseAll(*state_);
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

ThreadMutex::~ThreadMutex() {
    if (state_) {
        releaseAll(*state_);
    }
}

ThreadMutex::Acquired ThreadMutex::acquire() {
    const std::uint64_t self = currentThreadSerial();
    const bool mine = state_->holder.load() == self;
    if (!mine) {
        ++state_->waiters;
    }
    const DWORD result = ::WaitForSingleObject(native(state_->mutex), INFINITE);
    if (!mine) {
        --state_->waiters;
    }
    if (result == WAIT_ABANDONED) {
        // The former holder ended while holding it; its count means nothing now.
        state_->count = 1;
        state_->holder.store(self);
        return Acquired::Abandoned;
    }
    if (result == WAIT_OBJECT_0) {
        if (mine) {
            ++state_->count;
        } else {
            state_->count = 1;
            state_->holder.store(self);
        }
    }
    return Acquired::Normally;
}

bool ThreadMutex::release() {
    if (state_->holder.load() != currentThreadSerial()) {
        return false;
    }
    if (--state_->count == 0) {
        state_->holder.store(0);
    }
    return ::ReleaseMutex(native(state_->mutex)) != FALSE;
}

bool ThreadMutex::heldByCurrentThread() const {
    return state_->holder.load() == currentThreadSerial();
}

std::size_t ThreadMutex::waiterCount() const {
    return state_->waiters.load();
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

DWORD WINAPI runRoutine(void* argument) {
    std::unique_ptr<std::function<void()>> routine(static_cast<std::function<void()>*>(argument));
    (*routine)();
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

void spinPause() noexcept {
    YieldProcessor();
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

bool threadBelongsToProcess(ThreadId thread, ProcessId process) {
    if (thread == 0) {
        return false;
    }
    Handle handle = adopt(::OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE,
                                       static_cast<DWORD>(thread)));
    if (!handle.valid()) {
        return false;
    }
    // A handle may still be open on a thread that has ended; such a thread does not count.
    const bool running = ::WaitForSingleObject(native(handle), 0) == WAIT_TIMEOUT;
    return running && ::GetProcessIdOfThread(native(handle)) == static_cast<DWORD>(process);
}

// ---- Events, thread handles and waits ----------------------------------------------------------

Event Event::create() {
    Handle handle = adopt(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!handle.valid()) {
        throwSystemError("cannot create an event", lastErrorCode());
    }
    return Event(std::move(handle));
}

void Event::set() {
    ::SetEvent(native(handle_));
}

ThreadHandle ThreadHandle::open(ThreadId id) {
    if (id == 0) {
        return {};
    }
    Handle handle = adopt(::OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE,
                                       static_cast<DWORD>(id)));
    if (!handle.valid()) {
        const int code = lastErrorCode();
        // Out of handles or memory says nothing about the thread.
        if (code == ERROR_NO_SYSTEM_RESOURCES || code == ERROR_NOT_ENOUGH_MEMORY ||
            code == ERROR_OUTOFMEMORY || code == ERROR_NOT_ENOUGH_QUOTA) {
            throwSystemError("cannot open thread " + std::to_string(id), code);
        }
    }
    // A thread that has ended stays open-able while any handle on it is open; it counts as
    // gone all the same.
    if (handle.valid() && ::WaitForSingleObject(native(handle), 0) == WAIT_OBJECT_0) {
        return {};
    }
    return ThreadHandle(std::move(handle));
}

bool ThreadHandle::ended() const {
    return !valid() || ::WaitForSingleObject(native(handle_), 0) != WAIT_TIMEOUT;
}

int waitAny(std::initializer_list<const Handle*> handles) {
    std::vector<HANDLE> natives;
    natives.reserve(handles.size());
    for (const Handle* handle : handles) {
        if (handle == nullptr || !handle->valid()) {
            return kWaitFailed;
        }
        natives.push_back(native(*handle));
    }
    if (natives.empty() || natives.size() > MAXIMUM_WAIT_OBJECTS) {
        return kWaitFailed;
    }
    const DWORD result = ::WaitForMultipleObjects(static_cast<DWORD>(natives.size()),
                                                  natives.data(), FALSE, INFINITE);
    if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + natives.size()) {
        return static_cast<int>(result - WAIT_OBJECT_0);
    }
    return kWaitFailed;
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

// One more server instance of `path`, open to this process's user and the system only. Never
// with the default security, which lets every user read from the pipe.
HANDLE createInstance(const std::wstring& path, bool first) {
    SECURITY_ATTRIBUTES* const security = win32::instanceSecurity();
    if (security == nullptr) {
        return INVALID_HANDLE_VALUE;  // the last error says why
    }
    const DWORD openMode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return ::CreateNamedPipeW(path.c_str(), openMode, kPipeMode, kMaxInstances, kBufferSize,
                              kBufferSize, 0, security);
}

bool isServerEnd(HANDLE pipe) {
    DWORD flags = 0;
    return ::GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr) != FALSE &&
           (flags & PIPE_SERVER_END) != 0;
}

// What became of one read or write.
struct Outcome {
    bool ok = false;
    DWORD error = 0;        // when not ok
    DWORD transferred = 0;  // also when the error is ERROR_MORE_DATA
    bool timedOut = false;
};

// Finishes an operation started with `overlapped`, waiting for it if the end is overlapped and
// the call returned before it was done; gives up after `timeout`, if given. The count always
// comes from GetOverlappedResult, since ReadFile reports 0 on some systems (wine) even when it
// finishes at once.
Outcome complete(HANDLE pipe, OVERLAPPED& overlapped, BOOL started,
                 std::optional<std::chrono::milliseconds> timeout = {}) {
    Outcome outcome;
    outcome.ok = started != FALSE;
    outcome.error = outcome.ok ? 0 : ::GetLastError();
    if (outcome.error != ERROR_IO_PENDING) {
        ::GetOverlappedResult(pipe, &overlapped, &outcome.transferred, FALSE);
        return outcome;
    }
    if (timeout) {
        const DWORD limit = win32::waitMilliseconds(timeout);
        if (::WaitForSingleObject(overlapped.hEvent, limit) == WAIT_TIMEOUT) {
            ::CancelIoEx(pipe, &overlapped);
        }
    }
    // After a cancel this still waits: the record must not go away while the system uses it.
    // A read that completed before the cancel keeps its message.
    outcome.ok = ::GetOverlappedResult(pipe, &overlapped, &outcome.transferred, TRUE) != FALSE;
    outcome.error = outcome.ok ? 0 : ::GetLastError();
    outcome.timedOut = outcome.error == ERROR_OPERATION_ABORTED;
    return outcome;
}

// Reads one message with an OVERLAPPED record whose event is `event`, waiting at most `timeout`
// for it on an overlapped end. Returns the message's true size, discarding what did not fit,
// or nullopt.
std::optional<std::size_t> readMessage(HANDLE pipe, std::span<std::byte> buffer, HANDLE event,
                                       std::optional<std::chrono::milliseconds> timeout,
                                       bool* timedOut) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    const BOOL started =
        ::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped);
    Outcome outcome = complete(pipe, overlapped, started, timeout);
    if (outcome.ok) {
        return outcome.transferred;
    }
    if (outcome.error != ERROR_MORE_DATA) {
        if (timedOut != nullptr) {
            *timedOut = outcome.timedOut;
        }
        return std::nullopt;
    }
    // The rest of an over-long message is read and dropped, so the next read starts at the
    // next message. It is there already: a message arrives whole.
    std::size_t total = outcome.transferred;
    std::byte rest[512];
    for (;;) {
        OVERLAPPED more{};
        more.hEvent = event;
        const BOOL ok = ::ReadFile(pipe, rest, sizeof rest, nullptr, &more);
        outcome = complete(pipe, more, ok);
        total += outcome.transferred;
        if (outcome.ok) {
            return total;
        }
        if (outcome.error != ERROR_MORE_DATA) {
            return std::nullopt;
        }
    }
}

// A manual-reset event for one read or write that has none of its own.
Handle operationEvent() {
    Handle event = adopt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return event;
}

// Server ends never have timed reads in the sessions, but tests use them. A blocking end cannot
// give up a read it has started, so the read starts only once a message is there or the pipe
// has broken.
bool waitReadable(HANDLE pipe, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        DWORD available = 0;
        DWORD leftInMessage = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, &leftInMessage)) {
            return true;  // broken: the read reports it at once
        }
        if (available > 0 || leftInMessage > 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        ::Sleep(1);
    }
}

}  // namespace

struct PipeListener::State {
    std::wstring path;
    std::string utf8Path;  // for messages
    Handle waiting;        // the instance the next client connects to
};

PipeListener PipeListener::create(std::u16string_view path) {
    const std::string utf8 = toUtf8(path);
    std::wstring widePath = wide(path);
    // The first instance claims the name: it fails when another process serves it already.
    Handle first = adopt(createInstance(widePath, true));
    if (!first.valid()) {
        const int code = lastErrorCode();
        if (code == ERROR_ACCESS_DENIED) {
            throw SystemError("cannot serve " + utf8 + ": another process already serves this name",
                              code);
        }
        throwSystemError("cannot serve " + utf8, code);
    }
    PipeListener listener;
    listener.state_ = std::make_unique<State>(State{std::move(widePath), utf8, std::move(first)});
    return listener;
}

PipeListener::PipeListener() noexcept = default;
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

PipeConnection PipeListener::accept() {
    if (!state_) {
        throw SystemError("cannot accept a connection: the listener serves no path",
                          ERROR_INVALID_HANDLE);
    }
    const std::string failure = "cannot accept a connection on " + state_->utf8Path;
    for (;;) {
        if (!state_->waiting.valid()) {
            state_->waiting = adopt(createInstance(state_->path, false));
            if (!state_->waiting.valid()) {
                throwSystemError(failure, lastErrorCode());
            }
        }
        const HANDLE instance = native(state_->waiting);
        if (!::ConnectNamedPipe(instance, nullptr)) {
            const int code = lastErrorCode();
            if (code == ERROR_NO_DATA) {
                // The client came and went before the connect: make the instance free again.
                ::DisconnectNamedPipe(instance);
                continue;
            }
            if (code != ERROR_PIPE_CONNECTED) {  // a client that came first is connected
                state_->waiting.reset();
                throwSystemError(failure, code);
            }
        }
        PipeConnection connection(std::move(state_->waiting));
        // The next instance exists before this one is handed out, so the name always has one
        // waiting while the server runs. A failure here is retried by the next accept.
        state_->waiting = adopt(createInstance(state_->path, false));
        return connection;
    }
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
            return PipeConnection(std::move(pipe));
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
    const HANDLE pipe = native(handle_);
    if (timeout && isServerEnd(pipe) && !waitReadable(pipe, *timeout)) {
        if (timedOut != nullptr) {
            *timedOut = true;
        }
        return std::nullopt;
    }
    const Handle event = operationEvent();
    if (!event.valid()) {
        return std::nullopt;
    }
    return readMessage(pipe, buffer, native(event), timeout, timedOut);
}

bool PipeConnection::write(std::span<const std::byte> data) {
    if (!valid()) {
        return false;
    }
    const Handle event = operationEvent();
    if (!event.valid()) {
        return false;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = native(event);
    const HANDLE pipe = native(handle_);
    const BOOL started =
        ::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), nullptr, &overlapped);
    const Outcome outcome = complete(pipe, overlapped, started);
    return outcome.ok && outcome.transferred == data.size();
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
    flush->done = operationEvent();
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
    if (valid() && isServerEnd(native(handle_))) {
        flushWithin(native(handle_), kFlushLimitMs);
    }
}

void PipeConnection::disconnect() {
    if (valid()) {
        ::DisconnectNamedPipe(native(handle_));
    }
}

std::optional<Peer> PipeConnection::peer() const {
    if (!valid()) {
        return std::nullopt;
    }
    const HANDLE pipe = native(handle_);
    const bool serverEnd = isServerEnd(pipe);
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

}  // namespace latch::platform
