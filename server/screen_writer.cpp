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
    requested_.fetch_add(1, std::memory_order_seq_cst);
    // The writer sets idle_ before it looks at requested_ for the last time and goes to sleep,
    // so either it sees this request or this load sees it idle (both sequentially consistent).
    // One requester clears the flag and wakes it; the rest find it awake.
    if (idle_.load(std::memory_order_seq_cst) && idle_.exchange(false, std::memory_order_seq_cst)) {
        // Taken and let go, so the writer is inside its wait (it holds the mutex from setting
        // idle_ until it waits) before the notification comes.
        { std::lock_guard lock(mutex_); }
        wake_.notify_one();
    }
}

void LatestScreen::waitUntilShown() {
    const std::uint64_t target = requested_.load(std::memory_order_seq_cst);
    std::unique_lock lock(mutex_);
    shown_.wait(lock, [&] { return shownUpTo_ >= target; });
}

std::uint64_t LatestScreen::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

void LatestScreen::run() {
    std::unique_lock lock(mutex_);
    std::uint64_t shown = 0;
    // No screen yet: the first request is written at once.
    Clock::time_point lastStart = Clock::now() - interval_;
    for (;;) {
        for (;;) {
            idle_.store(true, std::memory_order_seq_cst);
            if (stopping_ || requested_.load(std::memory_order_seq_cst) != shown) {
                break;
            }
            wake_.wait(lock);
        }
        idle_.store(false, std::memory_order_seq_cst);
        if (requested_.load(std::memory_order_seq_cst) == shown) {
            return;  // stopping, nothing owed
        }
        // Requests that come meanwhile join this screen.
        wake_.wait_until(lock, lastStart + interval_, [this] { return stopping_; });
        // Rendered after reading the count, so the screen shows every request counted in it.
        const std::uint64_t upTo = requested_.load(std::memory_order_seq_cst);
        lock.unlock();
        lastStart = Clock::now();
        {
            const std::u16string text = render_();
            write_(text);
        }
        lock.lock();
        shown = upTo;
        shownUpTo_ = upTo;
        ++written_;
        shown_.notify_all();
    }
}

}  // namespace latch
