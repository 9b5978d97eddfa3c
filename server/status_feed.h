// StatusFeed: the registry's state for the clients that watch it. Every change of the registry
// is followed by changed(); while anyone watches, one publisher thread (a StateWriter)
// encodes the state after the change and publishes it, at most once per interval (50 ms), and
// wakes every watcher. Changes that come faster share one publication, and the last
// publication after the last change shows the state as it was after that change, or later.
// A watcher takes the latest state when it gets to it, so one that is slow to send skips
// states and never holds up the publisher or a session. Each watcher reads the state in the
// form its client asked for (plain, with modes, or with tokens); a publication takes the state
// once and encodes it in each form that some watcher reads, only those.
//
// Thread safety: every operation may be called from any thread. changed() may be called
// holding any guard; it costs one atomic load while nobody watches. The publisher takes the
// registry's guard, then one list's guard at a time, while it encodes, and then the feed's own
// guard to publish.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/guard.h"
#include "platform/system.h"
#include "protocol/protocol.h"
#include "server/state_writer.h"

namespace latch {

class MutexBase;

class StatusFeed {
  public:
    // A state document (protocol/protocol.h's encodeState) and its publication number.
    struct State {
        std::shared_ptr<const std::string> document;
        std::uint64_t number = 0;
    };
    using Form = protocol::StateForm;

    explicit StatusFeed(const MutexBase& registry,
                        StateWriter::Clock::duration interval = StateWriter::kInterval);
    StatusFeed(const StatusFeed&) = delete;
    StatusFeed& operator=(const StatusFeed&) = delete;
    ~StatusFeed() = default;

    // The registry has changed (or may have): publish its state, if anyone watches.
    void changed() EXCLUDES(guard);

    // Adds a watcher that reads `form`: `wake` is set at every publication from now on, the
    // first of which is made for this call and renders the state after it in `form`. `wake`
    // must stay valid until unsubscribe().
    void subscribe(platform::Event& wake, Form form = Form::Plain) EXCLUDES(guard);
    void unsubscribe(platform::Event& wake) EXCLUDES(guard);

    // The latest publication in `form`; an empty document (number 0) before the first, and
    // before the first made since a watcher of `form` subscribed.
    State latest(Form form = Form::Plain) const EXCLUDES(guard);

  private:
    // On the publisher's thread.
    void publish() EXCLUDES(guard);

    struct Subscriber {
        platform::Event* wake;
        Form form;
    };
    static constexpr std::size_t kForms = 3;
    static std::size_t index(Form form) {
        return form == Form::WithTokens ? 2 : form == Form::WithModes ? 1 : 0;
    }

    const MutexBase& registry;
    std::atomic<std::size_t> watchers{0};
    // How many watchers read each form (index()): a form nobody reads is not encoded.
    std::atomic<std::size_t> readers[kForms] = {0, 0, 0};
    mutable Guard guard;
    std::vector<Subscriber> subscribers GUARDED_BY(guard);
    State published[kForms] GUARDED_BY(guard);
    // Last: its thread uses the members above, so it is started after them and stopped first.
    StateWriter publisher;
};

}  // namespace latch
