// The clients the benchmark drives a latchyard with. Each runs on a thread of its own (the
// server watches the thread that opened a lock) and talks through LockClient, as any client
// program does.
//
// - runCycles: clients that open a name each (names may repeat, to share one lock), then lock
//   and unlock it as fast as the server grants it, for a set time.
// - IdleCrowd: many clients that each open a name of their own, take its lock once, and then
//   stay connected doing nothing, to measure what a large registry costs (long names too).
//
// Thread safety: each function and object is used by one thread; the clients run on their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/threads.h"

namespace latch::bench {

// One client's part of a measurement.
struct ClientTally {
    bool connected = false;
    std::uint64_t grants = 0;  // Lock echoes received before the deadline
    // Nanoseconds from sending a Lock to receiving its echo, one per grant.
    std::vector<std::uint32_t> waits;
    // Nanoseconds from one Lock sent to the next, one per cycle completed in the window.
    std::vector<std::uint32_t> cycles;
};

struct CycleRun {
    std::chrono::duration<double> window{};
    std::vector<ClientTally> clients;

    std::uint64_t grants() const;
    std::size_t connected() const;
};

// One client per entry of `names`, on the server of `pipeName`, cycling for `window`.
CycleRun runCycles(const std::u16string& pipeName, const std::vector<std::u16string>& names,
                   std::chrono::duration<double> window);

// `stem` followed by '-' up to `units` code units; `stem` itself when it is that long already.
std::u16string padded(std::u16string stem, std::size_t units);

// `count` connected clients, each with the name `prefix` + its number open (padded to
// `nameUnits` code units), that have each had the lock granted once (so their sessions have
// carried out their Open). They stay connected until dismiss() or the destructor. The
// constructor returns once every client is served, or once none more has been served for a
// while (those left waiting then count as not served).
class IdleCrowd {
  public:
    IdleCrowd(const std::u16string& pipeName, std::size_t count, const std::u16string& prefix,
              std::size_t nameUnits = 0);
    ~IdleCrowd();
    IdleCrowd(const IdleCrowd&) = delete;
    IdleCrowd& operator=(const IdleCrowd&) = delete;

    // How many clients connected, opened their name and had its lock granted.
    std::size_t served() const;
    // Ends the clients: with `sendClose`, each closes its name first; without, each just drops
    // its connection (for a server that has been stopped already).
    void dismiss(bool sendClose);

    struct State;

  private:
    std::shared_ptr<State> state;
    ThreadGroup threads;
};

}  // namespace latch::bench
