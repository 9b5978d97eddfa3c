/*
 * Builds a queue on one name in a fixed order (a holder, the departing clients, one live waiter)
 * and then takes the middle away. The server's listing is polled to learn when each stage is in
 * place and when the departed are gone. A Gate keeps the departing clients connected until the
 * clock starts, and two promises carry the live waiter's progress back to the measuring thread.
 */
#include "bench/departures.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/lock_client.h"

namespace latch::bench {

namespace {

using Clock = std::chrono::steady_clock;

// listedUsers() spells this name out again in its line prefix, so the two must change together.
const std::u16string kName = u"p2-departures";

// How many ids the name's line of the current listing shows; nullopt when it has no line.
std::optional<std::size_t> listedUsers(BenchServer& server) {
    std::istringstream lines(server.listing());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("p2-departures - ")) {
            // The prefix is 16 characters long; what follows is split at whitespace, so
            // "p2-departures - 11 12 13" counts 3.
            std::istringstream ids(line.substr(16));
            std::size_t count = 0;
            std::string id;
            while (ids >> id) {
                ++count;
            }
            return count;
        }
    }
    return std::nullopt;
}

// Tests the condition before the deadline, so it is tried at least once. The 1 ms sleep limits how
// finely the caller can time a change.
bool waitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A signal the departing clients wait for.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The flag makes the order irrelevant: a client that comes after release() passes straight
        // through.
        opened.wait(lock, [this] { return open; });
    }
};

}  // namespace

Departures measureDepartures(BenchServer& server, std::size_t departing,
                             std::chrono::milliseconds cap) {
    Departures result;
    LockClient holder = LockClient::connect(server.pipeName());
    if (!holder.send(protocol::Open, kName) || !holder.send(protocol::Lock, kName) ||
        holder.waitForEcho(cap) != LockClient::Echo::Granted) {
        throw std::runtime_error("the departures' holder was not granted its lock");
    }

    Gate depart;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < departing; ++i) {
        threads.emplace_back([&] {
            try {
                LockClient client = LockClient::connect(server.pipeName());
                client.send(protocol::Open, kName);
                client.send(protocol::Lock, kName);
                depart.wait();
                // The connection ends here, and the thread right after.
            } catch (const platform::SystemError&) {
                depart.wait();
            }
        });
    }
    // An absent line gives nullopt, which equals no count, so it reads as not there yet.
    const auto listed = [&](std::size_t users) {
        return [&server, users] { return listedUsers(server) == users; };
    };
    // The departing ones queue first: they are all listed (and their Lock follows each Open at
    // once) before the live waiter comes.
    waitUntil(listed(departing + 1), Clock::now() + std::chrono::seconds(20));
    // The listing proves the Opens, not the Locks sent after them; the pause gives those time to
    // queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::promise<std::optional<Clock::time_point>> granted;
    std::promise<void> queued;
    std::thread live([&] {
        LockClient client = LockClient::connect(server.pipeName());
        const bool sent = client.send(protocol::Open, kName) && client.send(protocol::Lock, kName);
        queued.set_value();
        // This wait begins before the departures, so it must cover up to one cap for them, another
        // for the grant and a second to spare: 5 s for a cap of 2 s.
        const bool echoed = sent && client.waitForEcho(cap * 2 + std::chrono::seconds(1)) ==
                                        LockClient::Echo::Granted;
        granted.set_value(echoed ? std::optional(Clock::now()) : std::nullopt);
        if (echoed) {
            client.send(protocol::Unlock, kName);
        }
        client.send(protocol::Close, kName);
        client.close();
    });
    queued.get_future().wait();
    waitUntil(listed(departing + 2), Clock::now() + std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // Taken before the release, so the time the clients need to disconnect and end their threads
    // is part of the result.
    const Clock::time_point left = Clock::now();
    depart.release();
    for (std::thread& thread : threads) {
        thread.join();
    }
    result.departed = departing;
    // Two users remain: the holder and the live waiter. With 16 departing, the count falls from 18
    // to 2.
    if (waitUntil(listed(2), left + cap)) {
        result.leave = Clock::now() - left;
    }

    // Read before the send, so the Unlock's own trip to the server counts towards the grant.
    const Clock::time_point unlocked = Clock::now();
    holder.send(protocol::Unlock, kName);
    auto grant = granted.get_future();
    if (const auto at = grant.get(); at && *at - unlocked <= cap) {
        result.grant = *at - unlocked;
    }
    // The live thread uses the promises and the server by reference, so it has to end before this
    // function returns.
    live.join();
    holder.send(protocol::Close, kName);
    holder.close();
    return result;
}

}  // namespace latch::bench
