#include "bench/threads.h"

#include "platform/system.h"

namespace latch::bench {

ThreadGroup::ThreadGroup() : state_(std::make_shared<State>()) {}

ThreadGroup::~ThreadGroup() {
    join();
}

bool ThreadGroup::start(std::function<void()> routine) {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->running;
    }
    const bool started = platform::startThread([state = state_, routine = std::move(routine)] {
        routine();
        std::lock_guard lock(state->mutex);
        if (--state->running == 0) {
            state->ended.notify_all();
        }
    });
    if (!started) {
        std::lock_guard lock(state_->mutex);
        --state_->running;
    }
    return started;
}

void ThreadGroup::join() {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [this] { return state_->running == 0; });
}

StartLine::Clock::time_point StartLine::arriveAndWait(bool ready) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    if (ready) {
        ++ready_;
    }
    changed_.notify_all();
    if (ready) {
        changed_.wait(lock, [this] { return started_; });
    }
    return deadline_;
}

std::size_t StartLine::startWhenAllArrived(Clock::duration duration) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return arrived_ == expected_; });
    deadline_ = Clock::now() + duration;
    started_ = true;
    changed_.notify_all();
    return ready_;
}

}  // namespace latch::bench
