// latchyard as a service runs it: stopped by SIGTERM, it ends every client's connection and
// exits 0; with --log, one line per event on standard error.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/request.h"
#include "common/text.h"
#include "tests/support/stop_request.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/one_cpu.h"
#include "tests/support/server_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

std::string id(const TestClient& client) {
    return std::to_string(client.threadId());
}

// Waits for the next message or the end of the connection: nullopt at the end.
std::optional<std::vector<std::byte>> next(TestClient& client) {
    auto message = client.receive();
    if (!readyWithin(message, 20s)) {
        ADD_FAILURE() << "no message and no end of the connection within the deadline";
        return std::vector<std::byte>{};
    }
    return message.get();
}

// The line that ends the last screen of a server that was stopped.
const std::string kStoppedLine = "latchyard stopped\n";

TEST(ServerStop, SigtermEndsEveryClientsConnectionAndExitsZero) {
    ServerProcess server("stop");
    TestClient holder(server.pipeName());
    TestClient waiter(server.pipeName());
    TestClient idle(server.pipeName());
    ASSERT_TRUE(holder.send(protocol::Open, u"x"));
    ASSERT_TRUE(holder.send(protocol::Lock));
    ASSERT_TRUE(next(holder).has_value());
    ASSERT_TRUE(waiter.send(protocol::Open, u"x"));
    ASSERT_TRUE(waiter.send(protocol::Lock));
    ASSERT_TRUE(idle.send(protocol::Open, u"y"));
    ASSERT_TRUE(server.waitForListing("x -  " + id(waiter) + " [" + id(holder) + "]\ny -  " +
                                      id(idle) + "\n\n"))
        << server.listing();

    if (!sendStopRequest(server.process().pid())) {
        GTEST_SKIP() << "this OS has no stop request a test can send to a console program";
    }
    // Every client sees its connection end; the waiter is never granted by a server that goes.
    EXPECT_EQ(next(holder), std::nullopt);
    EXPECT_EQ(next(waiter), std::nullopt);
    EXPECT_EQ(next(idle), std::nullopt);
    EXPECT_EQ(server.process().wait(), 0);
    // The last screen shows what is left, nothing, and then that the server stopped.
    EXPECT_EQ(server.listing(), "\n" + kStoppedLine);
    EXPECT_EQ(server.errors(), "");
    // And the name is free again.
    ServerProcess again("stop-again");
    TestClient after(server.pipeName());
    EXPECT_FALSE(after.connected());
}

// The stop line follows the listing's last line end (its empty line), where no lock's line
// can be: a lock named like it shows as a lock line, before the empty line, and only the last
// screen has the stop line.
TEST(ServerStop, TheLastScreenEndsWithALineSayingTheServerStopped) {
    ServerProcess server("stop-line");
    TestClient forger(server.pipeName());
    ASSERT_TRUE(forger.send(protocol::Open, u"latchyard stopped"));
    ASSERT_TRUE(server.waitForListing("latchyard stopped -  " + id(forger) + "\n\n"))
        << server.listing();
    if (!sendStopRequest(server.process().pid())) {
        GTEST_SKIP() << "this OS has no stop request a test can send to a console program";
    }
    EXPECT_EQ(next(forger), std::nullopt);
    EXPECT_EQ(server.process().wait(), 0);
    const std::string out = server.output();
    const std::string last = server.listing();
    EXPECT_EQ(last, "\n" + kStoppedLine);
    // Every earlier screen ends with the listing's empty line.
    const std::string before = out.substr(0, out.rfind('\f'));
    EXPECT_EQ(before.find(kStoppedLine), std::string::npos) << out;
    EXPECT_EQ(before.back(), '\n');
}

TEST(ServerLog, OneLinePerEvent) {
    const std::string pipe = uniquePipeName("log");
    const std::string err = tempPath("log-err");
    auto server = ChildProcess::start(
        {{programPath("latchyard"), "--log", "--listing=none", pipe}, "", err, false});
    std::vector<std::unique_ptr<TestClient>> clients;
    const auto client = [&] {
        clients.push_back(std::make_unique<TestClient>(pipe));
        return clients.back().get();
    };
    TestClient* a = nullptr;
    ASSERT_TRUE(pollUntil([&] {
        clients.clear();
        a = client();
        return a->connected();
    }));

    // Each step waits for its line, so the lines come in the order of the steps.
    std::vector<std::string> expected;
    const auto logged = [&](const TestClient& who, const std::string& lock,
                            const std::string& event) {
        expected.push_back("thread " + id(who) + " lock \"" + lock + "\": " + event);
        return pollUntil([&] {
            const std::string text = readFile(err);
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >=
                   expected.size();
        });
    };
    ASSERT_TRUE(a->send(protocol::Open, u"x"));
    ASSERT_TRUE(logged(*a, "x", "open"));
    ASSERT_TRUE(a->send(protocol::Lock));
    ASSERT_TRUE(logged(*a, "x", "granted after 0 ms, token {a}"));
    TestClient* b = client();
    ASSERT_TRUE(b->send(protocol::Open, u"x"));
    ASSERT_TRUE(logged(*b, "x", "open"));
    ASSERT_TRUE(b->send(protocol::Lock));
    TestClient* c = client();
    ASSERT_TRUE(c->send(protocol::Open, u"x"));
    ASSERT_TRUE(logged(*c, "x", "open"));
    ASSERT_TRUE(c->send(protocol::Lock));
    c->disconnect();
    ASSERT_TRUE(logged(*c, "x", "waiter gone"));
    ASSERT_TRUE(a->send(protocol::Unlock));
    ASSERT_TRUE(logged(*a, "x", "unlock"));
    ASSERT_TRUE(logged(*b, "x", "granted after {ms} ms, token {b}"));
    ASSERT_TRUE(a->send(protocol::Close));
    ASSERT_TRUE(logged(*a, "x", "close"));
    b->disconnect();
    ASSERT_TRUE(logged(*b, "x", "holder gone"));
    TestClient* d = client();
    ASSERT_TRUE(d->send(protocol::Open, u"esc\x1b]0;t\a"));  // a name that would retitle a terminal
    ASSERT_TRUE(logged(*d, "esc\\x1b]0;t\\x07", "open"));
    d->disconnect();
    ASSERT_TRUE(logged(*d, "esc\\x1b]0;t\\x07", "gone"));

    std::istringstream lines(readFile(err));
    const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    const std::string path = "\\\\.\\pipe\\" + pipe + " ";
    std::string line;
    LogLines logLines;
    for (const std::string& want : expected) {
        ASSERT_TRUE(std::getline(lines, line));
        SCOPED_TRACE(line);
        std::smatch stamp;
        ASSERT_TRUE(std::regex_search(line, stamp, time));
        const std::string rest = line.substr(static_cast<std::size_t>(stamp.length()));
        EXPECT_TRUE(logLines.matches(rest, path + want));
    }
    EXPECT_FALSE(std::getline(lines, line)) << "a line more: " << line;
}

// A client that unlocks and closes and then ends at once: its Unlock and Close were sent before
// its thread ended, so they are carried out and logged as such, even when the server sees the
// end first. That is most likely when the server and its clients take turns on one CPU.
TEST(ServerLog, CleanEndsAreLoggedAsCloseOnOneCpu) {
    const OneCpu oneCpu;
    if (!oneCpu.pinned()) {
        GTEST_SKIP() << "the OS does not let this test run its processes on one CPU";
    }
    const std::string pipe = uniquePipeName("log-clean");
    const std::string err = tempPath("log-clean-err");
    auto server = ChildProcess::start(
        {{programPath("latchyard"), "--log", "--listing=none", pipe}, "", err, false});
    ASSERT_TRUE(pollUntil([&] { return TestClient(pipe).connected(); }));

    constexpr int kRuns = 20;
    const auto count = [](const std::string& text, const std::string& ending) {
        int found = 0;
        for (std::size_t at = text.find(ending); at != std::string::npos;
             at = text.find(ending, at + 1)) {
            ++found;
        }
        return found;
    };
    for (int run = 0; run < kRuns; ++run) {
        auto hand = ChildProcess::start(
            {{programPath("latchhand"), "--connect-timeout", "20", pipe}, "", "", true});
        ASSERT_TRUE(hand.writeStdin("h\nopen\nlock\nunlock\nclose\n"));
        hand.closeStdin();
        ASSERT_EQ(hand.wait(), 0);
        // Each run's end is logged before the next begins, so the runs cannot mix.
        ASSERT_TRUE(pollUntil([&] {
            const std::string text = readFile(err);
            return count(text, "\": close\n") + count(text, "\": holder gone\n") +
                       count(text, "\": waiter gone\n") + count(text, "\": gone\n") >=
                   run + 1;
        })) << readFile(err);
    }
    const std::string text = readFile(err);
    EXPECT_EQ(count(text, "\": close\n"), kRuns) << text;
    EXPECT_EQ(count(text, "\": unlock\n"), kRuns) << text;
    EXPECT_EQ(count(text, "\": holder gone\n"), 0) << text;
    EXPECT_EQ(count(text, "\": gone\n"), 0) << text;
    server.kill();
}

}  // namespace
}  // namespace latch::test
