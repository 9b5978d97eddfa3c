#include "server/state_writer.h"

#include <utility>

namespace latch {

StateWriter::StateWriter(Render render, Write write, Clock::duration interval)
    : render(std::move(render)),
      write(std::move(write)),
      interval(interval),
      thread([this] { run(); }) {}

StateWriter::~StateWriter() {
    {
        GuardLock lock(guard);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

void StateWriter::request() {
    // A screen owed already is rendered after this call: its render starts only after the
    // flag has been cleared, which comes after this load. Most requests stop here, reading a
    // line that is written once per screen. The render sees the caller's change because the
    // caller made it under a guard that the render takes too, or marked it with a sequentially
    // consistent store that the render reads likewise (a lock's `unlisted` mark).
    if (owed.load(std::memory_order_seq_cst) || owed.exchange(true, std::memory_order_seq_cst)) {
        return;
    }
    // The writer sets idle before it looks at owed for the last time and goes to sleep, so
    // either it sees this request or this load sees it idle (both sequentially consistent).
    // One requester clears the flag and wakes it; the rest find it awake.
    if (idle.load(std::memory_order_seq_cst) && idle.exchange(false, std::memory_order_seq_cst)) {
        // Taken and let go, so the writer is inside its wait (it holds the guard from setting
        // idle until it waits) before the notification comes.
        { GuardLock lock(guard); }
        wake.notify_one();
    }
}

void StateWriter::waitUntilShown() {
    GuardLock lock(guard);
    // The writer clears owed under the guard as it starts a screen. A request made before this
    // call is covered by the screen started last when owed is clear now (cleared after the
    // request), else by the next one.
    const std::uint64_t target = started + (owed.load(std::memory_order_seq_cst) ? 1 : 0);
    while (finished < target) {
        lock.wait(shown);
    }
}

std::uint64_t StateWriter::written() const {
    GuardLock lock(guard);
    return finished;
}

void StateWriter::run() {
    GuardLock lock(guard);
    // No screen yet: the first request is written at once.
    Clock::time_point lastStart = Clock::now() - interval;
    for (;;) {
        for (;;) {
            idle.store(true, std::memory_order_seq_cst);
            if (stopping || owed.load(std::memory_order_seq_cst)) {
                break;
            }
            lock.wait(wake);
        }
        idle.store(false, std::memory_order_seq_cst);
        if (!owed.load(std::memory_order_seq_cst)) {
            return;  // stopping, nothing owed
        }
        // Requests that come meanwhile join this screen.
        const Clock::time_point start = lastStart + interval;
        while (!stopping && lock.waitUntil(wake, start) == std::cv_status::no_timeout) {
        }
        // Cleared before rendering, so the screen shows every request that found it set.
        owed.store(false, std::memory_order_seq_cst);
        ++started;
        lock.unlock();
        lastStart = Clock::now();
        {
            const std::u16string text = render();
            write(text);
        }
        lock.lock();
        ++finished;
        shown.notify_all();
    }
}

}  // namespace latch
