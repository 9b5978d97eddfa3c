#include "server/screen_writer.h"

#include <utility>

namespace latch {

LatestScreen::LatestScreen(Render render, Write write, Clock::duration interval)
    : render_(std::move(render)),
      write_(std::move(write)),
      interval_(interval),
      thread_([this] { run(); }) {}

LatestScreen::~LatestScreen() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LatestScreen::request() {
    // A screen owed already is rendered after this call: its render starts only after the
    // flag has been cleared, which comes after this load. Most requests stop here, reading a
    // line that is written once per screen. The render sees the caller's change because the
    // caller made it under a guard that the render takes too, or marked it with a sequentially
    // consistent store that the render reads likewise (a lock's `unlisted` mark).
    if (owed_.load(std::memory_order_seq_cst) || owed_.exchange(true, std::memory_order_seq_cst)) {
        return;
    }
    // The writer sets idle_ before it looks at owed_ for the last time and goes to sleep, so
    // either it sees this request or this load sees it idle (both sequentially consistent).
    // One requester clears the flag and wakes it; the rest find it awake.
    if (idle_.load(std::memory_order_seq_cst) && idle_.exchange(false, std::memory_order_seq_cst)) {
        // Taken and let go, so the writer is inside its wait (it holds the mutex from setting
        // idle_ until it waits) before the notification comes.
        { std::lock_guard lock(mutex_); }
        wake_.notify_one();
    }
}

void LatestScreen::waitUntilShown() {
    std::unique_lock lock(mutex_);
    // The writer clears owed_ under the mutex as it starts a screen. A request made before this
    // call is covered by the screen started last when owed_ is clear now (cleared after the
    // request), else by the next one.
    const std::uint64_t target = started_ + (owed_.load(std::memory_order_seq_cst) ? 1 : 0);
    shown_.wait(lock, [&] { return written_ >= target; });
}

std::uint64_t LatestScreen::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

void LatestScreen::run() {
    std::unique_lock lock(mutex_);
    // No screen yet: the first request is written at once.
    Clock::time_point lastStart = Clock::now() - interval_;
    for (;;) {
        for (;;) {
            idle_.store(true, std::memory_order_seq_cst);
            if (stopping_ || owed_.load(std::memory_order_seq_cst)) {
                break;
            }
            wake_.wait(lock);
        }
        idle_.store(false, std::memory_order_seq_cst);
        if (!owed_.load(std::memory_order_seq_cst)) {
            return;  // stopping, nothing owed
        }
        // Requests that come meanwhile join this screen.
        wake_.wait_until(lock, lastStart + interval_, [this] { return stopping_; });
        // Cleared before rendering, so the screen shows every request that found it set.
        owed_.store(false, std::memory_order_seq_cst);
        ++started_;
        lock.unlock();
        lastStart = Clock::now();
        {
            const std::u16string text = render_();
            write_(text);
        }
        lock.lock();
        ++written_;
        shown_.notify_all();
    }
}

}  // namespace latch
