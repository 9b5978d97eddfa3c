// The lock registry: every named lock that at least one client has open, which client threads
// have it open, and which of them holds it.
//
// - Synchronized: a base for objects that guard their own data with one recursive guard.
// - MutexBase: the registry, a map from lock name to Mutex, ordered by UTF-16 code units.
// - Mutex: one named lock: the mutex that clients take (`handle`) and its users.
// - Mutex::UserList: the thread ids that opened one lock, newest first, and the owner mark.
// - MutexUser: one client thread's membership of one lock, as open() returns it.
//
// Thread safety: MutexBase and Mutex are shared by all session threads and every operation may
// be called from any thread. The registry's guard covers the map and every insertion into or
// removal from a user list; a list's guard covers its ids and owner mark. Guards are taken in
// one order only: the registry's, then a list's (a caller that also takes the console lock
// takes it before both). No guard is held while a thread waits for a lock's `handle`.
// A MutexUser is a plain value that belongs to its session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "common/platform.h"

namespace latch {

struct MutexUser;

// Owns one guard, a thread-owned recursive mutex, and lets the object's own code take it.
class Synchronized {
  public:
    Synchronized() = default;
    Synchronized(const Synchronized&) = delete;
    Synchronized& operator=(const Synchronized&) = delete;
    virtual ~Synchronized() = default;

    // Waits with no time limit. The guard is recursive: its holder may take it again.
    void lock() const;
    void unlock() const;

  private:
    mutable platform::ThreadMutex guard;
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
        Position insertFront(platform::ThreadId threadId);
        void remove(Position position);
        bool empty() const;
        void setOwner(Position position);
        // Clears the mark only when it stands on `position`.
        void clearOwnerIf(Position position);

        // " id" for each id from the front; the ids equal to the owner's id as " [id]".
        std::u16string toString() const;

      private:
        friend class Mutex;

        // Called with the guard held by every change of `ids` or `owner`.
        void changed() { unlisted.store(true, std::memory_order_release); }

        Ids ids;
        Position owner = ids.end();  // end(): no owner
        // Set by every change, cleared by the registry's listing that shows it.
        mutable std::atomic<bool> unlisted{true};
    };

    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Waits with no time limit for `handle`, holding no guard, then marks `user` as owner.
    // A lock abandoned by an ended holder counts as acquired. The calling thread then holds
    // `handle` (once more, when it held it already).
    void lock(const MutexUser& user);
    // Clears the mark when `user` holds it, then releases `handle` once. A thread that does not
    // hold `handle` changes nothing on it.
    void unlock(const MutexUser& user);

    // For tests and diagnostics.
    bool heldByCurrentThread() const { return handle.heldByCurrentThread(); }
    std::size_t waiterCount() const { return handle.waiterCount(); }

    std::u16string toString() const;

  private:
    friend class MutexBase;

    // This lock's line of the registry's listing (`name` as displayText shows it, " - ", the
    // users' text, "\n"), rebuilt only when the list has changed since the listing last showed
    // it. Called with the registry's guard held, which guards `listed`.
    const std::u16string& listedLine(const std::u16string& name) const;

    platform::ThreadMutex handle;
    UserList users;
    mutable std::u16string listed;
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
    // not registered. Every call adds an entry, even for an id that is there already.
    MutexUser open(const std::u16string& name, platform::ThreadId threadId);
    // Removes the membership that `user` stands for, and its owner mark if it has it. The
    // close that empties a lock's list removes the name and destroys the lock. Never releases
    // `handle`: a thread that holds it keeps it until it ends. A user that is not registered
    // (an empty MutexUser) changes nothing.
    void close(const MutexUser& user);

    // One line per name in name order: the name as displayText shows it, " - ", the users'
    // text, "\n". Each lock's line is kept from one call to the next while its users stay as
    // they were, so a call costs little more than copying the lines.
    std::u16string toString() const;

  private:
    std::map<std::u16string, std::unique_ptr<Mutex>, std::less<>> mutexes;
};

// One client thread's membership of one lock. Empty (no name, id 0, no mutex) before open.
struct MutexUser {
    std::u16string name;
    platform::ThreadId threadId = 0;
    Mutex::UserList::Position position{};
    Mutex* mutex = nullptr;  // not owning; valid until this membership's close

    bool hasMutex() const noexcept { return mutex != nullptr; }
};

// The registry the server uses for its whole run, constructed before main() runs.
MutexBase& registry();

}  // namespace latch
