// latchyard's service side on Linux: the server --background leaves keeps none of its
// caller's descriptors, and a service manager's notify socket hears READY=1 once the name is
// served.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launch/child_process.h"
#include "platform/system.h"
#include "tests/support/background_start.h"
#include "tests/support/child_process.h"

namespace latch::test {
namespace {

// What a process's descriptors are open on.
std::vector<std::string> descriptorTargets(std::uint32_t pid) {
    std::vector<std::string> targets;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
    }
    return targets;
}

TEST(ServerBackgroundTest, KeepsNoneOfTheCallersDescriptors) {
    const std::string pipe = uniquePipeName("bg-fds");
    const BackgroundStart started = startInBackground({"--listing=none", "--", pipe});
    ASSERT_EQ(started.status, 0) << started.err;
    const std::uint32_t pid = pidOf(started);
    BackgroundServer server(pipe, pid);
    // Before any client: the null device three times, the listening socket and the event that
    // stops it.
    std::vector<std::string> targets = descriptorTargets(pid);
    std::sort(targets.begin(), targets.end());
    ASSERT_EQ(targets.size(), 5u);
    EXPECT_EQ(targets[0], "/dev/null");
    EXPECT_EQ(targets[2], "/dev/null");
    EXPECT_EQ(targets[3], "anon_inode:[eventfd]");
    EXPECT_EQ(targets[4].rfind("socket:", 0), 0u) << targets[4];
}

// With --log the background server keeps the caller's standard error for its log, and
// nothing else of the caller's.
TEST(ServerBackgroundTest, WithLogKeepsTheCallersStandardErrorOnly) {
    const std::string pipe = uniquePipeName("bg-log-fds");
    const BackgroundStart started = startInBackground({"--log", pipe});
    ASSERT_EQ(started.status, 0) << started.err;
    const std::uint32_t pid = pidOf(started);
    BackgroundServer server(pipe, pid);
    const std::string procFd = "/proc/" + std::to_string(pid) + "/fd/";
    EXPECT_EQ(std::filesystem::read_symlink(procFd + "0").string(), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(procFd + "1").string(), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(procFd + "2"),
              std::filesystem::canonical(started.errPath));
}

// `pid=$(latchyard --background --log NAME 2>&1)` would wait for the log's end, which comes
// with the server's: refused, before anything is served. head ends the pipe's reading after
// two lines, so the shell returns even when the server keeps the pipe.
TEST(ServerBackgroundTest, LogOnTheCallersOutputPipeIsRefused) {
    const std::string pipe = uniquePipeName("bg-log-pipe");
    const std::string out = tempPath("bg-log-pipe-out");
    auto shell = ChildProcess::start(
        {{"/bin/sh", "-c", R"({ "$0" --background --log "$1" 2>&1; echo "status $?"; } | head -n 2)",
          programPath("latchyard"), pipe},
         out, "", false});
    ASSERT_EQ(shell.wait(), 0);
    const std::string text = readFile(out);
    // A server that served all the same is ended with the test.
    BackgroundStart started;
    started.out = text.substr(0, text.find('\n') + 1);
    BackgroundServer leftOver(pipe, pidOf(started));
    EXPECT_EQ(text.rfind("latchyard: --background --log keeps standard error for the log", 0), 0u)
        << text;
    EXPECT_NE(text.find(" run latchyard --log PIPE_NAME & instead\nstatus 255\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_FALSE(served(pipe));
}

// A service manager's notify socket, as systemd names it in NOTIFY_SOCKET: a datagram socket
// at a path, or in the abstract namespace when the name begins with '@'.
class NotifySocket {
  public:
    explicit NotifySocket(bool abstract)
        : socketName(abstract ? "@latch-test-notify-" + uniqueSuffix() : tempPath("notify")),
          socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketName.data(), socketName.size());
        if (abstract) {
            address.sun_path[0] = '\0';
        }
        isBound =
            ::bind(static_cast<int>(socket.get()), reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size())) == 0;
    }
    bool bound() const { return isBound; }
    const std::string& name() const { return socketName; }

    // The next message, empty when none comes within the deadline.
    std::string receive(std::chrono::milliseconds timeout = 20s) {
        pollfd ready{static_cast<int>(socket.get()), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
            return {};
        }
        char buffer[4096];
        const ssize_t got = ::recv(static_cast<int>(socket.get()), buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

  private:
    std::string socketName;
    platform::Handle socket;
    bool isBound = false;
};

// The server's environment is the test's: NOTIFY_SOCKET is set for the time of one start.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value) : socketName(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() { ::unsetenv(socketName); }

  private:
    const char* socketName;
};

TEST(ServerNotifyTest, TheNotifySocketHearsReadyOnceTheNameIsServed) {
    for (const bool abstract : {false, true}) {
        NotifySocket notify(abstract);
        ASSERT_TRUE(notify.bound()) << notify.name();
        const std::string pipe = uniquePipeName("notify");
        ChildProcess server;
        {
            const ScopedEnvironment environment("NOTIFY_SOCKET", notify.name());
            server = ChildProcess::start(
                {{programPath("latchyard"), "--listing=none", pipe}, "", "", false});
        }
        const std::string message = notify.receive();
        EXPECT_TRUE(served(pipe)) << "READY=1 came before the name was served";
        EXPECT_EQ(message.rfind("READY=1\n", 0), 0u) << message;
        EXPECT_NE(message.find("\nMAINPID=" + std::to_string(server.pid()) + "\n"),
                  std::string::npos)
            << message;
    }
}

// A server that cannot serve its name tells the manager nothing: it fails, and the manager
// sees it end.
TEST(ServerNotifyTest, AServerThatCannotServeSendsNoReady) {
    const std::string pipe = uniquePipeName("notify-taken");
    const BackgroundStart first = startInBackground({pipe});
    ASSERT_EQ(first.status, 0) << first.err;
    BackgroundServer holder(pipe, pidOf(first));

    NotifySocket notify(true);
    ASSERT_TRUE(notify.bound());
    std::optional<int> status;
    {
        const ScopedEnvironment environment("NOTIFY_SOCKET", notify.name());
        auto second = ChildProcess::start({{programPath("latchyard"), pipe}, "", "", false});
        status = second.wait();
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(notify.receive(0ms), "");
}

}  // namespace
}  // namespace latch::test
