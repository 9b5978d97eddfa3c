/*
 * Runs each reader and the writer on a thread and connection of its own, all on one lock name, and
 * merges their counts after the last has ended. Clients connect before they meet at the start
 * line, which hands them a common deadline, so connection time stays out of the window. Each
 * thread writes to its own Tally, read here after the join, so the counts need no lock.
 */
#include "bench/readers_writers.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "bench/samples.h"
#include "bench/threads.h"
#include "protocol/lock_client.h"
#include "protocol/protocol_client.h"

namespace latch::bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
    // sharesServed is cleared only by a handshake that fails as TooOld, so other connection
    // failures are not reported as a server without shares.
    bool connected = false;
    bool sharesServed = true;
    bool givenUp = false;
    std::uint64_t grants = 0;
    std::vector<std::uint32_t> waits;
    std::vector<std::uint32_t> holds;
};

// Connects, shakes hands asking for shared locks and opens `name`. Empty when the server
// cannot be reached or does not offer shares (then `tally` says which).
std::optional<LockClient> joined(const std::u16string& pipeName, const std::u16string& name,
                                 Tally& tally) {
    try {
        LockClient client = connectTo(pipeName);
        // The writer asks for shared locks too, although it takes the lock exclusively, so readers
        // and writer pass the same handshake.
        handshake(client, protocol::SharedFeature);
        if (!client.send(protocol::Open, name)) {
            return std::nullopt;
        }
        return client;
    } catch (const ProtocolError& error) {
        tally.sharesServed = error.kind() != ProtocolError::Kind::TooOld;
        return std::nullopt;
    }
}

// One client: Lock (or SharedLock), hold for `hold`, Unlock, until the deadline.
void client(const std::u16string& pipeName, const std::u16string& name, protocol::LockMode mode,
            std::chrono::nanoseconds hold, std::chrono::milliseconds patience, StartLine& start,
            Tally& tally) {
    std::optional<LockClient> joinedClient = joined(pipeName, name, tally);
    tally.connected = joinedClient.has_value();
    // A client that failed to connect arrives as well, because the start line was set up with one
    // arrival per tally.
    const Clock::time_point deadline = start.arriveAndWait(tally.connected);
    if (!tally.connected) {
        return;
    }
    LockClient& connection = *joinedClient;
    // The code sent is also the one the grant must echo; an echo with another command ends the
    // loop.
    const std::uint32_t code = lockCode(mode);
    for (;;) {
        const Clock::time_point sent = Clock::now();
        if (sent >= deadline || !connection.send(code, name)) {
            break;
        }
        const LockClient::Echo echo = connection.waitForEcho(patience);
        const Clock::time_point granted = Clock::now();
        if (echo != LockClient::Echo::Granted || connection.record().command != code) {
            // Given up, lost, or answered with something other than the grant (Refused): the
            // connection ends and takes the request with it.
            tally.givenUp = echo == LockClient::Echo::TimedOut;
            // The failed wait is kept, so the longest waits do not vanish from the samples.
            tally.waits.push_back(nanoseconds(granted - sent));
            break;
        }
        tally.waits.push_back(nanoseconds(granted - sent));
        // With a deadline at 1000 ms, a request sent at 990 and granted at 1010 adds a 20 ms wait
        // but no grant.
        if (granted <= deadline) {
            ++tally.grants;
        }
        if (hold.count() > 0) {
            // Sleeping until a fixed time, not for a duration, keeps the bookkeeping since the
            // grant from lengthening the hold. The sleep can still overrun, so the real hold is
            // recorded. The writer's hold is zero, which skips both.
            std::this_thread::sleep_until(granted + hold);
            tally.holds.push_back(nanoseconds(Clock::now() - granted));
        }
        connection.send(protocol::Unlock, name);
    }
    connection.send(protocol::Close, name);
    connection.close();
}

}  // namespace

ReadersWriters measureReadersWriters(const std::u16string& pipeName, const std::u16string& name,
                                     std::size_t readers, std::chrono::nanoseconds hold,
                                     std::chrono::duration<double> window,
                                     std::chrono::milliseconds patience) {
    // Waits are kept as 32-bit nanoseconds.
    patience = std::min(patience, std::chrono::milliseconds(4000));
    std::vector<Tally> tallies(readers + 1);  // the writer last
    StartLine start(tallies.size());
    {
        ThreadGroup threads;
        for (std::size_t i = 0; i < tallies.size(); ++i) {
            const bool writer = i == readers;
            const protocol::LockMode mode =
                writer ? protocol::LockMode::Exclusive : protocol::LockMode::Shared;
            const std::chrono::nanoseconds held = writer ? std::chrono::nanoseconds(0) : hold;
            // The thread keeps this reference; it stays valid because the vector already has its
            // full size and never grows.
            Tally& tally = tallies[i];
            tally.waits.reserve(1 << 14);
            tally.holds.reserve(1 << 14);
            if (!threads.start([&pipeName, &name, mode, held, patience, &start, &tally] {
                    client(pipeName, name, mode, held, patience, start, tally);
                })) {
                // Arrives in place of the client whose thread did not start.
                start.arriveAndWait(false);
            }
        }
        start.startWhenAllArrived(std::chrono::duration_cast<Clock::duration>(window));
        threads.join();
    }
    ReadersWriters result;
    result.window = window;
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        const Tally& tally = tallies[i];
        result.sharesServed = result.sharesServed && tally.sharesServed;
        if (i == readers) {
            result.writerConnected = tally.connected;
            result.exclusiveGrants = tally.grants;
            result.writerWaits = tally.waits;
            result.writerGivenUp = tally.givenUp;
        } else {
            result.readersConnected += tally.connected ? 1 : 0;
            result.sharedGrants += tally.grants;
            // Holds are appended reader by reader, so the merged list is not in time order.
            result.holds.insert(result.holds.end(), tally.holds.begin(), tally.holds.end());
        }
    }
    return result;
}

}  // namespace latch::bench
