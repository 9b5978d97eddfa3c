// BackgroundScreen: writes the server's screens on a thread of its own, so that a console that
// stalls (a paused terminal, a pipe nobody reads) never stalls a session that refreshes it.
//
// Screens are written in the order they were posted, every one of them while the console keeps
// up. When it does not, at most kMaxPending screens wait and the oldest waiting one is dropped
// for a newer: a screen replaces the whole console, so one that was superseded would only have
// flashed by. The last screen posted is always written.
//
// Thread safety: post() may be called from any thread; the writer function runs on the
// background thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace latch {

class BackgroundScreen {
  public:
    using Writer = std::function<void(std::u16string_view text)>;

    static constexpr std::size_t kMaxPending = 64;

    explicit BackgroundScreen(Writer write);
    BackgroundScreen(const BackgroundScreen&) = delete;
    BackgroundScreen& operator=(const BackgroundScreen&) = delete;
    // Writes the screen still waiting, then stops the thread.
    ~BackgroundScreen();

    // Hands `text` to the writer thread and returns without waiting for the output.
    void post(std::u16string text);

  private:
    void run();

    Writer write_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::u16string> pending_;
    // Counts the screens posted, so the writer can watch for the next one without the mutex.
    std::atomic<std::size_t> posted_{0};
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace latch
