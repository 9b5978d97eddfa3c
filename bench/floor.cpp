#include "bench/floor.h"

#include <optional>
#include <stdexcept>

#include "common/platform.h"
#include "common/request.h"
#include "common/text.h"
#include "tests/support/child_process.h"

namespace latch::bench {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<platform::PipeConnection> connectWithin(const std::u16string& path,
                                                      std::chrono::milliseconds timeout) {
    std::optional<platform::PipeConnection> connection;
    test::pollUntil(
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

FloorRun measureFloor(const std::string& peerProgram, std::chrono::duration<double> window) {
    const std::string pipeName = test::uniquePipeName("latchbench-floor");
    test::ChildProcess peer =
        test::ChildProcess::start({{peerProgram, kFloorPeerSwitch, pipeName}, "", "", false});
    auto connection = connectWithin(pipePath(fromUtf8(pipeName)), std::chrono::seconds(20));
    if (!connection) {
        throw std::runtime_error("the floor peer did not start serving " + pipeName);
    }

    Request lock;
    lock.threadId = platform::currentThreadId();
    lock.command = Lock;
    lock.setName(u"floor");
    Request unlock = lock;
    unlock.command = Unlock;
    Request echo;

    FloorRun run;
    run.cycleTimes.reserve(1 << 18);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(window);
    std::optional<Clock::time_point> previous;
    for (;;) {
        const Clock::time_point sent = Clock::now();
        if (sent >= deadline) {
            break;
        }
        if (previous) {
            run.cycleTimes.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(sent - *previous).count()));
            ++run.cycles;
        }
        previous = sent;
        if (!connection->write(lock.bytes()) || connection->read(echo.bytes()) != kRequestSize ||
            !connection->write(unlock.bytes())) {
            throw std::runtime_error("the floor peer broke the connection");
        }
    }
    *connection = platform::PipeConnection();
    peer.wait(std::chrono::seconds(5));
    return run;
}

int runFloorPeer(const std::u16string& pipeName) {
    platform::ignoreBrokenPipeSignal();
    platform::PipeListener listener = platform::PipeListener::create(pipePath(pipeName));
    platform::PipeConnection connection = listener.accept();
    Request record;
    while (connection.read(record.bytes())) {
        if (record.command == Lock) {
            connection.write(record.bytes());
        }
    }
    return 0;
}

}  // namespace latch::bench
