// A group of benchmark threads: each routine runs on a thread of its own, started through the
// platform layer (small stacks, so that thousands of clients fit), and the group can wait for
// all of them to return.
//
// Thread safety: start() and join() are called by the thread that owns the group; the routines
// run on their own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace latch::bench {

class ThreadGroup {
  public:
    ThreadGroup();
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    // Waits for every routine started.
    ~ThreadGroup();

    // False when no thread could be started; `routine` has then not run.
    bool start(std::function<void()> routine);
    // Waits until every routine started so far has returned.
    void join();

  private:
    // Shared with the threads, so a thread that has just reported its end never touches a
    // group that its owner has destroyed meanwhile.
    struct State {
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t running = 0;
    };
    std::shared_ptr<State> state;
};

// A starting line for the clients of one measurement: each client arrives when it is ready, the
// owner waits for all of them and then lets them go at once, with a common deadline.
//
// Thread safety: every member may be called from any thread.
class StartLine {
  public:
    using Clock = std::chrono::steady_clock;

    explicit StartLine(std::size_t clients) : expected(clients) {}

    // Reports this client ready (or failed, when `ready` is false) and, when ready, waits for
    // the start. Returns the deadline of the measurement.
    Clock::time_point arriveAndWait(bool ready = true);
    // Waits until every client has arrived, then starts them all, measuring for `duration`.
    // Returns the number of clients that arrived ready.
    std::size_t startWhenAllArrived(Clock::duration duration);

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t expected;
    std::size_t arrivedCount = 0;
    std::size_t readyCount = 0;
    bool started = false;
    Clock::time_point deadline{};
};

}  // namespace latch::bench
