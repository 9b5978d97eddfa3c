// NamedMutex and NamedSharedMutex: thin faces over one LockCore each (lib/lock_core.h), and the
// project's own reach into them (lib/named_mutex_access.h).
#include "latch/named_mutex.h"

#include <condition_variable>
#include <thread>

#include "common/guard.h"
#include "latch/named_shared_mutex.h"
#include "lib/lock_core.h"
#include "lib/named_mutex_access.h"

namespace latch {

namespace {

using namespace std::chrono_literals;
using protocol::LockMode;

}  // namespace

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

NamedMutex::~NamedMutex() = default;

void NamedMutex::lock() {
    impl_->acquire(LockMode::Exclusive, std::nullopt);
}

bool NamedMutex::try_lock() {
    return impl_->tryAcquire(LockMode::Exclusive);
}

bool NamedMutex::try_lock_within(std::chrono::milliseconds timeout) {
    return impl_->acquire(LockMode::Exclusive, timeout);
}

void NamedMutex::unlock() noexcept {
    impl_->release();
}

bool NamedMutex::lost() const noexcept {
    return impl_->lost();
}

std::size_t NamedMutex::holds() const noexcept {
    return impl_->holds();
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
    impl->acquire(LockMode::Shared, std::nullopt);
}

bool NamedSharedMutex::try_lock_shared() {
    return impl->tryAcquire(LockMode::Shared);
}

bool NamedSharedMutex::try_lock_shared_within(std::chrono::milliseconds timeout) {
    return impl->acquire(LockMode::Shared, timeout);
}

void NamedSharedMutex::unlock_shared() noexcept {
    impl->release();
}

bool NamedSharedMutex::lost() const noexcept {
    return impl->lost();
}

std::size_t NamedSharedMutex::holds() const noexcept {
    return impl->holds();
}

bool NamedSharedMutex::holds_shared() const noexcept {
    return impl->heldMode() == LockMode::Shared;
}

const std::string& NamedSharedMutex::pipe_name() const noexcept {
    return impl->pipeText();
}

const std::string& NamedSharedMutex::lock_name() const noexcept {
    return impl->nameText();
}

namespace {

// Makes the calling thread's connection to `core`, with `notice` called (from a timer thread)
// once the pipe name has not been served within `noticeAfter` and the connection is still
// waited for. The connection is made by this thread, which owns it.
void connectNoticingTo(detail::LockCore& core, std::chrono::milliseconds noticeAfter,
                       const std::function<void()>& notice) {
    struct Connected {
        Guard guard;
        std::condition_variable changed;
        bool done GUARDED_BY(guard) = false;
    } connected;
    std::thread timer([&] {
        const auto deadline = std::chrono::steady_clock::now() + noticeAfter;
        GuardLock lock(connected.guard);
        while (!connected.done) {
            if (lock.waitUntil(connected.changed, deadline) == std::cv_status::timeout) {
                if (!connected.done) {
                    notice();
                }
                return;
            }
        }
    });
    const auto finish = [&] {
        {
            GuardLock lock(connected.guard);
            connected.done = true;
        }
        connected.changed.notify_one();
        timer.join();
    };
    try {
        core.connectNow();
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

}  // namespace

bool detail::Access::lockNoticing(NamedMutex& mutex,
                                  std::optional<std::chrono::milliseconds> timeout,
                                  std::chrono::milliseconds noticeAfter,
                                  const std::function<void()>& notice) {
    return mutex.impl_->acquire(LockMode::Exclusive, timeout, noticeAfter, &notice);
}

bool detail::Access::lockNoticing(NamedSharedMutex& mutex, bool shared,
                                  std::optional<std::chrono::milliseconds> timeout,
                                  std::chrono::milliseconds noticeAfter,
                                  const std::function<void()>& notice) {
    return mutex.impl->acquire(shared ? LockMode::Shared : LockMode::Exclusive, timeout,
                               noticeAfter, &notice);
}

void detail::Access::connectNoticing(NamedMutex& mutex, std::chrono::milliseconds noticeAfter,
                                     const std::function<void()>& notice) {
    connectNoticingTo(*mutex.impl_, noticeAfter, notice);
}

void detail::Access::connectNoticing(NamedSharedMutex& mutex,
                                     std::chrono::milliseconds noticeAfter,
                                     const std::function<void()>& notice) {
    connectNoticingTo(*mutex.impl, noticeAfter, notice);
}

platform::PipeConnection* detail::Access::connection(NamedMutex& mutex) {
    return mutex.impl_->connection();
}

platform::PipeConnection* detail::Access::connection(NamedSharedMutex& mutex) {
    return mutex.impl->connection();
}

}  // namespace latch
