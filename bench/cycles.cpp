/*
 * Drives LockClient threads against a lock server in two ways: cycling lock and unlock for a timed
 * window, or holding many connections idle. In a timed run the clients meet at a StartLine, get a
 * common deadline from it and record into their own ClientTally, which is read after the threads
 * are joined. An idle crowd shares one State instead: clients report their arrival there and then
 * sleep until dismiss() wakes them. The IdleCrowd constructor returns only when the threads it
 * started have reported, so served() is final from then on.
 */
#include "bench/cycles.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "bench/samples.h"
#include "bench/threads.h"
#include "protocol/lock_client.h"

namespace latch::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Both ways out of the setup arrive at the start line exactly once, a failed connect with false,
// so the other clients are not left waiting for this one.
void cycleClient(const std::u16string& pipeName, const std::u16string& name, StartLine& start,
                 ClientTally& tally) {
    LockClient client;
    try {
        client = LockClient::connect(pipeName);
    } catch (const platform::SystemError&) {
        start.arriveAndWait(false);
        return;
    }
    tally.connected = client.send(protocol::Open, name);
    const Clock::time_point deadline = start.arriveAndWait(tally.connected);
    if (!tally.connected) {
        return;
    }
    std::optional<Clock::time_point> previous;
    for (;;) {
        // One timestamp serves twice: it starts this wait and ends the previous cycle. Locks sent
        // at 0, 10 and 25 us give cycles of 10 and 15 us, so there is one cycle fewer than there
        // are grants.
        const Clock::time_point sent = Clock::now();
        if (sent >= deadline || !client.send(protocol::Lock, name)) {
            break;
        }
        if (client.waitForEcho() != LockClient::Echo::Granted) {
            tally.connected = false;
            break;
        }
        const Clock::time_point granted = Clock::now();
        // A grant that comes after the deadline is not counted, but it is still unlocked below, so
        // clients queued on the same name get their turn and can see the deadline themselves.
        if (granted <= deadline) {
            ++tally.grants;
            tally.waits.push_back(nanoseconds(granted - sent));
            if (previous) {
                tally.cycles.push_back(nanoseconds(sent - *previous));
            }
            previous = sent;
        }
        client.send(protocol::Unlock, name);
    }
    client.send(protocol::Close, name);
    client.close();
}

}  // namespace

std::uint64_t CycleRun::grants() const {
    std::uint64_t total = 0;
    for (const ClientTally& client : clients) {
        total += client.grants;
    }
    return total;
}

// Counts clients that stayed connected: one that lost its echo midway has cleared its flag again.
std::size_t CycleRun::connected() const {
    std::size_t total = 0;
    for (const ClientTally& client : clients) {
        total += client.connected ? 1 : 0;
    }
    return total;
}

CycleRun runCycles(const std::u16string& pipeName, const std::vector<std::u16string>& names,
                   std::chrono::duration<double> window) {
    CycleRun run;
    run.window = window;
    // Sized before any thread starts, because the threads keep references to the elements and a
    // later resize would leave them dangling.
    run.clients.resize(names.size());
    StartLine start(names.size());
    {
        ThreadGroup threads;
        for (std::size_t i = 0; i < names.size(); ++i) {
            ClientTally& tally = run.clients[i];
            // Room for 65,536 samples up front, so that reallocation does not disturb the timing
            // until a client exceeds that.
            tally.waits.reserve(1 << 16);
            tally.cycles.reserve(1 << 16);
            if (!threads.start([&pipeName, &name = names[i], &start, &tally] {
                    cycleClient(pipeName, name, start, tally);
                })) {
                start.arriveAndWait(false);
            }
        }
        start.startWhenAllArrived(std::chrono::duration_cast<Clock::duration>(window));
        threads.join();
    }
    return run;
}

struct IdleCrowd::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t served = 0;
    bool dismissed = false;
    bool sendClose = false;
    // Set when the crowd has stopped making progress: clients still waiting for their echo
    // stop waiting and count as not served.
    std::atomic<bool> givingUp{false};
};

namespace {

constexpr auto kEchoPoll = std::chrono::seconds(1);
// A crowd whose clients all wait this long without one more being served has stalled: the
// server cannot serve them all (at its open-file limit, say).
constexpr auto kStall = std::chrono::seconds(30);

// Waits in steps of kEchoPoll, since a thread blocked on its echo could not notice givingUp
// otherwise.
bool awaitEcho(LockClient& client, const IdleCrowd::State& state) {
    for (;;) {
        switch (client.waitForEcho(kEchoPoll)) {
            case LockClient::Echo::Granted:
                return true;
            case LockClient::Echo::Lost:
                return false;
            case LockClient::Echo::TimedOut:
                if (state.givingUp.load()) {
                    return false;
                }
                break;
        }
    }
}

void idleClient(const std::u16string& pipeName, const std::u16string& name,
                IdleCrowd::State& state) {
    LockClient client;
    bool served = false;
    try {
        client = LockClient::connect(pipeName);
        served = client.send(protocol::Open, name) && client.send(protocol::Lock, name) && awaitEcho(client, state) &&
                 client.send(protocol::Unlock, name);
    } catch (const platform::SystemError&) {
    }
    // Failed clients come here too, with served false: the constructor waits for arrivals, not for
    // successes.
    std::unique_lock lock(state.mutex);
    ++state.arrived;
    state.served += served ? 1 : 0;
    state.changed.notify_all();
    // Sleeping here keeps both the connection and the thread that opened the name alive, which is
    // what makes the client idle rather than gone.
    state.changed.wait(lock, [&state] { return state.dismissed; });
    const bool sendClose = state.sendClose;
    // Released before sending, so the crowd's closes do not run one at a time under the mutex.
    lock.unlock();
    if (served && sendClose) {
        client.send(protocol::Close, name);
        client.close();
    }
}

}  // namespace

// Never shortens: padded(u"p4long-7", 12) appends four dashes, while a stem of 12 units or more
// comes back unchanged.
std::u16string padded(std::u16string stem, std::size_t units) {
    if (stem.size() < units) {
        stem.append(units - stem.size(), u'-');
    }
    return stem;
}

IdleCrowd::IdleCrowd(const std::u16string& pipeName, std::size_t count,
                     const std::u16string& prefix, std::size_t nameUnits)
    : state(std::make_shared<State>()) {
    std::size_t started = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::u16string name = prefix;
        for (const char digit : std::to_string(i)) {
            name += static_cast<char16_t>(digit);
        }
        name = padded(std::move(name), nameUnits);
        // The routine holds the state, so nothing it uses goes away before it returns.
        if (threads.start([pipeName, name = std::move(name), state = state] {
                idleClient(pipeName, name, *state);
            })) {
            // Only threads that really started are awaited; one that did not would never arrive.
            ++started;
        }
    }
    std::unique_lock lock(state->mutex);
    std::size_t progress = 0;
    auto lastProgress = Clock::now();
    while (state->arrived < started) {
        // The timeout matters when the crowd stalls, as no arrival then notifies. An early wake-up
        // is harmless because the conditions are checked again.
        state->changed.wait_for(lock, kEchoPoll);
        if (state->arrived != progress) {
            progress = state->arrived;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > kStall) {
            state->givingUp = true;
        }
    }
}

IdleCrowd::~IdleCrowd() {
    dismiss(false);
}

std::size_t IdleCrowd::served() const {
    std::lock_guard lock(state->mutex);
    return state->served;
}

void IdleCrowd::dismiss(bool sendClose) {
    {
        std::lock_guard lock(state->mutex);
        // The first call decides: the destructor's dismiss(false) does not undo an earlier
        // dismiss(true).
        if (!state->dismissed) {
            state->dismissed = true;
            state->sendClose = sendClose;
        }
    }
    state->changed.notify_all();
    threads.join();
}

}  // namespace latch::bench
