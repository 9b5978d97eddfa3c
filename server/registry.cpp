#include "server/registry.h"

#include <iterator>
#include <mutex>

namespace latch {

Mutex::UserList::Position Mutex::UserList::insertFront(platform::ThreadId threadId) {
    std::lock_guard listGuard(*this);
    ids.push_front(threadId);
    changed();
    return ids.begin();
}

void Mutex::UserList::remove(Position position) {
    std::lock_guard listGuard(*this);
    ids.erase(position);
    changed();
}

bool Mutex::UserList::empty() const {
    std::lock_guard listGuard(*this);
    return ids.empty();
}

void Mutex::UserList::setOwner(Position position) {
    std::lock_guard listGuard(*this);
    owner = position;
    changed();
}

void Mutex::UserList::clearOwnerIf(Position position) {
    std::lock_guard listGuard(*this);
    if (owner == position) {
        owner = ids.end();
        changed();
    }
}

Mutex::LockResult Mutex::lock(const MutexUser& user) {
    std::lock_guard listGuard(users);
    if (tryLock(user) == TryResult::Granted) {
        return LockResult::Granted;
    }
    Waiter* waiter = user.waiter;
    if (waiter->queuedFor == this) {
        return LockResult::Queued;  // already waiting: one place in the queue per waiter
    }
    waiter->position = user.position;
    waiter->queuedFor = this;
    waiter->next = nullptr;
    waiter->previous = last;
    (last != nullptr ? last->next : first) = waiter;
    last = waiter;
    ++waiting;
    return LockResult::Queued;
}

Mutex::TryResult Mutex::tryLock(const MutexUser& user) {
    std::lock_guard listGuard(users);
    if (holder != nullptr && holder != user.waiter) {
        return TryResult::Busy;
    }
    user.waiter->position = user.position;
    holder = user.waiter;
    ++count;
    users.setOwner(user.position);
    return TryResult::Granted;
}

bool Mutex::cancel(const MutexUser& user) {
    std::lock_guard listGuard(users);
    if (user.waiter == nullptr || user.waiter->queuedFor != this) {
        return false;
    }
    unqueue(user.waiter);
    return true;
}

void Mutex::unlock(const MutexUser& user) {
    std::lock_guard listGuard(users);
    users.clearOwnerIf(user.position);
    if (holder != user.waiter || user.waiter == nullptr) {
        return;  // not the holder's: nothing to release
    }
    if (--count == 0) {
        holder = nullptr;
        handOver();
    }
}

bool Mutex::holds(const MutexUser& user) const {
    std::lock_guard listGuard(users);
    return user.waiter != nullptr && holder == user.waiter;
}

bool Mutex::queued(const MutexUser& user) const {
    std::lock_guard listGuard(users);
    return user.waiter != nullptr && user.waiter->queuedFor == this;
}

std::size_t Mutex::holdCount() const {
    std::lock_guard listGuard(users);
    return count;
}

std::size_t Mutex::waiterCount() const {
    std::lock_guard listGuard(users);
    return waiting;
}

std::optional<platform::ThreadId> Mutex::holderId() const {
    std::lock_guard listGuard(users);
    if (holder == nullptr) {
        return std::nullopt;
    }
    return *holder->position;
}

std::vector<platform::ThreadId> Mutex::waiterIds() const {
    std::lock_guard listGuard(users);
    std::vector<platform::ThreadId> ids;
    ids.reserve(waiting);
    for (const Waiter* waiter = first; waiter != nullptr; waiter = waiter->next) {
        ids.push_back(*waiter->position);
    }
    return ids;
}

void Mutex::leave(Waiter* waiter) {
    if (waiter == nullptr) {
        return;
    }
    if (holder == waiter) {
        holder = nullptr;
        count = 0;
        handOver();
        return;
    }
    if (waiter->queuedFor == this) {
        unqueue(waiter);
    }
}

void Mutex::unqueue(Waiter* waiter) {
    (waiter->previous != nullptr ? waiter->previous->next : first) = waiter->next;
    (waiter->next != nullptr ? waiter->next->previous : last) = waiter->previous;
    waiter->next = waiter->previous = nullptr;
    waiter->queuedFor = nullptr;
    --waiting;
}

void Mutex::handOver() {
    while (first != nullptr) {
        Waiter* next = first;
        first = next->next;
        (first != nullptr ? first->previous : last) = nullptr;
        next->next = next->previous = nullptr;
        next->queuedFor = nullptr;
        --waiting;
        // Holder, count and mark change together, before the client hears of it.
        holder = next;
        count = 1;
        users.setOwner(next->position);
        if (next->granted()) {
            return;
        }
        // That client has gone: the lock goes on to the next one.
        users.clearOwnerIf(next->position);
        holder = nullptr;
        count = 0;
    }
}

MutexUser MutexBase::open(const std::u16string& name, platform::ThreadId threadId,
                          Mutex::Waiter* waiter) {
    std::lock_guard registryGuard(*this);
    auto found = mutexes.find(name);
    if (found == mutexes.end()) {
        found = mutexes.emplace(name, std::make_unique<Mutex>()).first;
    }
    Mutex& mutex = *found->second;
    const Mutex::UserList::Position position = mutex.users.insertFront(threadId);
    return MutexUser{name, threadId, position, &mutex, waiter};
}

void MutexBase::close(const MutexUser& user) {
    std::lock_guard registryGuard(*this);
    const auto found = mutexes.find(user.name);
    if (!user.hasMutex() || found == mutexes.end() || found->second.get() != user.mutex) {
        return;
    }
    Mutex& mutex = *found->second;
    Mutex::UserList& users = mutex.users;
    {
        // One step for the list and the lock: the mark, the entry and the lock's hand-over go
        // together (the guard is recursive, so the list's own operations take it again inside).
        std::lock_guard listGuard(users);
        users.clearOwnerIf(user.position);
        users.remove(user.position);
        mutex.leave(user.waiter);
    }
    // Nobody can add to the list meanwhile: every insertion holds the registry's guard.
    if (users.empty()) {
        mutexes.erase(found);
    }
}

std::vector<protocol::LockState> MutexBase::state() const {
    std::lock_guard registryGuard(*this);
    std::vector<protocol::LockState> locks;
    locks.reserve(mutexes.size());
    for (const auto& [name, mutex] : mutexes) {
        const Mutex::UserList& users = mutex->users;
        std::lock_guard listGuard(users);
        protocol::LockState& lock = locks.emplace_back();
        lock.name = name;
        lock.users.assign(users.ids.begin(), users.ids.end());
        if (users.owner != users.ids.end()) {
            lock.ownerIndex = static_cast<std::uint32_t>(std::distance(
                users.ids.begin(), Mutex::UserList::Ids::const_iterator(users.owner)));
        }
        lock.holderId = mutex->holderId();
        lock.holdCount = static_cast<std::uint32_t>(mutex->count);
        lock.waiters = mutex->waiterIds();
    }
    return locks;
}

MutexBase& registry() {
    // Deliberately never destroyed: detached session threads may still be inside the registry
    // while the process exits, so tearing the map down under them would free what they use.
    // The operating system reclaims its memory and mutexes at exit.
    static MutexBase* const instance = new MutexBase;
    return *instance;
}

namespace {

// Builds the registry during static initialisation, so it exists before main() runs.
[[maybe_unused]] MutexBase& constructedBeforeMain = registry();

}  // namespace

}  // namespace latch
