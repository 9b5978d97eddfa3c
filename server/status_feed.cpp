#include "server/status_feed.h"

#include <algorithm>
#include <utility>

#include "protocol/protocol.h"
#include "server/registry.h"

namespace latch {

StatusFeed::StatusFeed(const MutexBase& registry, LatestScreen::Clock::duration interval)
    : registry_(registry),
      // The publisher's "screen" is the publication itself, made when the state is rendered;
      // there is nothing further to write.
      publisher_(
          [this] {
              publish();
              return std::u16string();
          },
          [](std::u16string_view) {}, interval) {}

void StatusFeed::changed() {
    // A subscription counts itself before it asks for its first publication, so a change
    // made after that is seen here.
    if (watchers_.load(std::memory_order_seq_cst) != 0) {
        publisher_.request();
    }
}

void StatusFeed::subscribe(platform::Event& wake) {
    {
        std::lock_guard lock(mutex_);
        subscribers_.push_back(&wake);
    }
    watchers_.fetch_add(1, std::memory_order_seq_cst);
    publisher_.request();
}

void StatusFeed::unsubscribe(platform::Event& wake) {
    std::lock_guard lock(mutex_);
    const auto found = std::find(subscribers_.begin(), subscribers_.end(), &wake);
    if (found != subscribers_.end()) {
        subscribers_.erase(found);
        watchers_.fetch_sub(1, std::memory_order_seq_cst);
    }
}

StatusFeed::State StatusFeed::latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

void StatusFeed::publish() {
    if (watchers_.load(std::memory_order_seq_cst) == 0) {
        return;  // the last watcher has gone since the request
    }
    auto document = std::make_shared<const std::string>(protocol::encodeState(registry_.state()));
    std::lock_guard lock(mutex_);
    latest_.document = std::move(document);
    ++latest_.number;
    for (platform::Event* wake : subscribers_) {
        wake->set();
    }
}

}  // namespace latch
