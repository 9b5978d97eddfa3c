// StatusFeed: the registry's state for the clients that watch it. Every change of the registry
// is followed by changed(); while anyone watches, one publisher thread (a LatestScreen)
// encodes the state after the change and publishes it, at most once per interval (50 ms), and
// wakes every watcher. Changes that come faster share one publication, and the last
// publication after the last change shows the state as it was after that change, or later.
// A watcher takes the latest state when it gets to it, so one that is slow to send skips
// states and never holds up the publisher or a session.
//
// Thread safety: every operation may be called from any thread. changed() may be called
// holding any guard; it costs one atomic load while nobody watches. The publisher takes the
// registry's guard, then one list's guard at a time, while it encodes, and then the feed's own
// mutex to publish.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system.h"
#include "server/screen_writer.h"

namespace latch {

class MutexBase;

class StatusFeed {
  public:
    // A state document (common/protocol.h's encodeState) and its publication number.
    struct State {
        std::shared_ptr<const std::string> document;
        std::uint64_t number = 0;
    };

    explicit StatusFeed(const MutexBase& registry,
                        LatestScreen::Clock::duration interval = LatestScreen::kInterval);
    StatusFeed(const StatusFeed&) = delete;
    StatusFeed& operator=(const StatusFeed&) = delete;
    ~StatusFeed() = default;

    // The registry has changed (or may have): publish its state, if anyone watches.
    void changed();

    // Adds a watcher: `wake` is set at every publication from now on, the first of which is
    // made for this call and renders the state after it. `wake` must stay valid until
    // unsubscribe().
    void subscribe(platform::Event& wake);
    void unsubscribe(platform::Event& wake);

    // The latest publication; an empty document (number 0) before the first.
    State latest() const;

  private:
    void publish();

    const MutexBase& registry_;
    std::atomic<std::size_t> watchers_{0};
    mutable std::mutex mutex_;
    std::vector<platform::Event*> subscribers_;  // under mutex_
    State latest_;                               // under mutex_
    // Last: its thread uses the members above, so it is started after them and stopped first.
    LatestScreen publisher_;
};

}  // namespace latch
