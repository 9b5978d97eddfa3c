// The lock registry: every named lock that at least one client has open, which client threads
// have it open, which session holds it (and how many times) and which sessions wait for it.
//
// - Synchronized: a base for objects that guard their own data with one guard.
// - MutexBase: the registry, a map from lock name to Mutex, ordered by UTF-16 code units.
// - Mutex: one named lock: its users and the lock table (holder, hold count, waiters in order).
// - Mutex::UserList: the thread ids that opened one lock, newest first, and the owner mark.
// - Mutex::Waiter: a session as the lock table knows it: where a grant is delivered.
// - MutexUser: one client thread's membership of one lock, as open() returns it.
//
// Thread safety: MutexBase and Mutex are shared by all session threads and every operation may
// be called from any thread. The registry's guard covers the map and every insertion into or
// removal from a user list; a list's guard covers its ids, its owner mark and its lock's table
// (holder, count, waiters). Guards are taken in one order only: the registry's, then one list's;
// never two lists' guards. The guards are plain mutexes, never taken twice by one thread: an
// operation that needs another one's work inside a guard it holds calls that one's `...Locked`
// form, which requires the guard held (-Wthread-safety checks all of this). Nothing here writes
// to the console: the listing's writer thread renders under these guards and writes with none
// held. Nothing ever waits for a lock while holding a guard: a lock that cannot be granted at
// once queues its session, and whichever thread releases it grants it to the first in the queue.
// A MutexUser is a plain value that belongs to its session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/guard.h"
#include "platform/system.h"
#include "protocol/protocol.h"

namespace latch {

struct MutexUser;

// Owns one guard and lets the object's own code take it. The guard is not recursive: its holder
// must not take it again.
class Synchronized {
  public:
    Synchronized() = default;
    Synchronized(const Synchronized&) = delete;
    Synchronized& operator=(const Synchronized&) = delete;
    virtual ~Synchronized() = default;

    // Waits with no time limit.
    void lock() const ACQUIRE(guard) { guard.lock(); }
    void unlock() const RELEASE(guard) { guard.unlock(); }

    // The guard itself, for a GuardLock and for the annotations of what it guards.
    Guard& guardOf() const RETURN_CAPABILITY(guard) { return guard; }

  private:
    mutable Guard guard;
};

// One named lock. The registry creates it on the first open of its name and destroys it with
// the close that removes its last user.
class Mutex {
  public:
    // The thread ids that have the lock open, the most recent first, and the position of the
    // one that holds the owner mark.
    class UserList : public Synchronized {
      public:
        using Ids = std::list<platform::ThreadId>;
        // Stays valid while other entries are inserted or removed.
        using Position = Ids::iterator;

        UserList() = default;
        ~UserList() override = default;

        // Each operation takes the list's guard for its own duration.
        Position insertFront(platform::ThreadId threadId) EXCLUDES(guardOf());
        void remove(Position position) EXCLUDES(guardOf());
        bool empty() const EXCLUDES(guardOf());
        void setOwner(Position position) EXCLUDES(guardOf());
        // Clears the mark only when it stands on `position`.
        void clearOwnerIf(Position position) EXCLUDES(guardOf());

        // " id" for each id from the front; the ids equal to the owner's id as " [id]".
        std::u16string toString() const EXCLUDES(guardOf());

      private:
        friend class Mutex;
        friend class MutexBase;

        // The operations above, for a caller that holds the guard.
        void removeLocked(Position position) REQUIRES(guardOf());
        void setOwnerLocked(Position position) REQUIRES(guardOf());
        void clearOwnerIfLocked(Position position) REQUIRES(guardOf());

        // Called by every change of `ids` or `owner`. Sequentially consistent, like the
        // listing's look at it: a screen that the StateWriter starts after a request that
        // followed this change sees the mark (request() takes no guard).
        void changed() REQUIRES(guardOf()) { unlisted.store(true, std::memory_order_seq_cst); }

        Ids ids GUARDED_BY(guardOf());
        Position owner GUARDED_BY(guardOf()) = ids.end();  // end(): no owner
        // Set by every change, cleared by the registry's listing that shows it.
        mutable std::atomic<bool> unlisted{true};
    };

    // The session behind a membership, as the lock table sees it: what holds the lock or waits
    // for it, and how it learns of a grant. One Waiter stands for one membership at a time.
    class Waiter {
      public:
        Waiter() = default;
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        virtual ~Waiter() = default;

        // The lock has just passed to this waiter, which was queued. Called by the thread that
        // released it, inside the lock's guard, so it must not block, and may take only a
        // guard that is always taken last (the event log's).
        // Returns false when the client cannot be told (its connection has gone or broken):
        // the lock then passes on to the next waiter in the same step.
        virtual bool granted() = 0;

      private:
        friend class Mutex;

        // The waiters' queue and where the membership stands in its lock's list. The analysis
        // cannot name their guard, which is the guard of the one lock this Waiter's membership
        // belongs to (`queuedFor` while it waits): only Mutex's functions that require that
        // lock's guard (tryLockLocked, queuedLocked, holderIdLocked, waiterIdsLocked, enqueue,
        // unqueue, leave, handOver) touch them.
        Waiter* next = nullptr;
        Waiter* previous = nullptr;
        const Mutex* queuedFor = nullptr;
        UserList::Position position{};
    };

    enum class LockResult { Granted, Queued };

    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Grants the lock to `user` at once when nobody holds it or `user` holds it already (one
    // more hold), and marks `user` as owner. Otherwise queues `user` behind the waiters; its
    // Waiter is told when the lock passes to it. Never waits.
    LockResult lock(const MutexUser& user) EXCLUDES(users.guardOf());
    // Clears the mark when `user` holds it, then, when `user` holds the lock, gives up one
    // hold; the last hands the lock to the first waiter. Anyone else's unlock changes nothing
    // of the lock.
    void unlock(const MutexUser& user) EXCLUDES(users.guardOf());

    enum class TryResult { Granted, Busy };
    // Grants the lock as lock() does when it can be granted at once (one more hold for the
    // holder); otherwise Busy, and nothing is queued or changed.
    TryResult tryLock(const MutexUser& user) EXCLUDES(users.guardOf());
    // Withdraws the queued Lock of `user`: true when it was still queued and now is not. False
    // when it is not queued (granted meanwhile, or never queued): nothing changes, and a grant
    // has already been told to its Waiter.
    bool cancel(const MutexUser& user) EXCLUDES(users.guardOf());

    bool holds(const MutexUser& user) const EXCLUDES(users.guardOf());
    bool queued(const MutexUser& user) const EXCLUDES(users.guardOf());
    // How many holds the holder has (0 when free), and how many wait.
    std::size_t holdCount() const EXCLUDES(users.guardOf());
    std::size_t waiterCount() const EXCLUDES(users.guardOf());
    // The thread ids of the holder's membership (none when free) and of the waiters', first
    // in the queue first: what the owner mark of the listing cannot show.
    std::optional<platform::ThreadId> holderId() const EXCLUDES(users.guardOf());
    std::vector<platform::ThreadId> waiterIds() const EXCLUDES(users.guardOf());

    std::u16string toString() const EXCLUDES(users.guardOf());

  private:
    friend class MutexBase;

    // The operations above, for a caller that holds the list's guard.
    TryResult tryLockLocked(const MutexUser& user) REQUIRES(users.guardOf());
    bool queuedLocked(const Waiter* waiter) const REQUIRES(users.guardOf());
    std::optional<platform::ThreadId> holderIdLocked() const REQUIRES(users.guardOf());
    std::vector<platform::ThreadId> waiterIdsLocked() const REQUIRES(users.guardOf());

    // Puts `waiter`, whose membership stands at `position`, at the end of the queue, unless it
    // is queued already: one place in the queue per waiter.
    void enqueue(Waiter* waiter, UserList::Position position) REQUIRES(users.guardOf());
    // Takes `waiter` out of the lock table: out of the queue, or, when it holds the lock, every
    // hold given up and the lock handed on.
    void leave(Waiter* waiter) REQUIRES(users.guardOf());
    // Takes a queued `waiter` out of the queue.
    void unqueue(Waiter* waiter) REQUIRES(users.guardOf());
    // Hands the free lock to the first waiter that can be told.
    void handOver() REQUIRES(users.guardOf());

    // This lock's line of the registry's listing (`name` as displayText shows it, " - ", the
    // users' text, "\n"), rebuilt only when the list has changed since the listing last showed
    // it. Called by the registry's listing with the registry's guard held, which guards
    // `listed`; takes the list's guard itself.
    const std::u16string& listedLine(const std::u16string& name) const EXCLUDES(users.guardOf());

    UserList users;
    // Under the registry's guard, which the analysis cannot name from here: only listedLine
    // and MutexBase::toString, which hold it, touch it.
    mutable std::u16string listed;
    // The lock table.
    Waiter* holder GUARDED_BY(users.guardOf()) = nullptr;
    std::size_t count GUARDED_BY(users.guardOf()) = 0;
    Waiter* first GUARDED_BY(users.guardOf()) = nullptr;
    Waiter* last GUARDED_BY(users.guardOf()) = nullptr;
    std::size_t waiting GUARDED_BY(users.guardOf()) = 0;
};

// The registry. Names compare by unsigned UTF-16 code units, case kept; a name sorts before the
// longer names it begins.
class MutexBase : public Synchronized {
  public:
    MutexBase() = default;
    // Destroys the Mutex objects still registered. The server's own registry is never destroyed
    // (see registry()).
    ~MutexBase() override = default;

    // Adds `threadId` at the front of the users of `name`, creating the lock when the name is
    // not registered. Every call adds an entry, even for an id that is there already. `waiter`
    // is the session that will lock and unlock for this membership; it must outlive the
    // membership's close.
    MutexUser open(const std::u16string& name, platform::ThreadId threadId, Mutex::Waiter* waiter)
        EXCLUDES(guardOf());
    // Removes the membership that `user` stands for, and its owner mark if it has it, and takes
    // it out of the lock table: a lock it was waiting for forgets it, a lock it held passes to
    // the next waiter at once. The close that empties a lock's list removes the name and
    // destroys the lock. A user that is not registered (an empty MutexUser) changes nothing.
    void close(const MutexUser& user) EXCLUDES(guardOf());

    // One line per name in name order: the name as displayText shows it, " - ", the users'
    // text, "\n". Each lock's line is kept from one call to the next while its users stay as
    // they were, so a call costs little more than copying the lines.
    std::u16string toString() const EXCLUDES(guardOf());

    // Every lock in name order: its users, owner mark, holder, hold count and waiters, all
    // taken in one step, under the registry's guard and each lock's guard in turn.
    std::vector<protocol::LockState> state() const EXCLUDES(guardOf());

  private:
    std::map<std::u16string, std::unique_ptr<Mutex>, std::less<>> mutexes GUARDED_BY(guardOf());
};

// One client thread's membership of one lock. Empty (no name, id 0, no mutex) before open.
struct MutexUser {
    std::u16string name;
    platform::ThreadId threadId = 0;
    Mutex::UserList::Position position{};
    Mutex* mutex = nullptr;          // not owning; valid until this membership's close
    Mutex::Waiter* waiter = nullptr;  // not owning

    bool hasMutex() const noexcept { return mutex != nullptr; }
};

// The registry the server uses for its whole run, constructed before main() runs.
MutexBase& registry();

}  // namespace latch
