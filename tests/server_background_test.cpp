// latchyard --background: it returns only once the name is served, with the server's pid, or
// with status 1 and the reason; the server it leaves serves on alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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

// A background server with screens would keep the caller's stdout, so that
// `pid=$(latchyard --background --listing=screen NAME)` never returned: refused, with the way
// to have both.
TEST(ServerBackgroundTest, ListingScreenIsRefusedWithTheCommandThatShowsIt) {
    const std::string pipe = uniquePipeName("bg-screen");
    const std::vector<std::vector<std::string>> cases{
        {"--listing=screen", pipe},
        {"--listing", "screen", pipe},
        {"--listing=none", "--listing=screen", pipe},
        {"--log", "--listing=screen", "--", pipe},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[0]);
        const BackgroundStart started = startInBackground(args);
        BackgroundServer leftOver(pipe, pidOf(started));  // one that served all the same
        ASSERT_TRUE(started.status.has_value());
        EXPECT_EQ(*started.status & 0xFF, 0xFF) << *started.status;
        EXPECT_EQ(started.out, "");
        EXPECT_EQ(started.err.rfind("latchyard: --background ", 0), 0u) << started.err;
        EXPECT_NE(started.err.find("run latchyard PIPE_NAME & instead\n"), std::string::npos)
            << started.err;
        EXPECT_EQ(std::count(started.err.begin(), started.err.end(), '\n'), 1) << started.err;
        EXPECT_FALSE(served(pipe));
    }
    // The last --listing counts: none after screen serves.
    const BackgroundStart started = startInBackground({"--listing=screen", "--listing=none", pipe});
    ASSERT_EQ(started.status, 0) << started.err;
    BackgroundServer server(pipe, pidOf(started));
    EXPECT_TRUE(served(pipe));
}

// --log in the background writes to the standard error the caller gave it.
TEST(ServerBackgroundTest, LogGoesToTheStandardErrorItWasGiven) {
    const std::string pipe = uniquePipeName("bg-log");
    const BackgroundStart started = startInBackground({"--log", pipe});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.err, "");
    BackgroundServer server(pipe, pidOf(started));
    TestClient client(pipe);
    ASSERT_TRUE(client.send(protocol::Open, u"door"));
    const std::string line = "thread " + std::to_string(client.threadId()) + " lock \"door\": open\n";
    EXPECT_TRUE(pollUntil([&] {
        return readFile(started.errPath).find(line) != std::string::npos;
    })) << readFile(started.errPath);
    EXPECT_EQ(readFile(started.outPath), started.out);  // nothing after the pid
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
