/*
 * Keeps one flag list per thread, built at its first call and destroyed at its end.
 */
#include "lib/thread_end.h"
#include "lib/thread_end_backend.h"

namespace latch {

void markAtThreadEnd(std::shared_ptr<std::atomic<bool>> flag) {
    thread_local ThreadEnds ends;
    ends.add(std::move(flag));
}

}  // namespace latch
