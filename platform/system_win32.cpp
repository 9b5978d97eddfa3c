// The Win32 backend of system.h: errors, handles, threads, events and the start-up calls.
//
// Events are auto-reset event objects. A thread of startThread() runs its routine and then
// waits for the overlapped writes it handed to win32::keepPastRoutine (win32.h): the system
// cancels an operation when the thread that started it ends, and such a write, a grant's echo
// for instance, must reach its peer even when the session that sent it ends at once.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/system.h"
#include "platform/win32.h"

namespace latch::platform {

using win32::adopt;
using win32::native;
using win32::throwSystemError;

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
        // The member `native`, which hides win32::native in here.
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

// The writes a thread of startThread() left outstanding. Its routine's end waits for each.
// (Waited for there, not in a thread-exit hook, which runs under the loader lock and would hold
// up every thread start and end in the process.)
class OutstandingWrites {
  public:
    void add(std::shared_ptr<win32::WriteSlot> slot) {
        std::erase_if(slots, [](const std::shared_ptr<win32::WriteSlot>& kept) {
            const std::lock_guard guard(kept->guard);
            return !kept->startedHere();
        });
        slots.push_back(std::move(slot));
    }

    void waitForAll() {
        for (const std::shared_ptr<win32::WriteSlot>& slot : slots) {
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
        slots.clear();
    }

  private:
    std::vector<std::shared_ptr<win32::WriteSlot>> slots;
};

// The calling thread's list: set while a routine of startThread() runs, null on other threads.
thread_local OutstandingWrites* outstandingWrites = nullptr;

// Runs `routine`, then waits for the writes it left outstanding.
void runKeepingWrites(const std::function<void()>& routine) {
    OutstandingWrites writes;
    outstandingWrites = &writes;
    routine();
    outstandingWrites = nullptr;
    writes.waitForAll();
}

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

// ---- Start-up calls ----------------------------------------------------------------------------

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

}  // namespace latch::platform

// ---- Writes kept alive past their sender's routine ---------------------------------------------

namespace latch::win32 {

void WriteSlot::settle() {
    if (pending && HasOverlappedIoCompleted(&record)) {
        pending = false;  // a failed one fails the next write too, which says so
    }
}

bool WriteSlot::startedHere() {
    settle();
    return pending && starter == ::GetCurrentThreadId();
}

void keepPastRoutine(std::shared_ptr<WriteSlot> slot) {
    if (platform::outstandingWrites == nullptr) {
        return;
    }
    try {
        platform::outstandingWrites->add(std::move(slot));
    } catch (const std::bad_alloc&) {
        // Sent all the same; only if this thread ends before the peer reads is it lost.
    }
}

}  // namespace latch::win32
