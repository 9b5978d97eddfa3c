/*
 * Counts running threads under a mutex so that join can wait for zero, and holds ready clients
 * back until the owner sets one deadline for all.
 */
#include "bench/threads.h"

#include "platform/system.h"

namespace latch::bench {

ThreadGroup::ThreadGroup() : state(std::make_shared<State>()) {}

ThreadGroup::~ThreadGroup() {
    join();
}

bool ThreadGroup::start(std::function<void()> routine) {
    {
        std::lock_guard lock(state->mutex);
        // Counted before the launch, since a routine that returned early would otherwise take the
        // unsigned count below 0.
        ++state->running;
    }
    const bool started = platform::startThread([state = state, routine = std::move(routine)] {
        routine();
        std::lock_guard lock(state->mutex);
        if (--state->running == 0) {
            state->ended.notify_all();
        }
    });
    if (!started) {
        std::lock_guard lock(state->mutex);
        --state->running;
    }
    return started;
}

void ThreadGroup::join() {
    std::unique_lock lock(state->mutex);
    state->ended.wait(lock, [this] { return state->running == 0; });
}

StartLine::Clock::time_point StartLine::arriveAndWait(bool ready) {
    std::unique_lock lock(mutex);
    ++arrivedCount;
    if (ready) {
        ++readyCount;
    }
    changed.notify_all();
    // A failed client has arrived too, so the owner is not left waiting: with 1 of 3 failed,
    // arrivedCount reaches 3 and readyCount 2.
    if (ready) {
        changed.wait(lock, [this] { return started; });
    }
    return deadline;
}

std::size_t StartLine::startWhenAllArrived(Clock::duration duration) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return arrivedCount == expected; });
    deadline = Clock::now() + duration;
    started = true;
    changed.notify_all();
    return readyCount;
}

}  // namespace latch::bench
