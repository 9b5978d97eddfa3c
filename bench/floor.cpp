/*
 * Times a bare record exchange with a second process, giving the cost of a lock cycle without a
 * lock server. FloorPeer::start launches the peer and keeps one connection, over which measure()
 * can run repeatedly. The peer's side is runFloorPeer, which answers Lock records and merely reads
 * the others.
 */
#include "bench/floor.h"

#include <optional>
#include <stdexcept>

#include "launch/child_process.h"
#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/request.h"
#include "common/text.h"

namespace latch::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Retries because the peer needs time to create its pipe; a refused connect counts as not yet, and
// nullopt means the timeout passed. The successful connection is returned rather than dropped,
// since the peer accepts only one.
std::optional<platform::PipeConnection> connectWithin(const std::u16string& path,
                                                      std::chrono::milliseconds timeout) {
    std::optional<platform::PipeConnection> connection;
    pollUntil(
        [&] {
            try {
                connection = platform::PipeConnection::connect(path);
                return true;
            } catch (const platform::SystemError&) {
                return false;
            }
        },
        timeout);
    return connection;
}

}  // namespace

FloorPeer::FloorPeer(ChildProcess process, platform::PipeConnection connection)
    : process(std::move(process)), connection(std::move(connection)) {}

FloorPeer FloorPeer::start(const std::string& peerProgram) {
    const std::string pipeName = uniquePipeName("latchbench-floor");
    ChildProcess process =
        ChildProcess::start({{peerProgram, kFloorPeerSwitch, pipeName}, "", "", false});
    auto connection = connectWithin(pipePath(fromUtf8(pipeName)), std::chrono::seconds(20));
    if (!connection) {
        throw std::runtime_error("the floor peer did not start serving " + pipeName);
    }
    return FloorPeer(std::move(process), std::move(*connection));
}

std::vector<std::uint32_t> FloorPeer::measure(std::chrono::duration<double> window) {
    Request lock;
    lock.threadId = platform::currentThreadId();
    lock.command = protocol::Lock;
    lock.setName(u"floor");
    // Copied after the thread id and name are set, so the two records differ only in their
    // command.
    Request unlock = lock;
    unlock.command = protocol::Unlock;
    Request echo;

    std::vector<std::uint32_t> cycleTimes;
    cycleTimes.reserve(1 << 18);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(window);
    std::optional<Clock::time_point> previous;
    for (;;) {
        const Clock::time_point sent = Clock::now();
        // Checked only between cycles, so no echo is left unread in the pipe for the next
        // measure() to mistake for its own.
        if (sent >= deadline) {
            break;
        }
        // The first send has no predecessor: sends at 0, 9 and 20 us record 9 and 11 us.
        if (previous) {
            cycleTimes.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(sent - *previous).count()));
        }
        previous = sent;
        // Only the Lock is read back. The peer does not answer the Unlock, so waiting for a reply
        // to it would block.
        if (!connection.write(lock.bytes()) || connection.read(echo.bytes()) != kRequestSize ||
            !connection.write(unlock.bytes())) {
            throw std::runtime_error("the floor peer broke the connection");
        }
    }
    return cycleTimes;
}

int runFloorPeer(const std::u16string& pipeName) {
    platform::ignoreBrokenPipeSignal();
    platform::PipeListener listener = platform::PipeListener::create(pipePath(pipeName));
    platform::PipeConnection connection = listener.accept();
    Request record;
    // A read of zero bytes ends the loop, so the peer process finishes when its client
    // disconnects.
    while (connection.read(record.bytes())) {
        if (record.command == protocol::Lock) {
            connection.write(record.bytes());
        }
    }
    return 0;
}

}  // namespace latch::bench
