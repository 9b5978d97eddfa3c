#include "lib/thread_end.h"

#include "lib/thread_end_backend.h"

namespace latch {

void ThreadEnds::add(std::shared_ptr<std::atomic<bool>> flag) {
    // A flag only this thread still has belongs to a connection ended already.
    std::erase_if(flags, [](const auto& kept) { return kept.use_count() == 1; });
    flags.push_back(std::move(flag));
}

ThreadEnds::~ThreadEnds() {
    for (const auto& flag : flags) {
        flag->store(true);
    }
}

}  // namespace latch
