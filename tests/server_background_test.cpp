// latchyard --background on Linux: it returns only once the name is served, with the server's
// pid, or with status 1 and the reason; the server it leaves keeps none of its caller's
// descriptors.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"
#include "common/request.h"
#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

struct Started {
    std::optional<int> status;
    std::string out;
    std::string err;
    std::string outPath;
};

Started startInBackground(std::vector<std::string> args) {
    args.insert(args.begin(), {programPath("latchyard"), "--background"});
    Started started;
    started.outPath = tempPath("bg-out");
    const std::string err = tempPath("bg-err");
    auto caller = ChildProcess::start({args, started.outPath, err, false});
    started.status = caller.wait();
    started.out = readFile(started.outPath);
    started.err = readFile(err);
    return started;
}

bool served(const std::string& pipeName) {
    try {
        platform::PipeConnection::connect(pipePath(fromUtf8(pipeName)));
        return true;
    } catch (const platform::SystemError&) {
        return false;
    }
}

// The background server of one test, killed at its end; it is no child of the test's, so its
// end shows as its pipe name falling free.
class BackgroundServer {
  public:
    BackgroundServer(const std::string& pipeName, pid_t pid) : pipeName_(pipeName), pid_(pid) {}
    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;
    ~BackgroundServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            EXPECT_TRUE(pollUntil([&] { return !served(pipeName_); })) << pipeName_;
        }
    }

  private:
    std::string pipeName_;
    pid_t pid_;
};

// The pid on stdout, one line.
pid_t pidOf(const Started& started) {
    if (started.out.empty() || started.out.back() != '\n') {
        return 0;
    }
    return static_cast<pid_t>(std::stol(started.out));
}

// What a process's descriptors are open on.
std::vector<std::string> descriptorTargets(pid_t pid) {
    std::vector<std::string> targets;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
    }
    return targets;
}

// The name is served the moment the caller returns: no poll, every time.
TEST(ServerBackgroundTest, FiftyStartsReturnOnlyOnceTheNameIsServed) {
    for (int i = 0; i < 50; ++i) {
        const std::string pipe = uniquePipeName("bg");
        const Started started = startInBackground({pipe});
        ASSERT_EQ(started.status, 0) << "start " << i << ": " << started.err;
        EXPECT_EQ(started.err, "");
        const pid_t pid = pidOf(started);
        ASSERT_GT(pid, 0) << started.out;
        BackgroundServer server(pipe, pid);
        ASSERT_TRUE(served(pipe)) << "start " << i;
    }
}

TEST(ServerBackgroundTest, KeepsNoneOfTheCallersDescriptorsAndServesLocks) {
    const std::string pipe = uniquePipeName("bg-fds");
    const Started started = startInBackground({"--listing=none", "--", pipe});
    ASSERT_EQ(started.status, 0) << started.err;
    const pid_t pid = pidOf(started);
    BackgroundServer server(pipe, pid);
    // Before any client: the null device three times and the listening socket.
    std::vector<std::string> targets = descriptorTargets(pid);
    std::sort(targets.begin(), targets.end());
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(targets[0], "/dev/null");
    EXPECT_EQ(targets[2], "/dev/null");
    EXPECT_EQ(targets[3].rfind("socket:", 0), 0u) << targets[3];

    TestClient client(pipe);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(Open, u"door"));
    ASSERT_TRUE(client.send(Lock, u"door"));
    auto granted = client.receive();
    ASSERT_TRUE(readyWithin(granted, 20s));
    EXPECT_TRUE(granted.get().has_value());
}

TEST(ServerBackgroundTest, ListingScreenKeepsTheCallersStdoutForItsScreens) {
    const std::string pipe = uniquePipeName("bg-screen");
    const Started started = startInBackground({"--listing=screen", pipe});
    ASSERT_EQ(started.status, 0) << started.err;
    BackgroundServer server(pipe, pidOf(started));
    TestClient client(pipe);
    ASSERT_TRUE(client.send(Open, u"door"));
    EXPECT_TRUE(pollUntil([&] {
        const std::string out = readFile(started.outPath);
        return out.substr(out.rfind('\f') + 1) ==
               "door -  " + std::to_string(client.threadId()) + "\n\n";
    })) << readFile(started.outPath);
}

TEST(ServerBackgroundTest, ANameAlreadyServedGivesStatusOneAndTheReason) {
    const std::string pipe = uniquePipeName("bg-taken");
    const Started first = startInBackground({pipe});
    ASSERT_EQ(first.status, 0) << first.err;
    BackgroundServer server(pipe, pidOf(first));

    const Started second = startInBackground({pipe});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "latchyard: cannot serve \\\\.\\pipe\\" + pipe +
                              ": another process already serves this name\n");
    EXPECT_TRUE(served(pipe));
}

}  // namespace
}  // namespace latch::test
