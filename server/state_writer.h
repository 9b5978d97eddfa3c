// LatestScreen: keeps a screen showing the latest state, written by one thread of its own, so
// that a console that stalls (a paused terminal, a pipe nobody reads) never stalls a caller.
//
// Each request() asks for one more screen. The writer thread renders the state when it gets
// to it and writes it: requests that come faster than screens can be written share one
// screen, and every request is followed by a screen rendered after it. Screens start at least
// `interval` apart, and a request made while the writer is free is shown within `interval`.
// Only one rendered text exists at a time, so memory stays what one screen takes.
//
// Thread safety: request() and waitUntilShown() may be called from any thread, holding any
// lock; request() takes none unless the writer sleeps, and then only the writer's own mutex,
// briefly. While a screen is owed, request() only reads a flag that the writer clears once per
// screen, so callers on many cores do not contend for one cache line. render and write run on
// the writer thread only, one call at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace latch {

class LatestScreen {
  public:
    using Clock = std::chrono::steady_clock;
    using Render = std::function<std::u16string()>;
    using Write = std::function<void(std::u16string_view text)>;

    static constexpr std::chrono::milliseconds kInterval{50};

    LatestScreen(Render render, Write write, Clock::duration interval = kInterval);
    LatestScreen(const LatestScreen&) = delete;
    LatestScreen& operator=(const LatestScreen&) = delete;
    // Writes the screen still owed to the requests made so far, then stops the thread.
    ~LatestScreen();

    // Asks for a screen rendered after this call; returns without waiting for it.
    void request();
    // Waits until a screen rendered after every request() made before this call has been
    // written. Waits as long as the write does.
    void waitUntilShown();
    // How many screens have been written.
    std::uint64_t written() const;

  private:
    void run();

    Render render_;
    Write write_;
    const Clock::duration interval_;
    // Set by a request, cleared by the writer just before it renders: a screen is owed.
    // Read by every request and written about once per screen, on a cache line of its own.
    alignas(64) std::atomic<bool> owed_{false};
    // Set while the writer sleeps for want of a request: only then does request() wake it.
    std::atomic<bool> idle_{false};
    alignas(64) mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable shown_;
    std::uint64_t started_ = 0;  // screens whose render has begun, under mutex_
    std::uint64_t written_ = 0;  // screens written, under mutex_
    bool stopping_ = false;      // under mutex_
    std::thread thread_;
};

}  // namespace latch
