// StateWriter: keeps a view showing the latest state (the console's screen, the status feed's
// publication), rendered and written by one thread of its own, so that a console that stalls
// (a paused terminal, a pipe nobody reads) never stalls a caller.
//
// Each request() asks for one more screen. The writer thread renders the state when it gets
// to it and writes it: requests that come faster than screens can be written share one
// screen, and every request is followed by a screen rendered after it. Screens start at least
// `interval` apart, and a request made while the writer is free is shown within `interval`.
// Only one rendered text exists at a time, so memory stays what one screen takes.
//
// Thread safety: request() and waitUntilShown() may be called from any thread, holding any
// guard; request() takes none unless the writer sleeps, and then only the writer's own guard,
// briefly. While a screen is owed, request() only reads a flag that the writer clears once per
// screen, so callers on many cores do not contend for one cache line. render and write run on
// the writer thread only, one call at a time, with no guard of the writer's held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/guard.h"

namespace latch {

class StateWriter {
  public:
    using Clock = std::chrono::steady_clock;
    using Render = std::function<std::u16string()>;
    using Write = std::function<void(std::u16string_view text)>;

    static constexpr std::chrono::milliseconds kInterval{50};

    StateWriter(Render render, Write write, Clock::duration interval = kInterval);
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;
    // Writes the screen still owed to the requests made so far, then stops the thread.
    ~StateWriter() EXCLUDES(guard);

    // Asks for a screen rendered after this call; returns without waiting for it.
    void request() EXCLUDES(guard);
    // Waits until a screen rendered after every request() made before this call has been
    // written. Waits as long as the write does.
    void waitUntilShown() EXCLUDES(guard);
    // How many screens have been written.
    std::uint64_t written() const EXCLUDES(guard);

  private:
    void run() EXCLUDES(guard);

    const Render render;
    const Write write;
    const Clock::duration interval;
    // Set by a request, cleared by the writer just before it renders: a screen is owed.
    // Read by every request and written about once per screen, on a cache line of its own.
    alignas(64) std::atomic<bool> owed{false};
    // Set while the writer sleeps for want of a request: only then does request() wake it.
    std::atomic<bool> idle{false};
    alignas(64) mutable Guard guard;
    std::condition_variable wake;
    std::condition_variable shown;
    std::uint64_t started GUARDED_BY(guard) = 0;   // screens whose render has begun
    std::uint64_t finished GUARDED_BY(guard) = 0;  // screens written
    bool stopping GUARDED_BY(guard) = false;
    std::thread thread;
};

}  // namespace latch
