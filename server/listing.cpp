#include "server/listing.h"

#include <utility>

namespace latch {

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
