/*
 * Measures the time from one lock to the next of a client that locks and unlocks a mutex back to
 * back. The samples and any exception are written by the client thread and read after join(), so
 * they need no lock.
 */
#include "bench/named_cycles.h"

#include <exception>
#include <thread>

#include "latch/named_mutex.h"

namespace latch::bench {

std::vector<std::uint32_t> runNamedMutexCycles(const std::string& pipeName, const std::string& name,
                                               std::chrono::duration<double> window) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint32_t> cycles;
    cycles.reserve(1 << 16);
    std::exception_ptr failure;
    // A thread of its own, as every client of the benchmark: the connection is the thread's.
    std::thread client([&] {
        try {
            NamedMutex mutex(pipeName, name);
            mutex.lock();  // connects, shakes hands and opens, outside the window
            mutex.unlock();
            const auto deadline =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(window);
            Clock::time_point previous = Clock::now();
            for (bool first = true;; first = false) {
                const Clock::time_point started = Clock::now();
                // Leaving here drops the cycle that crossed the deadline: its time has not been
                // recorded yet.
                if (started >= deadline) {
                    break;
                }
                // The first pass has no earlier start to measure from. Starts at 0, 900 and 2000
                // ns give the samples 900 and 1100.
                if (!first) {
                    cycles.push_back(static_cast<std::uint32_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(started - previous)
                            .count()));
                }
                previous = started;
                mutex.lock();
                mutex.unlock();
            }
        } catch (...) {
            // An exception leaving the thread's function would call std::terminate, so it is
            // carried across the join.
            failure = std::current_exception();
        }
    });
    client.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return cycles;
}

}  // namespace latch::bench
