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

void StatusFeed::subscribe(platform::Event& wake, Form form) {
    {
        GuardLock lock(guard);
        subscribers.push_back(Subscriber{&wake, form});
    }
    // Counted before the request, so the publication it asks for encodes this form.
    readers[index(form)].fetch_add(1, std::memory_order_seq_cst);
    watchers.fetch_add(1, std::memory_order_seq_cst);
    publisher.request();
}

void StatusFeed::unsubscribe(platform::Event& wake) {
    GuardLock lock(guard);
    const auto found = std::find_if(subscribers.begin(), subscribers.end(),
                                    [&wake](const Subscriber& s) { return s.wake == &wake; });
    if (found != subscribers.end()) {
        readers[index(found->form)].fetch_sub(1, std::memory_order_seq_cst);
        subscribers.erase(found);
        watchers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

StatusFeed::State StatusFeed::latest(Form form) const {
    GuardLock lock(guard);
    return published[index(form)];
}

void StatusFeed::publish() {
    if (watchers.load(std::memory_order_seq_cst) == 0) {
        return;  // the last watcher has gone since the request
    }
    const std::vector<protocol::LockState> state = registry.state();
    std::shared_ptr<const std::string> documents[kForms];
    for (const Form form : {Form::Plain, Form::WithModes, Form::WithTokens}) {
        if (readers[index(form)].load(std::memory_order_seq_cst) != 0) {
            documents[index(form)] =
                std::make_shared<const std::string>(protocol::encodeState(state, form));
        }
    }
    GuardLock lock(guard);
    for (std::size_t i = 0; i < kForms; ++i) {
        // A form nobody read at the start of this publication keeps no stale document.
        published[i].document = std::move(documents[i]);
        ++published[i].number;
    }
    for (const Subscriber& subscriber : subscribers) {
        subscriber.wake->set();
    }
}

}  // namespace latch
