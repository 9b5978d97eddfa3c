// The Win32 backend of listener.h: the instances of a message-mode named pipe that the server
// creates one after the other, each opened for overlapped use and made a connection once its
// client has come.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "common/text.h"
#include "platform/console.h"
#include "platform/listener.h"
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

constexpr DWORD kPipeMode =
    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
// The platform reads the highest count as "no limit".
constexpr DWORD kMaxInstances = PIPE_UNLIMITED_INSTANCES;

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
    return ::CreateNamedPipeW(path.c_str(), openMode, kPipeMode, kMaxInstances, kPipeBufferSize,
                              kPipeBufferSize, 0, security);
}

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

}  // namespace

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
        // Wakes the accept that waits; the name is let go by release() or the destructor.
        ::SetEvent(native(state->stopEvent));
    }
}

bool PipeListener::stopped() const {
    return state && state->stopped;
}

void PipeListener::release() {
    if (state) {
        // The name lives while any instance does: this one, and the sessions' until they end.
        state->waiting.reset();
    }
}

}  // namespace latch::platform
