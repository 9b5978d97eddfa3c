#include "server/screen_writer.h"

#include <chrono>
#include <utility>

namespace latch {

namespace {

constexpr auto kStayAwake = std::chrono::microseconds(50);

}  // namespace

BackgroundScreen::BackgroundScreen(Writer write)
    : write_(std::move(write)), thread_([this] { run(); }) {}

BackgroundScreen::~BackgroundScreen() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void BackgroundScreen::post(std::u16string text) {
    {
        std::lock_guard lock(mutex_);
        if (pending_.size() == kMaxPending) {
            pending_.pop_front();
        }
        pending_.push_back(std::move(text));
        posted_.fetch_add(1, std::memory_order_relaxed);
    }
    wake_.notify_one();
}

void BackgroundScreen::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (pending_.empty() && !stopping_) {
            // Screens come in bursts, one per request. Staying awake a moment after one spares
            // the next post the wake-up of this thread, which costs the posting session (inside
            // the listing's console lock) more than writing a screen costs this one. An idle
            // server's writer sleeps after kStayAwake.
            const std::size_t seen = posted_.load(std::memory_order_relaxed);
            lock.unlock();
            const auto deadline = std::chrono::steady_clock::now() + kStayAwake;
            while (posted_.load(std::memory_order_relaxed) == seen &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            lock.lock();
        }
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) {
            return;
        }
        std::u16string text = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        write_(text);
        lock.lock();
    }
}

}  // namespace latch
