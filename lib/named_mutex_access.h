// What the project's own programs reach inside a NamedMutex or a NamedSharedMutex beyond their
// public interfaces: latchrun waits on the calling thread's connection beside its command, and
// tells a person at a terminal when a wait takes a while. Not installed.
//
// Thread safety: as NamedMutex's; each function acts for the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/pipe.h"
#include "latch/named_mutex.h"
#include "latch/named_shared_mutex.h"

namespace latch::detail {

struct Access {
    // lock() (no timeout) or try_lock_for(*timeout), with `notice` called once when the grant
    // has not come within `noticeAfter` and the wait goes on.
    static bool lockNoticing(NamedMutex& mutex, std::optional<std::chrono::milliseconds> timeout,
                             std::chrono::milliseconds noticeAfter,
                             const std::function<void()>& notice);
    // The same for either mode of a NamedSharedMutex: lock_shared() (or try_lock_shared_for)
    // when `shared`, else lock() (or try_lock_for).
    static bool lockNoticing(NamedSharedMutex& mutex, bool shared,
                             std::optional<std::chrono::milliseconds> timeout,
                             std::chrono::milliseconds noticeAfter,
                             const std::function<void()>& notice);
    // Makes the calling thread's connection now, as its first call would, with `notice` called
    // (from another thread) once the pipe name has not been served within `noticeAfter` and
    // the connection is still waited for. Throws as that call would.
    static void connectNoticing(NamedMutex& mutex, std::chrono::milliseconds noticeAfter,
                                const std::function<void()>& notice);
    static void connectNoticing(NamedSharedMutex& mutex, std::chrono::milliseconds noticeAfter,
                                const std::function<void()>& notice);
    // The calling thread's connection; nullptr before its first call.
    static platform::PipeConnection* connection(NamedMutex& mutex);
    static platform::PipeConnection* connection(NamedSharedMutex& mutex);
};

}  // namespace latch::detail
