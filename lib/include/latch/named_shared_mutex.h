// latch::NamedSharedMutex: a named lock of a running latchyard that is taken exclusively or
// shared, as a C++ lockable. It meets the standard's SharedTimedLockable requirements as well
// as TimedLockable, so std::shared_lock takes it like a std::shared_timed_mutex, and
// std::unique_lock, std::scoped_lock and std::lock_guard take it for the exclusive lock:
//
//     latch::NamedSharedMutex tree("locks", "tree");
//     {
//         std::shared_lock read(tree);   // any number of clients hold "tree" shared at once
//         ...                            // no client holds it exclusively here
//     }
//     {
//         std::unique_lock write(tree);  // waits until nobody else holds it, in either mode
//         ...
//     }
//
// The lock is the server's: its holders of either mode and its waiters are other threads and
// processes, in one first-come queue. A shared request waits while anybody waits before it, so
// a writer is never overtaken by later readers; it is granted at once when this thread already
// holds the lock in either mode (one more hold of the mode it holds: a shared request of the
// exclusive holder counts one more exclusive hold).
//
// Threads, recursion, a lost connection and the failures are NamedMutex's (named_mutex.h):
// each thread is a client of its own, with its own connection and its own holds, and two
// objects on one name are two clients even in one thread: they may share the lock, but an
// exclusive request of one waits for the other's holds, as two NamedMutex wait for each other
// (nothing refuses that wait). Each unlock() or unlock_shared() gives back one hold of
// whichever mode the thread holds.
//
// An upgrade is refused. lock() and the exclusive tries of a thread that holds a share would
// wait for that share, that is for the thread itself: they throw std::system_error with
// errc::would_deadlock (equal to std::errc::resource_deadlock_would_occur) and change nothing;
// the share stays held.
//
// The shared calls need a server that serves shared locks (protocol version 3) and throw
// errc::server_too_old on an older one; the exclusive calls serve on every server as
// NamedMutex's do.
#ifndef LATCH_NAMED_SHARED_MUTEX_H
#define LATCH_NAMED_SHARED_MUTEX_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "latch/export.h"
#include "latch/named_mutex.h"

namespace latch {

class LATCH_API NamedSharedMutex {
  public:
    // The longest lock name, in UTF-16 code units, as the server stores names.
    static constexpr std::size_t max_name_units = NamedMutex::max_name_units;

    // As NamedMutex's constructors: connects to nothing yet; errc::invalid_name for a name
    // that is empty, is not valid text, holds a NUL, or (the lock name) is too long.
    NamedSharedMutex(std::string_view pipeName, std::string_view lockName,
                     std::chrono::milliseconds connectPatience = std::chrono::milliseconds(0));
    NamedSharedMutex(std::u16string_view pipeName, std::u16string_view lockName,
                     std::chrono::milliseconds connectPatience = std::chrono::milliseconds(0));
    // Ends every thread's connection, which releases whatever they still hold.
    ~NamedSharedMutex();
    NamedSharedMutex(const NamedSharedMutex&) = delete;
    NamedSharedMutex& operator=(const NamedSharedMutex&) = delete;

    // The exclusive lock, as NamedMutex's calls: waits until nobody else holds the lock (one
    // hold more). errc::would_deadlock when the calling thread holds a share.
    void lock();
    bool try_lock();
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
    // Gives back one hold of the calling thread, of either mode. Never throws; a call without
    // a hold changes nothing. Returns once the Unlock is on its way, as NamedMutex's does.
    void unlock() noexcept;

    // A share of the lock: waits until nobody holds it exclusively and nobody waits before
    // this request (one hold more). A thread that holds the lock already, in either mode, gets
    // it at once.
    void lock_shared();
    // Takes a share only if it is granted now: false while another client holds the lock
    // exclusively or anybody waits for it (the server's shared try-lock).
    bool try_lock_shared();
    // Waits at most `timeout` (try_lock_shared() when it is zero or less); a wait that runs out
    // is withdrawn from the lock's queue, and shared waiters behind it may be granted then.
    template <class Rep, class Period>
    bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_shared_until(std::chrono::steady_clock::now() +
                                     detail::clampedWait(timeout));
    }
    template <class Clock, class Duration>
    bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        return detail::tryUntil(
            deadline, [this] { return try_lock_shared(); },
            [this](std::chrono::milliseconds wait) { return try_lock_shared_within(wait); });
    }
    // unlock(), for std::shared_lock: one hold of whichever mode the thread holds.
    void unlock_shared() noexcept;

    // As NamedMutex's: the calling thread's connection ended while it held the lock.
    bool lost() const noexcept;
    // How many holds the calling thread has, of either mode.
    std::size_t holds() const noexcept;
    // The fencing token of the calling thread's hold, of either mode: as NamedMutex::token().
    // Shares held at once have different tokens, so a resource compares the tokens of
    // exclusive writes. A share's token comes with its grant; an exclusive hold's is asked for
    // at most once per hold. Throws std::system_error: errc::not_held, server_too_old,
    // connection_lost, as NamedMutex::token().
    std::uint64_t token();
    // True when the calling thread's holds are shares; false when it holds the lock
    // exclusively or not at all.
    bool holds_shared() const noexcept;

    // The names as given, in UTF-8.
    const std::string& pipe_name() const noexcept;
    const std::string& lock_name() const noexcept;

    struct Impl;

  private:
    bool try_lock_within(std::chrono::milliseconds timeout);
    bool try_lock_shared_within(std::chrono::milliseconds timeout);

    std::shared_ptr<Impl> impl;
};

}  // namespace latch

#endif
