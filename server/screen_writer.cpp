#include "server/screen_writer.h"

#include <utility>

namespace latch {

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
    }
    wake_.notify_one();
}

void BackgroundScreen::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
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
