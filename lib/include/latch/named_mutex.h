// latch::NamedMutex: a named lock of a running latchyard, as a C++ lockable. It meets the
// standard's TimedLockable requirements, so std::unique_lock, std::scoped_lock and
// std::lock_guard take it like a std::recursive_timed_mutex:
//
//     latch::NamedMutex door("locks", "door");
//     {
//         std::scoped_lock hold(door);   // waits as long as it takes
//         ...                            // no other client holds "door" here
//     }
//     std::unique_lock maybe(door, std::chrono::seconds(2));
//     if (maybe.owns_lock()) { ... }
//
// Threads. The server gives a lock to a client thread: it counts the holds per connection and
// watches the thread that opened it. So a NamedMutex keeps one connection per thread that
// calls it, made at that thread's first call and kept for its later calls. When the thread
// ends, the server ends that connection's session (and so passes on a lock it held) at once;
// the library closes what is left of it at its next new connection or with the NamedMutex.
// Two threads that share one NamedMutex are two clients:
// while one holds the lock, the other's lock() waits like anybody else's. Within one thread the
// lock is recursive, counted as the server counts it: every lock() and every try that succeeds
// adds a hold, every unlock() removes one, and the last passes the lock on. A NamedMutex may be
// called by any number of threads at once; its destructor must not run while any thread holds
// it or is inside a call (as with std::mutex). It is neither copyable nor movable.
//
// Failures. lock() and the tries throw std::system_error whose code is of latch::category():
// latch::errc says which failure (the server not found, refused, another user's server, too
// old, the connection lost, an invalid name, a reply the protocol does not allow) and what()
// gives the details in one sentence. A try that does not get the lock is no failure: it returns
// false. unlock() never throws (a lock guard's destructor calls it).
//
// A lost connection. The lock belongs to the connection, so when the connection ends (the
// server stopped or ended it) while the thread holds the lock, the lock is already gone: the
// server has passed it on. The thread learns it from lost(), at any moment, and from its next
// lock() or try, which throws errc::connection_lost once and leaves the thread with no holds
// (its unlock() calls for the lost holds change nothing); the call after that connects anew.
// An idle connection (no holds) that has ended is replaced silently at the next call.
//
// Servers of protocol version 1 (older latchyards) serve lock(), unlock() and try_lock_for();
// a timed wait that runs out there is withdrawn by ending the thread's connection. try_lock()
// needs protocol version 2 and throws errc::server_too_old on an older server, since it cannot
// be done there without waiting.
#ifndef LATCH_NAMED_MUTEX_H
#define LATCH_NAMED_MUTEX_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "latch/export.h"

namespace latch {

namespace detail {

// A wait in whole milliseconds, rounded up. Beyond ten years a wait is as good as endless; the
// clamp keeps time_points in range.
template <class Rep, class Period>
std::chrono::milliseconds clampedWait(const std::chrono::duration<Rep, Period>& d) {
    constexpr std::chrono::duration<double> longest = std::chrono::hours(24 * 366 * 10);
    if (std::chrono::duration<double>(d) >= longest) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
    }
    return std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::duration<double, std::milli>(d));
}

// A try_lock_until of any clock over a try (`now()`) and a steady timed wait (`within(ms)`).
// Other clocks than the steady one are followed as the standard's timed mutexes do: wait, then
// look again.
template <class Clock, class Duration, class Now, class Within>
bool tryUntil(const std::chrono::time_point<Clock, Duration>& deadline, Now now, Within within) {
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= decltype(left)::zero()) {
            return now();
        }
        if (within(clampedWait(left))) {
            return true;
        }
        if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
            return false;
        } else if (Clock::now() >= deadline) {
            return false;
        }
    }
}
}  // namespace detail

// Why a call failed; the values are those of the C API's LATCH_E… codes.
enum class errc {
    server_not_found = 3,  // nothing serves the pipe name
    refused = 4,           // the OS or the server refused the connection or the request
    other_user = 5,        // the server runs as another user (or its user cannot be told)
    server_too_old = 6,    // the server lacks what the call needs (protocol version 2, 3 or 4)
    connection_lost = 7,   // the connection ended: any lock this thread held is gone
    invalid_name = 8,      // a name is empty, is not valid text, holds a NUL, or is too long
    protocol_error = 9,    // the server sent something the protocol does not allow
    // token(): the calling thread holds nothing. Equivalent to
    // std::errc::operation_not_permitted.
    not_held = 12,
    // An exclusive lock asked by a thread that holds a share of it (NamedSharedMutex): it would
    // wait for itself. Equivalent to std::errc::resource_deadlock_would_occur.
    would_deadlock = 15,
};

// The category of latch::errc: one object, shared by every user of the library. Its
// default_error_condition maps would_deadlock to std::errc::resource_deadlock_would_occur and
// not_held to std::errc::operation_not_permitted, so those compare equal; every other code is a
// condition of its own.
LATCH_API const std::error_category& category() noexcept;

inline std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), category()};
}

class LATCH_API NamedMutex {
  public:
    // The longest lock name, in UTF-16 code units, as the server stores names.
    static constexpr std::size_t max_name_units = 255;

    // `pipeName` is the name latchyard was started with, `lockName` the lock's name, both
    // UTF-8. Connects to nothing yet (each thread connects at its first call). Throws
    // std::system_error (errc::invalid_name) when a name is empty, is not valid UTF-8, holds a
    // NUL, or the lock name has more than max_name_units UTF-16 code units (never cut: two long
    // names would become one lock). `connectPatience`: how long a connection waits for the pipe
    // name to be served, for a server that is starting at the same moment (0: try once).
    NamedMutex(std::string_view pipeName, std::string_view lockName,
               std::chrono::milliseconds connectPatience = std::chrono::milliseconds(0));
    // The same with UTF-16 names; a lone surrogate is not valid text.
    NamedMutex(std::u16string_view pipeName, std::u16string_view lockName,
               std::chrono::milliseconds connectPatience = std::chrono::milliseconds(0));
    // Ends every thread's connection, which releases whatever they still hold.
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits until the calling thread holds the lock (one hold more). Throws std::system_error.
    void lock();
    // Takes the lock only if nobody else holds it now (through the server's try-lock, so a
    // slow server never makes it look busy). Throws std::system_error; server_too_old before
    // protocol version 2.
    bool try_lock();
    // Waits at most `timeout` (try_lock() when it is zero or less); a wait that runs out is
    // withdrawn from the lock's queue. Throws std::system_error.
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + detail::clampedWait(timeout));
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        return detail::tryUntil(
            deadline, [this] { return try_lock(); },
            [this](std::chrono::milliseconds wait) { return try_lock_within(wait); });
    }
    // Gives back one hold of the calling thread. Never throws; a call without a hold of the
    // calling thread changes nothing. It returns once the Unlock is on its way to the server,
    // which reads each client's connection on its own: a try by another thread or process that
    // reaches the server first may still find the lock held (as the standard lets try_lock fail
    // spuriously), while a lock() or a timed wait is granted as soon as the Unlock arrives.
    void unlock() noexcept;

    // True when the calling thread's connection has ended while the thread held the lock: the
    // lock is gone (see above). Looks without waiting.
    bool lost() const noexcept;
    // How many holds the calling thread has.
    std::size_t holds() const noexcept;
    // The fencing token of the calling thread's hold: the number the server gave the grant that
    // made this thread the holder, higher than every earlier grant's of this name (the later
    // holds of the same thread keep it). Hand it to the resource the lock protects, which
    // refuses a write whose token is lower than the last it accepted (docs/fencing.md). Asks
    // the server at most once per hold. Throws std::system_error: errc::not_held when the
    // calling thread holds nothing, errc::server_too_old before protocol version 4,
    // errc::connection_lost as lock() does.
    std::uint64_t token();

    // The names as given, in UTF-8.
    const std::string& pipe_name() const noexcept;
    const std::string& lock_name() const noexcept;

    struct Impl;

  private:
    bool try_lock_within(std::chrono::milliseconds timeout);

    std::shared_ptr<Impl> impl_;
};

}  // namespace latch

template <>
struct std::is_error_code_enum<latch::errc> : std::true_type {};

#endif
