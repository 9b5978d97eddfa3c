// NamedMutex and NamedSharedMutex: thin faces over one LockCore each (lib/lock_core.h).
#include "latch/named_mutex.h"

#include "latch/named_shared_mutex.h"
#include "lib/lock_core.h"

namespace latch {

namespace {

using protocol::LockMode;

}  // namespace

// Inheriting the constructors lets make_shared pass names of either width straight to LockCore,
// whose name checks then run before any mutex exists.
struct NamedMutex::Impl : detail::LockCore {
    using LockCore::LockCore;
};

struct NamedSharedMutex::Impl : detail::LockCore {
    using LockCore::LockCore;
};

NamedMutex::NamedMutex(std::string_view pipeName, std::string_view lockName,
                       std::chrono::milliseconds connectPatience)
    : impl_(std::make_shared<Impl>(pipeName, lockName, connectPatience)) {}

NamedMutex::NamedMutex(std::u16string_view pipeName, std::u16string_view lockName,
                       std::chrono::milliseconds connectPatience)
    : impl_(std::make_shared<Impl>(pipeName, lockName, connectPatience)) {}

// The core goes with its last reference, which ends every thread's connection and so releases
// holds that other threads still have.
NamedMutex::~NamedMutex() = default;

void NamedMutex::lock() {
    // With no timeout the wait cannot run out, so the result is dropped; failures arrive as
    // std::system_error.
    impl_->acquire(LockMode::Exclusive, std::nullopt);
}

bool NamedMutex::try_lock() {
    return impl_->tryAcquire(LockMode::Exclusive);
}

bool NamedMutex::try_lock_within(std::chrono::milliseconds timeout) {
    // A timeout of 0 ms still goes through acquire and its withdrawn wait, not through the
    // server's try-lock that try_lock() uses.
    return impl_->acquire(LockMode::Exclusive, timeout);
}

void NamedMutex::unlock() noexcept {
    // Gives back one hold only: a thread that locked twice still has the lock after the first
    // unlock.
    impl_->release();
}

bool NamedMutex::lost() const noexcept {
    return impl_->lost();
}

std::size_t NamedMutex::holds() const noexcept {
    return impl_->holds();
}

std::uint64_t NamedMutex::token() {
    // Not const, since the first call for a set of holds may have to ask the server, and can
    // throw.
    return impl_->token();
}

const std::string& NamedMutex::pipe_name() const noexcept {
    return impl_->pipeText();
}

const std::string& NamedMutex::lock_name() const noexcept {
    return impl_->nameText();
}

NamedSharedMutex::NamedSharedMutex(std::string_view pipeName, std::string_view lockName,
                                   std::chrono::milliseconds connectPatience)
    : impl(std::make_shared<Impl>(pipeName, lockName, connectPatience)) {}

NamedSharedMutex::NamedSharedMutex(std::u16string_view pipeName, std::u16string_view lockName,
                                   std::chrono::milliseconds connectPatience)
    : impl(std::make_shared<Impl>(pipeName, lockName, connectPatience)) {}

NamedSharedMutex::~NamedSharedMutex() = default;

void NamedSharedMutex::lock() {
    // A thread that holds only a share can be refused here with would_deadlock; it then keeps its
    // share.
    impl->acquire(LockMode::Exclusive, std::nullopt);
}

bool NamedSharedMutex::try_lock() {
    return impl->tryAcquire(LockMode::Exclusive);
}

bool NamedSharedMutex::try_lock_within(std::chrono::milliseconds timeout) {
    return impl->acquire(LockMode::Exclusive, timeout);
}

void NamedSharedMutex::unlock() noexcept {
    impl->release();
}

void NamedSharedMutex::lock_shared() {
    // After lock() by the same thread this adds an exclusive hold: holds() is 2 and holds_shared()
    // stays false.
    impl->acquire(LockMode::Shared, std::nullopt);
}

bool NamedSharedMutex::try_lock_shared() {
    return impl->tryAcquire(LockMode::Shared);
}

bool NamedSharedMutex::try_lock_shared_within(std::chrono::milliseconds timeout) {
    return impl->acquire(LockMode::Shared, timeout);
}

void NamedSharedMutex::unlock_shared() noexcept {
    // The same call as unlock(), because the core knows the mode of the thread's holds and needs
    // no telling.
    impl->release();
}

bool NamedSharedMutex::lost() const noexcept {
    return impl->lost();
}

std::size_t NamedSharedMutex::holds() const noexcept {
    return impl->holds();
}

std::uint64_t NamedSharedMutex::token() {
    return impl->token();
}

bool NamedSharedMutex::holds_shared() const noexcept {
    // False both for an exclusive holder and for a thread with no hold, whose mode is Free.
    return impl->heldMode() == LockMode::Shared;
}

const std::string& NamedSharedMutex::pipe_name() const noexcept {
    return impl->pipeText();
}

const std::string& NamedSharedMutex::lock_name() const noexcept {
    return impl->nameText();
}

}  // namespace latch
