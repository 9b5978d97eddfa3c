#include "server/registry.h"

#include <iterator>

#include "common/text.h"

namespace latch {

Mutex::UserList::Position Mutex::UserList::insertFront(platform::ThreadId threadId) {
    GuardLock listGuard(guardOf());
    ids.push_front(threadId);
    changed();
    return ids.begin();
}

void Mutex::UserList::remove(Position position) {
    GuardLock listGuard(guardOf());
    removeLocked(position);
}

void Mutex::UserList::removeLocked(Position position) {
    ids.erase(position);
    changed();
}

bool Mutex::UserList::empty() const {
    GuardLock listGuard(guardOf());
    return ids.empty();
}

void Mutex::UserList::setOwner(Position position) {
    GuardLock listGuard(guardOf());
    setOwnerLocked(position);
}

void Mutex::UserList::setOwnerLocked(Position position) {
    owner = position;
    changed();
}

void Mutex::UserList::clearOwnerIf(Position position) {
    GuardLock listGuard(guardOf());
    clearOwnerIfLocked(position);
}

void Mutex::UserList::clearOwnerIfLocked(Position position) {
    if (owner == position) {
        owner = ids.end();
        changed();
    }
}

std::u16string Mutex::UserList::toString() const {
    GuardLock listGuard(guardOf());
    std::u16string text;
    const bool marked = owner != ids.end();
    for (const platform::ThreadId id : ids) {
        text += u' ';
        // By id, not by position: every entry of the owner's thread shows the mark.
        if (marked && id == *owner) {
            text += u'[';
            text += decimal(id);
            text += u']';
        } else {
            text += decimal(id);
        }
    }
    return text;
}

Mutex::LockResult Mutex::lock(const MutexUser& user) {
    GuardLock listGuard(users.guardOf());
    if (tryLockLocked(user) == TryResult::Granted) {
        return LockResult::Granted;
    }
    enqueue(user.waiter, user.position);
    return LockResult::Queued;
}

Mutex::TryResult Mutex::tryLock(const MutexUser& user) {
    GuardLock listGuard(users.guardOf());
    return tryLockLocked(user);
}

Mutex::TryResult Mutex::tryLockLocked(const MutexUser& user) {
    if (holder != nullptr && holder != user.waiter) {
        return TryResult::Busy;
    }
    user.waiter->position = user.position;
    holder = user.waiter;
    ++count;
    users.setOwnerLocked(user.position);
    return TryResult::Granted;
}

bool Mutex::cancel(const MutexUser& user) {
    GuardLock listGuard(users.guardOf());
    if (!queuedLocked(user.waiter)) {
        return false;
    }
    unqueue(user.waiter);
    return true;
}

void Mutex::unlock(const MutexUser& user) {
    GuardLock listGuard(users.guardOf());
    users.clearOwnerIfLocked(user.position);
    if (holder != user.waiter || user.waiter == nullptr) {
        return;  // not the holder's: nothing to release
    }
    if (--count == 0) {
        holder = nullptr;
        handOver();
    }
}

bool Mutex::holds(const MutexUser& user) const {
    GuardLock listGuard(users.guardOf());
    return user.waiter != nullptr && holder == user.waiter;
}

bool Mutex::queued(const MutexUser& user) const {
    GuardLock listGuard(users.guardOf());
    return queuedLocked(user.waiter);
}

bool Mutex::queuedLocked(const Waiter* waiter) const {
    return waiter != nullptr && waiter->queuedFor == this;
}

std::size_t Mutex::holdCount() const {
    GuardLock listGuard(users.guardOf());
    return count;
}

std::size_t Mutex::waiterCount() const {
    GuardLock listGuard(users.guardOf());
    return waiting;
}

std::optional<platform::ThreadId> Mutex::holderId() const {
    GuardLock listGuard(users.guardOf());
    return holderIdLocked();
}

std::optional<platform::ThreadId> Mutex::holderIdLocked() const {
    if (holder == nullptr) {
        return std::nullopt;
    }
    return *holder->position;
}

std::vector<platform::ThreadId> Mutex::waiterIds() const {
    GuardLock listGuard(users.guardOf());
    return waiterIdsLocked();
}

std::vector<platform::ThreadId> Mutex::waiterIdsLocked() const {
    std::vector<platform::ThreadId> ids;
    ids.reserve(waiting);
    for (const Waiter* waiter = first; waiter != nullptr; waiter = waiter->next) {
        ids.push_back(*waiter->position);
    }
    return ids;
}

std::u16string Mutex::toString() const {
    return users.toString();
}

const std::u16string& Mutex::listedLine(const std::u16string& name) const {
    // Every change marks the list while it holds the list's guard. Taking the mark, then
    // rebuilding under that guard, shows every change made before the mark was taken; a change
    // made after it marks the list again for the next listing.
    if (users.unlisted.load(std::memory_order_seq_cst) &&
        users.unlisted.exchange(false, std::memory_order_acq_rel)) {
        listed.clear();
        appendDisplayText(listed, name);
        listed += u" - ";
        listed += users.toString();
        listed += u'\n';
    }
    return listed;
}

void Mutex::enqueue(Waiter* waiter, UserList::Position position) {
    if (waiter->queuedFor == this) {
        return;  // already waiting: one place in the queue per waiter
    }
    waiter->position = position;
    waiter->queuedFor = this;
    waiter->next = nullptr;
    waiter->previous = last;
    (last != nullptr ? last->next : first) = waiter;
    last = waiter;
    ++waiting;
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
    if (queuedLocked(waiter)) {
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
        users.setOwnerLocked(next->position);
        if (next->granted()) {
            return;
        }
        // That client has gone: the lock goes on to the next one.
        users.clearOwnerIfLocked(next->position);
        holder = nullptr;
        count = 0;
    }
}

MutexUser MutexBase::open(const std::u16string& name, platform::ThreadId threadId,
                          Mutex::Waiter* waiter) {
    GuardLock registryGuard(guardOf());
    auto found = mutexes.find(name);
    if (found == mutexes.end()) {
        found = mutexes.emplace(name, std::make_unique<Mutex>()).first;
    }
    Mutex& mutex = *found->second;
    const Mutex::UserList::Position position = mutex.users.insertFront(threadId);
    return MutexUser{name, threadId, position, &mutex, waiter};
}

void MutexBase::close(const MutexUser& user) {
    GuardLock registryGuard(guardOf());
    const auto found = mutexes.find(user.name);
    if (!user.hasMutex() || found == mutexes.end() || found->second.get() != user.mutex) {
        return;
    }
    Mutex& mutex = *found->second;
    {
        // One step for the list and the lock: the mark, the entry and the lock's hand-over go
        // together.
        GuardLock listGuard(mutex.users.guardOf());
        mutex.users.clearOwnerIfLocked(user.position);
        mutex.users.removeLocked(user.position);
        mutex.leave(user.waiter);
    }
    // Nobody can add to the list meanwhile: every insertion holds the registry's guard.
    if (mutex.users.empty()) {
        mutexes.erase(found);
    }
}

std::u16string MutexBase::toString() const {
    GuardLock registryGuard(guardOf());
    std::size_t size = 0;
    for (const auto& [name, mutex] : mutexes) {
        size += mutex->listedLine(name).size();
    }
    std::u16string text;
    text.reserve(size);
    for (const auto& [name, mutex] : mutexes) {
        text += mutex->listed;
    }
    return text;
}

std::vector<protocol::LockState> MutexBase::state() const {
    GuardLock registryGuard(guardOf());
    std::vector<protocol::LockState> locks;
    locks.reserve(mutexes.size());
    for (const auto& [name, mutex] : mutexes) {
        GuardLock listGuard(mutex->users.guardOf());
        const Mutex::UserList::Ids& ids = mutex->users.ids;
        const Mutex::UserList::Position owner = mutex->users.owner;
        protocol::LockState& lock = locks.emplace_back();
        lock.name = name;
        lock.users.assign(ids.begin(), ids.end());
        if (owner != ids.end()) {
            lock.ownerIndex = static_cast<std::uint32_t>(
                std::distance(ids.begin(), Mutex::UserList::Ids::const_iterator(owner)));
        }
        lock.holderId = mutex->holderIdLocked();
        lock.holdCount = static_cast<std::uint32_t>(mutex->count);
        lock.waiters = mutex->waiterIdsLocked();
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
