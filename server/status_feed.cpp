#include "server/status_feed.h"

#include <algorithm>
#include <utility>

#include "protocol/protocol.h"
#include "server/registry.h"

namespace latch {

StatusFeed::StatusFeed(const MutexBase& registry, StateWriter::Clock::duration interval)
    : registry(registry),
      // The publisher's "screen" is the publication itself, made when the state is rendered;
      // there is nothing further to write.
      publisher(
          [this] {
              publish();
              return std::u16string();
          },
          [](std::u16string_view) {}, interval) {}

void StatusFeed::changed() {
    // A subscription counts itself before it asks for its first publication, so a change
    // made after that is seen here.
    if (watchers.load(std::memory_order_seq_cst) != 0) {
        publisher.request();
    }
}

void StatusFeed::subscribe(platform::Event& wake) {
    {
        GuardLock lock(guard);
        subscribers.push_back(&wake);
    }
    watchers.fetch_add(1, std::memory_order_seq_cst);
    publisher.request();
}

void StatusFeed::unsubscribe(platform::Event& wake) {
    GuardLock lock(guard);
    const auto found = std::find(subscribers.begin(), subscribers.end(), &wake);
    if (found != subscribers.end()) {
        subscribers.erase(found);
        watchers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

StatusFeed::State StatusFeed::latest() const {
    GuardLock lock(guard);
    return published;
}

void StatusFeed::publish() {
    if (watchers.load(std::memory_order_seq_cst) == 0) {
        return;  // the last watcher has gone since the request
    }
    auto document = std::make_shared<const std::string>(protocol::encodeState(registry.state()));
    GuardLock lock(guard);
    published.document = std::move(document);
    ++published.number;
    for (platform::Event* wake : subscribers) {
        wake->set();
    }
}

}  // namespace latch
