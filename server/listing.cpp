#include "server/listing.h"

#include <chrono>
#include <utility>

#include "common/text.h"
#include "server/screen_writer.h"

namespace latch {

std::u16string Mutex::UserList::toString() const {
    std::lock_guard listGuard(*this);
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

std::u16string Mutex::toString() const {
    return users.toString();
}

const std::u16string& Mutex::listedUsers() const {
    // Every change marks the list while it holds the list's guard. Taking the mark, then
    // rebuilding under that guard, shows every change made before the mark was taken; a change
    // made after it marks the list again for the next listing.
    if (users.unlisted.load(std::memory_order_acquire) &&
        users.unlisted.exchange(false, std::memory_order_acq_rel)) {
        listed = users.toString();
    }
    return listed;
}

std::u16string MutexBase::toString() const {
    std::lock_guard registryGuard(*this);
    std::u16string text;
    for (const auto& [name, mutex] : mutexes) {
        text += name;
        text += u" - ";
        text += mutex->listedUsers();
        text += u'\n';
    }
    return text;
}

Listing::Listing(const MutexBase& registry, ScreenWriter writeScreen)
    : registry_(registry), writeScreen_(std::move(writeScreen)) {}

namespace {

// Refreshes come from many sessions at once, and each holds the console lock for a few
// microseconds: less than a thread that slept on the lock takes to wake. So a refresh that
// finds the lock taken spins for a while before it sleeps.
constexpr auto kConsoleLockSpin = std::chrono::microseconds(50);

void lockConsole(std::mutex& consoleLock) {
    if (consoleLock.try_lock()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kConsoleLockSpin;
    for (unsigned spins = 1;; ++spins) {
        platform::spinPause();
        // Tried now and then only, so the spinners leave the lock's memory to its holder.
        if (spins % 16 == 0) {
            if (consoleLock.try_lock()) {
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
        }
    }
    consoleLock.lock();
}

}  // namespace

void Listing::refresh() {
    lockConsole(consoleLock_);
    std::lock_guard consoleGuard(consoleLock_, std::adopt_lock);
    writeScreen_(registry_.toString() + u'\n');
}

Listing& Listing::console() {
    // The console is written from a thread of its own, so a stalled console only delays what
    // it shows, never a session.
    static BackgroundScreen* const screen = new BackgroundScreen(console::replaceScreen);
    static Listing* const instance = new Listing(
        registry(), [](std::u16string_view text) { screen->post(std::u16string(text)); });
    return *instance;
}

}  // namespace latch
