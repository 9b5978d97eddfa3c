#include "server/listing.h"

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

void Listing::refresh() {
    std::lock_guard consoleGuard(consoleLock_);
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
