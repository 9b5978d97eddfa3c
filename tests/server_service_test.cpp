// latchyard's service side on Linux: --background returns only once the name is served, with
// the server's pid, or with status 1 and the reason, and the server it leaves keeps none of
// its caller's descriptors; a service manager's notify socket hears READY=1 once the name is
// served.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

// A service manager's notify socket, as systemd names it in NOTIFY_SOCKET: a datagram socket
// at a path, or in the abstract namespace when the name begins with '@'.
class NotifySocket {
  public:
    explicit NotifySocket(bool abstract)
        : name_(abstract ? "@latch-test-notify-" + uniqueSuffix() : tempPath("notify")),
          socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.data(), name_.size());
        if (abstract) {
            address.sun_path[0] = '\0';
        }
        bound_ =
            ::bind(static_cast<int>(socket_.get()), reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) == 0;
    }
    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }

    // The next message, empty when none comes within the deadline.
    std::string receive(std::chrono::milliseconds timeout = 20s) {
        pollfd ready{static_cast<int>(socket_.get()), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
            return {};
        }
        char buffer[4096];
        const ssize_t got = ::recv(static_cast<int>(socket_.get()), buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

  private:
    std::string name_;
    platform::Handle socket_;
    bool bound_ = false;
};

// The server's environment is the test's: NOTIFY_SOCKET is set for the time of one start.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() { ::unsetenv(name_); }

  private:
    const char* name_;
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
    const Started first = startInBackground({pipe});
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
