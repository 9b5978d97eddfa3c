// Hostile traffic for the stress run: connections to latchyard that send what no well-behaved
// client would (random bytes of random sizes, records of every command code with thread id 0,
// foreign or ended thread ids, requests before Open, cut and over-long records, an Open from a
// thread that ends while its connection lives on) and drop the connection at any point: right
// after connecting, after Open, while waiting for a lock, while holding it.
//
// Thread safety: each HostileWorker runs on a thread of its own; the tally is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace latch::stress {

struct HostileTally {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> messages{0};         // messages the server accepted for reading
    std::atomic<std::uint64_t> refusedConnects{0};  // connects that failed
};

// Starts `workers` threads that together make `connections` hostile connections to the server
// at `pipePath`; join() waits for all of them. `serverProcess` is a foreign process whose
// thread ids the traffic also uses: its main thread lives on, so a session that watched it
// would never end and would show in the listing.
class HostileTraffic {
  public:
    HostileTraffic(std::u16string pipePath, unsigned workers, std::uint64_t connections,
                   std::uint32_t seed, platform::ProcessId serverProcess);
    HostileTraffic(const HostileTraffic&) = delete;
    HostileTraffic& operator=(const HostileTraffic&) = delete;
    ~HostileTraffic() { join(); }

    void join();
    const HostileTally& tally() const { return counts; }

  private:
    void work(unsigned index, std::uint64_t connections, std::uint32_t seed);

    std::u16string path;
    platform::ProcessId serverProcess;
    HostileTally counts;
    // The workers' own thread ids, 0 until a worker has started: each worker also sends its
    // siblings' ids, which belong to the connected process and outlive the connection.
    std::vector<std::atomic<platform::ThreadId>> workerIds;
    std::vector<std::thread> threads;
};

}  // namespace latch::stress
