/*
 * Renders the registry's text for the screen writer and passes each refresh on to the status feed
 * as well.
 */
#include "server/listing.h"

#include <utility>

namespace latch {

Listing::Listing(const MutexBase& registry, ScreenWriter writeScreen,
                 StateWriter::Clock::duration interval)
    : registry(registry),
      screen(
          [this] {
              std::u16string text = this->registry.toString() + u'\n';
              if (ending.load()) {
                  text += kStoppedLine;
              }
              return text;
          },
          std::move(writeScreen), interval),
      feed(registry) {}

void Listing::refresh() {
    screen.request();
    feed.changed();
}

void Listing::stopped() {
    // Set before the refresh, so the screen it asks for has the stopped line; later ones keep it.
    ending.store(true);
    refresh();
}

Listing& Listing::console() {
    static Listing* const instance = new Listing(latch::registry());
    return *instance;
}

}  // namespace latch
