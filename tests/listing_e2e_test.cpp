// The listing end to end: a real latchyard whose standard output is a pipe that nobody reads
// for a while. Requests go on being carried out while the pipe is full, and once it is read
// again the last screen shows the state after the last request.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/request.h"
#include "common/text.h"
#include "tests/support/held_pipe.h"
#include "tests/support/child_process.h"
#include "tests/support/server_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

constexpr int kClients = 48;
constexpr int kCycles = 200;

// A name of 255 units, so that one screen of all the clients' names (13 KiB) is more than
// three times what the pipe holds.
std::u16string longName(int client) {
    std::u16string name = u"n" + decimal(static_cast<std::uint64_t>(client)) + u"-";
    name.resize(255, u'x');
    return name;
}

bool cycle(TestClient& client, const std::u16string& name) {
    if (!client.send(protocol::Lock, name)) {
        return false;
    }
    auto echo = client.receive();
    return readyWithin(echo, 20s) && echo.get().has_value() && client.send(protocol::Unlock, name);
}

std::size_t feeds(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\f'));
}

TEST(ListingE2E, RequestsFlowWhileStdoutIsHeldAndTheLastScreenIsCurrent) {
    std::optional<HeldPipe> pipe = HeldPipe::create();
    if (!pipe) {
        GTEST_SKIP() << "no pipe to hold the server's output on this OS";
    }
    ServerProcess server("held", pipe->path());

    std::vector<std::unique_ptr<TestClient>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<TestClient>(server.pipeName()));
        ASSERT_TRUE(clients.back()->send(protocol::Open, longName(c)));
        // The echo shows that the Open has been carried out too.
        ASSERT_TRUE(cycle(*clients.back(), longName(c)));
    }
    // Nobody reads: the screens fill the pipe and the server's writer waits in its write.
    const std::uint32_t pid = server.process().pid();
    ASSERT_TRUE(pollUntil([&] { return pipe->writerWaits(pid); }))
        << "the server never waited for its output's reader";
    // One read of what the pipe holds (a page), and one more request, so that one more screen
    // is owed: that screen is larger than a page, so the writer waits again within it.
    std::string drained = pipe->readAvailable();
    ASSERT_TRUE(cycle(*clients.front(), longName(0)));
    ASSERT_TRUE(pollUntil([&] { return pipe->writerWaits(pid); }))
        << "the server's output did not fill again";
    const std::size_t screensBefore = feeds(drained);

    // A burst of requests from every client at once, all carried out while the pipe stays
    // full.
    std::vector<std::future<bool>> bursts;
    for (int c = 0; c < kClients; ++c) {
        bursts.push_back(std::async(std::launch::async, [&, c] {
            for (int i = 0; i < kCycles; ++i) {
                if (!cycle(*clients[static_cast<std::size_t>(c)], longName(c))) {
                    return false;
                }
            }
            return true;
        }));
    }
    for (auto& burst : bursts) {
        ASSERT_TRUE(readyWithin(burst, 60s)) << "requests stalled behind the held output";
        EXPECT_TRUE(burst.get());
    }
    // The last request: the first client's lock stays held.
    ASSERT_TRUE(clients.front()->send(protocol::Lock, longName(0)));
    auto echo = clients.front()->receive();
    ASSERT_TRUE(readyWithin(echo, 20s));
    EXPECT_TRUE(pipe->writerWaits(pid)) << "the server's output still waits for its reader";

    std::map<std::u16string, std::string> lines;  // in the listing's order
    for (int c = 0; c < kClients; ++c) {
        const std::string id = std::to_string(clients[static_cast<std::size_t>(c)]->threadId());
        lines[longName(c)] = toUtf8(longName(c)) + " -  " + (c == 0 ? "[" + id + "]" : id) + "\n";
    }
    std::string expected;
    for (const auto& [name, line] : lines) {
        expected += line;
    }
    expected += "\n";

    // Drained: the rest of the screen the writer was in, perhaps the one owed before the burst
    // and one owed by the request above, and one screen for the whole burst.
    const auto current = [&] {
        drained += pipe->readAvailable();
        const auto feed = drained.rfind('\f');
        return feed != std::string::npos && drained.substr(feed + 1) == expected;
    };
    ASSERT_TRUE(pollUntil(current)) << drained.substr(drained.rfind('\f') + 1);
    EXPECT_LE(feeds(drained) - screensBefore, 3u)
        << "the burst's requests made screens of their own";
    EXPECT_TRUE(server.process().running());
}

}  // namespace
}  // namespace latch::test
