// Departed waiters: clients that give up while queued for a lock (they close their connection
// and their thread ends). latchbench measures how long they stay in the server's listing, and
// how long a live waiter queued behind them waits for the lock once its holder unlocks.
//
// Thread safety: used by one thread; the clients run on threads of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "bench/server.h"

namespace latch::bench {

struct Departures {
    std::size_t departed = 0;
    // From the departures to the listing without them; nullopt when they stayed past the cap.
    std::optional<std::chrono::duration<double>> leave;
    // From the holder's Unlock to the live waiter's echo; nullopt past the cap.
    std::optional<std::chrono::duration<double>> grant;
};

// `server` must list to a file (BenchServer::Console::File). `departing` clients queue behind a
// holder on one name, then one live waiter; the departing ones leave, and each wait is given up
// to `cap`.
Departures measureDepartures(BenchServer& server, std::size_t departing,
                             std::chrono::milliseconds cap);

}  // namespace latch::bench
