// The list of flags one thread sets at its end, which each OS's thread_end_*.cpp keeps per
// thread and destroys at the thread's end. Used by one thread only.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

namespace latch {

struct ThreadEnds {
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;

    void add(std::shared_ptr<std::atomic<bool>> flag);
    // Sets every flag.
    ~ThreadEnds();
};

}  // namespace latch
