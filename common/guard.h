// Guards the compiler can check: clang's thread-safety annotations, and a mutex and a scoped
// lock that carry them. libstdc++'s std::mutex and std::lock_guard carry none, so data guarded
// by one cannot be checked; data guarded by a Guard can, with -Wthread-safety. Elsewhere the
// macros are empty and a Guard is a plain std::mutex.
//
// A guard is never recursive: clang cannot check one that is. Code that needs the guard held
// across calls has a `...Locked` form of the call, marked REQUIRES.
//
// Thread safety: a Guard is a mutex; a GuardLock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LATCH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LATCH_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) LATCH_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY LATCH_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LATCH_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LATCH_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) LATCH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LATCH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LATCH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LATCH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LATCH_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LATCH_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) LATCH_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LATCH_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace latch {

// A std::mutex that the analysis knows as a capability.
class CAPABILITY("mutex") Guard {
  public:
    Guard() = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex.try_lock(); }

    // Tells the analysis that the caller holds this guard where it cannot see it taken (a
    // callback that its caller documents as called under the guard).
    void assertHeld() const ASSERT_CAPABILITY(this) {}

  private:
    friend class GuardLock;
    std::mutex mutex;
};

// Holds a Guard for its scope, and lets a condition variable wait with it. A wait takes no
// predicate: the analysis cannot see the guard held inside one, so callers loop on their
// condition around the wait instead.
class SCOPED_CAPABILITY GuardLock {
  public:
    explicit GuardLock(Guard& guard) ACQUIRE(guard) : held(guard.mutex) {}
    ~GuardLock() RELEASE() = default;
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;

    // Lets the guard go for a while within the scope, and takes it again.
    void unlock() RELEASE() { held.unlock(); }
    void lock() ACQUIRE() { held.lock(); }

    // Waits on `condition`, letting the guard go meanwhile; the guard is held again when it
    // returns, so to the analysis it stays held throughout.
    void wait(std::condition_variable& condition) { condition.wait(held); }
    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& condition,
                             const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition.wait_until(held, deadline);
    }
    template <class Rep, class Period>
    std::cv_status waitFor(std::condition_variable& condition,
                           const std::chrono::duration<Rep, Period>& patience) {
        return condition.wait_for(held, patience);
    }

  private:
    std::unique_lock<std::mutex> held;
};

}  // namespace latch
