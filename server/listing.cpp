#include "server/listing.h"

#include <utility>

#include "common/text.h"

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

std::u16string MutexBase::toString() const {
    std::lock_guard registryGuard(*this);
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

Listing::Listing(const MutexBase& registry, ScreenWriter writeScreen,
                 StateWriter::Clock::duration interval)
    : registry(registry),
      screen([this] { return this->registry.toString() + u'\n'; }, std::move(writeScreen),
             interval),
      feed(registry) {}

void Listing::refresh() {
    screen.request();
    feed.changed();
}

Listing& Listing::console() {
    static Listing* const instance = new Listing(latch::registry());
    return *instance;
}

}  // namespace latch
