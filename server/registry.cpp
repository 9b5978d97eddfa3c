#include "server/registry.h"

#include <mutex>

namespace latch {

void Synchronized::lock() const {
    // The guard is never held by a thread that ends, so it is never abandoned.
    guard.acquire();
}

void Synchronized::unlock() const {
    guard.release();
}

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

void Mutex::lock(const MutexUser& user) {
    // Acquired or taken over from an ended holder: either way this thread now holds it.
    handle.acquire();
    users.setOwner(user.position);
}

void Mutex::unlock(const MutexUser& user) {
    users.clearOwnerIf(user.position);
    // Fails and changes nothing when this thread does not hold the lock.
    handle.release();
}

MutexUser MutexBase::open(const std::u16string& name, platform::ThreadId threadId) {
    std::lock_guard registryGuard(*this);
    auto found = mutexes.find(name);
    if (found == mutexes.end()) {
        found = mutexes.emplace(name, std::make_unique<Mutex>()).first;
    }
    Mutex& mutex = *found->second;
    const Mutex::UserList::Position position = mutex.users.insertFront(threadId);
    return MutexUser{name, threadId, position, &mutex};
}

void MutexBase::close(const MutexUser& user) {
    std::lock_guard registryGuard(*this);
    const auto found = mutexes.find(user.name);
    if (!user.hasMutex() || found == mutexes.end() || found->second.get() != user.mutex) {
        return;
    }
    Mutex::UserList& users = found->second->users;
    {
        // One step for the list: the mark and the entry go together (the guard is recursive,
        // so the list's own operations take it again inside).
        std::lock_guard listGuard(users);
        users.clearOwnerIf(user.position);
        users.remove(user.position);
    }
    // Nobody can add to the list meanwhile: every insertion holds the registry's guard.
    if (users.empty()) {
        mutexes.erase(found);
    }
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
