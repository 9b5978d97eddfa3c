#include "server/registry.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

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

std::u16string Mutex::usersTextLocked() const {
    const UserList::Ids& ids = users.ids;
    const bool marked = users.owner != ids.end();
    // The entries of the share holders, by address, sorted: one binary search per entry.
    std::vector<const platform::ThreadId*> sharing;
    if (lockMode == Mode::Shared) {
        for (const Waiter* holder = firstHolder; holder != nullptr; holder = holder->nextHolder) {
            sharing.push_back(&*holder->position);
        }
        std::sort(sharing.begin(), sharing.end(), std::less<>());
    }
    std::u16string text;
    for (const platform::ThreadId& id : ids) {
        text += u' ';
        // By id, not by position: every entry of the owner's thread shows the mark. A share
        // is its membership's alone.
        if (marked && id == *users.owner) {
            text += u'[';
            text += decimal(id);
            text += u']';
        } else if (!sharing.empty() &&
                   std::binary_search(sharing.begin(), sharing.end(), &id, std::less<>())) {
            text += u'<';
            text += decimal(id);
            text += u'>';
        } else {
            text += decimal(id);
        }
    }
    return text;
}

Mutex::LockResult Mutex::lock(const MutexUser& user, Mode mode) {
    GuardLock listGuard(users.guardOf());
    switch (tryLockLocked(user, mode)) {
        case TryResult::Granted:
            return LockResult::Granted;
        case TryResult::Refused:
            return LockResult::Refused;
        case TryResult::Busy:
            break;
    }
    enqueue(user.waiter, user.position, mode);
    return LockResult::Queued;
}

Mutex::TryResult Mutex::tryLock(const MutexUser& user, Mode mode) {
    GuardLock listGuard(users.guardOf());
    return tryLockLocked(user, mode);
}

Mutex::TryResult Mutex::tryLockLocked(const MutexUser& user, Mode mode) {
    Waiter* const waiter = user.waiter;
    if (holdsLocked(waiter)) {
        if (lockMode == Mode::Shared) {
            if (mode != Mode::Shared) {
                return TryResult::Refused;  // it would wait for its own share
            }
        } else {
            users.setOwnerLocked(waiter->position);  // one more exclusive hold
        }
        ++waiter->holds;
        ++count;
        return TryResult::Granted;
    }
    if (queuedLocked(waiter)) {
        return TryResult::Busy;  // it keeps its place; a try never overtakes
    }
    const bool grantable = lockMode == Mode::Free ||
                           (lockMode == Mode::Shared && mode == Mode::Shared && first == nullptr);
    if (!grantable) {
        return TryResult::Busy;
    }
    waiter->position = user.position;
    addHolder(waiter, mode == Mode::Shared ? Mode::Shared : Mode::Exclusive);
    return TryResult::Granted;
}

bool Mutex::cancel(const MutexUser& user) {
    GuardLock listGuard(users.guardOf());
    if (!queuedLocked(user.waiter)) {
        return false;
    }
    unqueue(user.waiter);
    handOver();  // shared waiters behind it may be grantable now
    return true;
}

void Mutex::unlock(const MutexUser& user) {
    GuardLock listGuard(users.guardOf());
    // The mark goes with the first Unlock, here only: removeHolder leaves it to its callers.
    users.clearOwnerIfLocked(user.position);
    Waiter* const waiter = user.waiter;
    if (!holdsLocked(waiter)) {
        return;  // not a holder's: nothing to release
    }
    --count;
    if (--waiter->holds == 0) {
        removeHolder(waiter);
        handOver();
    }
}

bool Mutex::holds(const MutexUser& user) const {
    GuardLock listGuard(users.guardOf());
    return holdsLocked(user.waiter);
}

bool Mutex::holdsLocked(const Waiter* waiter) const {
    return waiter != nullptr && waiter->heldFrom == this;
}

bool Mutex::queued(const MutexUser& user) const {
    GuardLock listGuard(users.guardOf());
    return queuedLocked(user.waiter);
}

bool Mutex::queuedLocked(const Waiter* waiter) const {
    return waiter != nullptr && waiter->queuedFor == this;
}

Mutex::Mode Mutex::heldMode(const MutexUser& user) const {
    GuardLock listGuard(users.guardOf());
    return holdsLocked(user.waiter) ? lockMode : Mode::Free;
}

Mutex::Hold Mutex::held(const MutexUser& user) const {
    GuardLock listGuard(users.guardOf());
    return heldLocked(user.waiter);
}

Mutex::Hold Mutex::heldLocked(const Waiter* waiter) const {
    if (!holdsLocked(waiter)) {
        return Hold{};
    }
    return Hold{lockMode, waiter->holds, waiter->token};
}

Mutex::Mode Mutex::mode() const {
    GuardLock listGuard(users.guardOf());
    return lockMode;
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
    if (firstHolder == nullptr) {
        return std::nullopt;
    }
    return *firstHolder->position;
}

std::vector<platform::ThreadId> Mutex::waiterIds() const {
    GuardLock listGuard(users.guardOf());
    // The state's walk of the queue; no request needs this, only the tests ask.
    protocol::LockState state;
    tableStateLocked(state);
    return std::move(state.waiters);
}

void Mutex::tableStateLocked(protocol::LockState& state) const {
    state.mode = lockMode;
    state.holderId = holderIdLocked();
    state.holdCount = static_cast<std::uint32_t>(count);
    for (const Waiter* holder = firstHolder; holder != nullptr; holder = holder->nextHolder) {
        state.holders.push_back(protocol::HolderState{
            *holder->position, static_cast<std::uint32_t>(holder->holds), holder->token});
    }
    state.waiters.reserve(waiting);
    state.waiterModes.reserve(waiting);
    for (const Waiter* waiter = first; waiter != nullptr; waiter = waiter->next) {
        state.waiters.push_back(*waiter->position);
        state.waiterModes.push_back(waiter->wants);
    }
}

std::u16string Mutex::toString() const {
    GuardLock listGuard(users.guardOf());
    return usersTextLocked();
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
        {
            GuardLock listGuard(users.guardOf());
            listed += usersTextLocked();
        }
        listed += u'\n';
    }
    return listed;
}

void Mutex::enqueue(Waiter* waiter, UserList::Position position, Mode mode) {
    if (waiter->queuedFor == this) {
        return;  // already waiting: one place in the queue per waiter
    }
    waiter->position = position;
    waiter->queuedFor = this;
    waiter->wants = mode == Mode::Shared ? Mode::Shared : Mode::Exclusive;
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
    if (holdsLocked(waiter)) {
        count -= waiter->holds;
        removeHolder(waiter);
    } else if (queuedLocked(waiter)) {
        unqueue(waiter);
    } else {
        return;
    }
    handOver();
}

void Mutex::unqueue(Waiter* waiter) {
    (waiter->previous != nullptr ? waiter->previous->next : first) = waiter->next;
    (waiter->next != nullptr ? waiter->next->previous : last) = waiter->previous;
    waiter->next = waiter->previous = nullptr;
    waiter->queuedFor = nullptr;
    --waiting;
}

std::uint64_t Mutex::newToken() {
    const std::uint64_t token = ++lastToken;
    // Raised to the highest token given, whichever lock's grant comes last.
    std::uint64_t floor = issued.load(std::memory_order_relaxed);
    while (floor < token && !issued.compare_exchange_weak(floor, token, std::memory_order_seq_cst,
                                                          std::memory_order_relaxed)) {
    }
    return token;
}

void Mutex::addHolder(Waiter* waiter, Mode mode) {
    waiter->heldFrom = this;
    waiter->holds = 1;
    waiter->token = newToken();
    waiter->nextHolder = nullptr;
    waiter->previousHolder = lastHolder;
    (lastHolder != nullptr ? lastHolder->nextHolder : firstHolder) = waiter;
    lastHolder = waiter;
    lockMode = mode;
    ++count;
    if (mode == Mode::Exclusive) {
        users.setOwnerLocked(waiter->position);
    } else {
        users.changed();  // a share mark more
    }
}

void Mutex::removeHolder(Waiter* waiter) {
    (waiter->previousHolder != nullptr ? waiter->previousHolder->nextHolder : firstHolder) =
        waiter->nextHolder;
    (waiter->nextHolder != nullptr ? waiter->nextHolder->previousHolder : lastHolder) =
        waiter->previousHolder;
    waiter->nextHolder = waiter->previousHolder = nullptr;
    waiter->heldFrom = nullptr;
    waiter->holds = 0;
    waiter->token = 0;
    if (lockMode == Mode::Shared) {
        users.changed();  // a share mark less
    }
    if (firstHolder == nullptr) {
        lockMode = Mode::Free;
        count = 0;
    }
}

void Mutex::handOver() {
    while (first != nullptr &&
           (lockMode == Mode::Free || (lockMode == Mode::Shared && first->wants == Mode::Shared))) {
        Waiter* next = first;
        unqueue(next);
        // Holder, count and marks change together, before the client hears of it.
        addHolder(next, next->wants);
        if (!next->granted(heldLocked(next))) {
            // That client has gone: the lock goes on to the next one, without its mark.
            users.clearOwnerIfLocked(next->position);
            --count;
            removeHolder(next);
        }
    }
}

MutexUser MutexBase::open(const std::u16string& name, platform::ThreadId threadId,
                          Mutex::Waiter* waiter) {
    GuardLock registryGuard(guardOf());
    auto found = mutexes.find(name);
    if (found == mutexes.end()) {
        // Its tokens start above the clock, and above every token given before: a clock that
        // has stepped back since never makes them fall.
        const std::uint64_t seed = std::max(wallClock(), issued.load(std::memory_order_seq_cst));
        found = mutexes.emplace(name, std::make_unique<Mutex>(seed, issued)).first;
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
        // One step for the list and the lock: the marks, the lock's hand-over and the entry go
        // together. The entry goes last: the table's marks still point at it until it leaves.
        GuardLock listGuard(mutex.users.guardOf());
        mutex.users.clearOwnerIfLocked(user.position);  // here only: leave() keeps to the table
        mutex.leave(user.waiter);
        mutex.users.removeLocked(user.position);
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
        mutex->tableStateLocked(lock);
    }
    return locks;
}

std::uint64_t MutexBase::systemWallClock() {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return sinceEpoch.count() > 0 ? static_cast<std::uint64_t>(sinceEpoch.count()) : 0;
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
