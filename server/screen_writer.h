// BackgroundScreen: writes the server's screens on a thread of its own, so that a console that
// stalls (a paused terminal, a pipe nobody reads) never stalls a session that refreshes it.
//
// Only the newest screen waiting to be written is kept: a screen replaces the whole console,
// so one that is superseded before it could be written would only have flashed by. Screens
// are written in the order they were posted, and the last one posted is always written.
//
// Thread safety: post() may be called from any thread; the writer function runs on the
// background thread only.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace latch {

class BackgroundScreen {
  public:
    using Writer = std::function<void(std::u16string_view text)>;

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
    std::optional<std::u16string> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace latch
