// The lock registry: every named lock that at least one client has open, which client threads
// have it open, which sessions hold it (exclusively, or each its share, and how many times) and
// which sessions wait for it, and for which mode.
//
// - Synchronized: a base for objects that guard their own data with one guard.
// - MutexBase: the registry, a map from lock name to Mutex, ordered by UTF-16 code units.
// - Mutex: one named lock: its users and the lock table (mode, holders with their counts,
//   waiters in order with the mode each waits for).
// - Mutex::UserList: the thread ids that opened one lock, newest first, and the owner mark. The
//   share marks are the holders' own entries, read from the lock table while it is shared.
// - Mutex::Waiter: a session as the lock table knows it: where a grant is delivered.
// - MutexUser: one client thread's membership of one lock, as open() returns it.
//
// The lock table: a lock is free, held exclusively by one membership (counted, recursive), or
// held shared by any number of memberships, each counted. Holders are linked through their
// Waiters in the order of their first grant, so the share held longest is the first. Waiters
// stand in one FIFO queue, each with its mode. Whenever the queue's head may have become
// grantable (the lock freed, a waiter gone from the queue), handOver() grants from the head:
// when free, the head; while the head and the lock's mode are shared, every shared waiter in a
// row, up to the first exclusive one. A new shared request is granted at once only while
// nobody waits: strict FIFO, so a stream of readers never starves a writer (PostgreSQL queues
// a request behind a conflicting waiter likewise). Two requests are granted at once whatever
// waits, since queueing them would deadlock their session behind a waiter that waits for it:
// a share holder's shared request (one more share hold) and an exclusive holder's request of
// either mode (one more exclusive hold). An exclusive request from a share holder could never
// be granted while that share is held: it is refused and changes nothing.
//
// Fencing tokens: every grant that makes a membership a holder (exclusive or shared, at once or
// from the queue) gives it a new token, one above the last its lock gave; a count-up keeps the
// token it has. Each lock's counter starts, when the lock is made, at the wall clock in
// nanoseconds since 1970, or at the last token the registry has given out, whichever is
// higher: so a name's tokens rise across its lock's re-creations, and across a clock that
// steps back, for the registry's life (docs/design.md says what holds across a restart).
//
// Thread safety: MutexBase and Mutex are shared by all session threads and every operation may
// be called from any thread. The registry's guard covers the map and every insertion into or
// removal from a user list; a list's guard covers its ids, its marks and its lock's table
// (mode, holders, counts, waiters). Guards are taken in one order only: the registry's, then one
// list's; never two lists' guards. The guards are plain mutexes, never taken twice by one
// thread: an operation that needs another one's work inside a guard it holds calls that one's
// `...Locked` form, which requires the guard held (-Wthread-safety checks all of this). Nothing
// here writes to the console: the listing's writer thread renders under these guards and
// writes with none held. Nothing ever waits for a lock while holding a guard: a lock that
// cannot be granted at once queues its session, and whichever thread releases it grants it to
// the first in the queue. A MutexUser is a plain value that belongs to its session.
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
#include <utility>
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

      private:
        friend class Mutex;
        friend class MutexBase;

        // The operations above, for a caller that holds the guard.
        void removeLocked(Position position) REQUIRES(guardOf());
        void setOwnerLocked(Position position) REQUIRES(guardOf());
        void clearOwnerIfLocked(Position position) REQUIRES(guardOf());

        // Called by every change of `ids` or `owner`, and by the lock table's for each share
        // holder that comes or goes (its share mark). Sequentially consistent, like the
        // listing's look at it: a screen that the StateWriter starts after a request that
        // followed this change sees the mark (request() takes no guard).
        void changed() REQUIRES(guardOf()) { unlisted.store(true, std::memory_order_seq_cst); }

        Ids ids GUARDED_BY(guardOf());
        Position owner GUARDED_BY(guardOf()) = ids.end();  // end(): no owner
        // Set by every change, cleared by the registry's listing that shows it.
        mutable std::atomic<bool> unlisted{true};
    };

    using Mode = protocol::LockMode;

    // What one membership holds: its mode (Free when nothing), its holds and its grant's
    // fencing token (0 when nothing is held).
    struct Hold {
        Mode mode = Mode::Free;
        std::size_t holds = 0;
        std::uint64_t token = 0;

        bool operator==(const Hold&) const = default;
    };

    // The session behind a membership, as the lock table sees it: what holds the lock or waits
    // for it, and how it learns of a grant. One Waiter stands for one membership at a time.
    class Waiter {
      public:
        Waiter() = default;
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        virtual ~Waiter() = default;

        // The lock has just passed to this waiter, which was queued: `hold` is what it holds
        // now (the mode it waited for, one hold, its new token). Called by the thread that
        // released it, inside the lock's guard, so it must not block, and may take only a
        // guard that is always taken last (the event log's).
        // Returns false when the client cannot be told (its connection has gone or broken):
        // the lock then passes on to the next waiter in the same step.
        virtual bool granted(const Hold& hold) = 0;

      private:
        friend class Mutex;

        // The waiters' queue, the holders' list, and where the membership stands in its
        // lock's list. The analysis cannot name their guard, which is the guard of the one
        // lock this Waiter's membership belongs to (`queuedFor` while it waits, `heldFrom`
        // while it holds): only Mutex's functions that require that lock's guard touch them.
        Waiter* next = nullptr;
        Waiter* previous = nullptr;
        const Mutex* queuedFor = nullptr;
        protocol::LockMode wants = protocol::LockMode::Exclusive;  // while queued
        Waiter* nextHolder = nullptr;
        Waiter* previousHolder = nullptr;
        const Mutex* heldFrom = nullptr;
        std::size_t holds = 0;  // while it holds: its holds, of the lock's mode
        std::uint64_t token = 0;  // while it holds: its grant's fencing token
        UserList::Position position{};
    };

    enum class LockResult { Granted, Queued, Refused };

    // A lock whose first token is `seed` + 1, and that raises `issued` (its registry's last
    // token given out, shared by all its locks) to every token it gives.
    Mutex(std::uint64_t seed, std::atomic<std::uint64_t>& issued)
        : issued(issued), lastToken(seed) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Grants the lock to `user` in `mode` at once when tryLock() would; an exclusive grant
    // marks `user` as owner. Refused when `user` holds a share and asks for the lock
    // exclusively: nothing changes. Otherwise queues `user` at the tail, waiting for `mode`;
    // its Waiter is told when the lock passes to it. A `user` already queued keeps its place
    // and mode. Never waits.
    LockResult lock(const MutexUser& user, Mode mode = Mode::Exclusive) EXCLUDES(users.guardOf());
    // Clears the mark when `user` holds it, then, when `user` holds the lock in either mode,
    // gives up one hold; the last one hands the lock on (handOver). Anyone else's unlock
    // changes nothing of the lock.
    void unlock(const MutexUser& user) EXCLUDES(users.guardOf());

    enum class TryResult { Granted, Busy, Refused };
    // Granted when the lock can be had at once: one more hold when `user` holds it already (an
    // exclusive holder's hold stays exclusive whatever `mode` asks; a share holder's shared
    // request is counted up even while others wait), else when it is free, or when `mode` is
    // shared, the lock is held shared and nobody waits. Refused as for lock(). Otherwise
    // Busy, and nothing is queued or changed.
    TryResult tryLock(const MutexUser& user, Mode mode = Mode::Exclusive) EXCLUDES(users.guardOf());
    // Withdraws the queued request of `user`: true when it was still queued and now is not
    // (shared waiters it stood in front of may be granted at once). False when it is not
    // queued (granted meanwhile, or never queued): nothing changes, and a grant has already
    // been told to its Waiter.
    bool cancel(const MutexUser& user) EXCLUDES(users.guardOf());

    bool holds(const MutexUser& user) const EXCLUDES(users.guardOf());
    bool queued(const MutexUser& user) const EXCLUDES(users.guardOf());
    // The mode `user` holds the lock in: Free when it holds nothing.
    Mode heldMode(const MutexUser& user) const EXCLUDES(users.guardOf());
    // What `user` holds now: mode, holds and token; all zero (Free) when it holds nothing.
    Hold held(const MutexUser& user) const EXCLUDES(users.guardOf());
    // Free, Exclusive or Shared.
    Mode mode() const EXCLUDES(users.guardOf());
    // How many holds all holders have together (0 when free), and how many wait.
    std::size_t holdCount() const EXCLUDES(users.guardOf());
    std::size_t waiterCount() const EXCLUDES(users.guardOf());
    // The thread id of the exclusive holder's membership or of the share held longest (none
    // when free), and of the waiters', first in the queue first: what the owner mark of the
    // listing cannot show.
    std::optional<platform::ThreadId> holderId() const EXCLUDES(users.guardOf());
    std::vector<platform::ThreadId> waiterIds() const EXCLUDES(users.guardOf());

    // " id" for each user from the front; the ids equal to the owner's id as " [id]", and,
    // while the lock is held shared, each holder's own entry as " <id>".
    std::u16string toString() const EXCLUDES(users.guardOf());

  private:
    friend class MutexBase;

    // The operations above, for a caller that holds the list's guard.
    TryResult tryLockLocked(const MutexUser& user, Mode mode) REQUIRES(users.guardOf());
    bool holdsLocked(const Waiter* waiter) const REQUIRES(users.guardOf());
    bool queuedLocked(const Waiter* waiter) const REQUIRES(users.guardOf());
    std::optional<platform::ThreadId> holderIdLocked() const REQUIRES(users.guardOf());
    // toString()'s text.
    std::u16string usersTextLocked() const REQUIRES(users.guardOf());
    // Everything protocol::LockState tells of the lock table, into `state`.
    void tableStateLocked(protocol::LockState& state) const REQUIRES(users.guardOf());

    // Puts `waiter`, whose membership stands at `position`, at the end of the queue waiting
    // for `mode`, unless it is queued already: one place in the queue per waiter.
    void enqueue(Waiter* waiter, UserList::Position position, Mode mode) REQUIRES(users.guardOf());
    // Takes `waiter` out of the lock table: out of the queue, or, when it holds the lock, every
    // hold given up; then hands the lock on.
    void leave(Waiter* waiter) REQUIRES(users.guardOf());
    // Takes a queued `waiter` out of the queue.
    void unqueue(Waiter* waiter) REQUIRES(users.guardOf());
    // Makes `waiter`, which holds nothing, a holder in `mode` with one hold and a new token,
    // last in the holders' list, with the owner mark for an exclusive grant and the share mark
    // else.
    void addHolder(Waiter* waiter, Mode mode) REQUIRES(users.guardOf());
    // The next token of this lock, above every one it gave; raises `issued` to it.
    std::uint64_t newToken() REQUIRES(users.guardOf());
    Hold heldLocked(const Waiter* waiter) const REQUIRES(users.guardOf());
    // Takes `waiter` out of the holders with all its holds, and so its share mark; the lock is
    // free when it was the last. The owner mark is its callers' to clear (unlock, close, and a
    // grant that could not be told).
    void removeHolder(Waiter* waiter) REQUIRES(users.guardOf());
    // Grants from the head of the queue what the lock's mode now allows: when free, the head,
    // and when that is shared, every shared waiter behind it up to the first exclusive one;
    // while held shared, the shared waiters at the head. A waiter that cannot be told is
    // passed over in the same step. Called after every change that may allow a grant.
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
    // The lock table. Free: no holder, count 0. Exclusive: one holder. Shared: one or more.
    Mode lockMode GUARDED_BY(users.guardOf()) = Mode::Free;
    Waiter* firstHolder GUARDED_BY(users.guardOf()) = nullptr;  // the earliest grant
    Waiter* lastHolder GUARDED_BY(users.guardOf()) = nullptr;
    std::size_t count GUARDED_BY(users.guardOf()) = 0;  // the holds of all holders together
    Waiter* first GUARDED_BY(users.guardOf()) = nullptr;
    Waiter* last GUARDED_BY(users.guardOf()) = nullptr;
    std::size_t waiting GUARDED_BY(users.guardOf()) = 0;
    // The registry's last token given out, over all its locks (MutexBase::issued), raised to
    // each new token of this lock.
    std::atomic<std::uint64_t>& issued;
    // The last token this lock gave (its seed before the first): under the list's guard, as
    // every grant is.
    std::uint64_t lastToken GUARDED_BY(users.guardOf());
};

// The registry. Names compare by unsigned UTF-16 code units, case kept; a name sorts before the
// longer names it begins.
class MutexBase : public Synchronized {
  public:
    // The wall clock, in nanoseconds since 1970, that seeds each lock's tokens.
    using WallClock = std::function<std::uint64_t()>;
    // The system's clock (std::chrono::system_clock); 0 for a time before 1970.
    static std::uint64_t systemWallClock();

    explicit MutexBase(WallClock wallClock = systemWallClock) : wallClock(std::move(wallClock)) {}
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

    // Every lock in name order: its users, owner mark, mode, holders with their counts and
    // waiters with their modes (every field of LockState), all taken in one step, under the
    // registry's guard and each lock's guard in turn.
    std::vector<protocol::LockState> state() const EXCLUDES(guardOf());

  private:
    std::map<std::u16string, std::unique_ptr<Mutex>, std::less<>> mutexes GUARDED_BY(guardOf());
    // Set once, at construction; called by open() only, under the registry's guard.
    const WallClock wallClock;
    // The last token any lock of this registry gave: the floor of every new lock's tokens, so
    // that a clock that steps back never lets a name's tokens fall. An atomic, not under a
    // guard: grants raise it under their own lock's guard, several at once; open() reads it
    // under the registry's guard. A lock's last grant comes before its removal, which takes
    // the registry's guard, so the open that makes the name again sees that token.
    std::atomic<std::uint64_t> issued{0};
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
