// latchyard --background: it returns only once the name is served, with the server's pid, or
// with status 1 and the reason; the server it leaves serves on alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/request.h"
#include "tests/support/background_start.h"
#include "tests/support/child_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

// The name is served the moment the caller returns: no poll, every time.
TEST(ServerBackgroundTest, FiftyStartsReturnOnlyOnceTheNameIsServed) {
    for (int i = 0; i < 50; ++i) {
        const std::string pipe = uniquePipeName("bg");
        const BackgroundStart started = startInBackground({pipe});
        ASSERT_EQ(started.status, 0) << "start " << i << ": " << started.err;
        EXPECT_EQ(started.err, "");
        const std::uint32_t pid = pidOf(started);
        ASSERT_NE(pid, 0u) << started.out;
        BackgroundServer server(pipe, pid);
        ASSERT_TRUE(served(pipe)) << "start " << i;
    }
}

TEST(ServerBackgroundTest, ListingScreenKeepsTheCallersStdoutForItsScreens) {
    const std::string pipe = uniquePipeName("bg-screen");
    const BackgroundStart started = startInBackground({"--listing=screen", pipe});
    ASSERT_EQ(started.status, 0) << started.err;
    BackgroundServer server(pipe, pidOf(started));
    TestClient client(pipe);
    ASSERT_TRUE(client.send(protocol::Open, u"door"));
    EXPECT_TRUE(pollUntil([&] {
        const std::string out = readFile(started.outPath);
        return out.substr(out.rfind('\f') + 1) ==
               "door -  " + std::to_string(client.threadId()) + "\n\n";
    })) << readFile(started.outPath);
}

TEST(ServerBackgroundTest, ANameAlreadyServedGivesStatusOneAndTheReason) {
    if (runningUnderWine()) {
        GTEST_SKIP() << "wine lets a second server create a pipe's first instance";
    }
    const std::string pipe = uniquePipeName("bg-taken");
    const BackgroundStart first = startInBackground({pipe});
    ASSERT_EQ(first.status, 0) << first.err;
    BackgroundServer server(pipe, pidOf(first));

    const BackgroundStart second = startInBackground({pipe});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "latchyard: cannot serve \\\\.\\pipe\\" + pipe +
                              ": another process already serves this name\n");
    EXPECT_TRUE(served(pipe));
}

TEST(ServerBackgroundTest, TheServerLeftRunningGrantsLocks) {
    const std::string pipe = uniquePipeName("bg-lock");
    const BackgroundStart started = startInBackground({"--listing=none", "--", pipe});
    ASSERT_EQ(started.status, 0) << started.err;
    BackgroundServer server(pipe, pidOf(started));
    TestClient client(pipe);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(protocol::Open, u"door"));
    ASSERT_TRUE(client.send(protocol::Lock, u"door"));
    auto granted = client.receive();
    ASSERT_TRUE(readyWithin(granted, 20s));
    EXPECT_TRUE(granted.get().has_value());
}

}  // namespace
}  // namespace latch::test
