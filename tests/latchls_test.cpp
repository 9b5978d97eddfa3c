// latchls end to end: the real program against a real latchyard with a known registry, as text
// and as JSON, once and watching, with each holder's fencing token; its exit statuses, also
// against a server that predates the protocol it needs, and the output of older servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "protocol/protocol.h"
#include "protocol/protocol_client.h"
#include "protocol/request.h"
#include "tests/support/child_process.h"
#include "tests/support/old_server.h"
#include "tests/support/server_process.h"
#include "tests/support/stop_request.h"
#include "tests/support/test_client.h"
#include "tests/support/version2_server.h"

namespace latch::test {
namespace {

struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
};

Outcome latchls(std::vector<std::string> args) {
    const std::string out = tempPath("ls_out");
    const std::string err = tempPath("ls_err");
    args.insert(args.begin(), programPath("latchls"));
    ChildProcess process = ChildProcess::start({args, out, err, false});
    Outcome outcome{process.wait(), readFile(out), readFile(err)};
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    std::filesystem::remove(err, ignored);
    return outcome;
}

std::string id(const TestClient& client) {
    return std::to_string(client.threadId());
}

// The token of `client`'s hold of `name`, in decimal, as the server's state gives it ("" when
// it holds nothing).
std::string token(const std::string& pipe, std::u16string_view name, const TestClient& client) {
    for (const protocol::LockState& lock : readStatus(fromUtf8(pipe))) {
        for (const protocol::HolderState& holder : lock.holders) {
            if (lock.name == name && holder.threadId == client.threadId()) {
                return std::to_string(holder.token);
            }
        }
    }
    return "";
}

bool granted(TestClient& client) {
    auto echo = client.receive();
    return readyWithin(echo, 20s) && echo.get().has_value();
}

// Three clients: A holds "alpha" twice and B waits for it; C has a name with an escape
// character in it open, free.
class LatchlsTest : public ::testing::Test {
  protected:
    ServerProcess server{"ls"};
    TestClient a{server.pipeName()};
    TestClient b{server.pipeName()};
    TestClient c{server.pipeName()};

    void SetUp() override {
        ASSERT_TRUE(a.send(protocol::Open, u"alpha"));
        ASSERT_TRUE(a.send(protocol::Lock));
        ASSERT_TRUE(granted(a));
        ASSERT_TRUE(a.send(protocol::Lock));
        ASSERT_TRUE(granted(a));
        ASSERT_TRUE(b.send(protocol::Open, u"alpha"));
        ASSERT_TRUE(b.send(protocol::Lock));
        ASSERT_TRUE(c.send(protocol::Open, u"beta\x1b[2J\u0142"));
        ASSERT_TRUE(pollUntil([&] { return latchls({server.pipeName()}).out == text(); }))
            << latchls({server.pipeName()}).out;
    }
    void TearDown() override { EXPECT_TRUE(server.healthy()) << server.errors(); }

    std::string aToken() const { return token(server.pipeName(), u"alpha", a); }
    std::string text() const {
        return "alpha -  " + id(b) + " [" + id(a) + "]  (held by " + id(a) + ", 2 holds, token " +
               aToken() + "; waiting " + id(b) + ")\n" + "beta\\x1b[2J\u0142 -  " + id(c) +
               "  (free)\n";
    }
    void watchFollowsAChange(bool json);

    std::string json() const {
        return "{\"protocol\":4,\"locks\":[{\"name\":\"alpha\",\"users\":[" + id(b) + "," + id(a) +
               "],\"owner\":" + id(a) + ",\"ownerIndex\":1,\"holder\":" + id(a) +
               ",\"holds\":2,\"waiters\":[" + id(b) +
               "],\"mode\":\"exclusive\",\"holders\":[{\"id\":" + id(a) +
               ",\"holds\":2,\"token\":\"" + aToken() +
               "\"}],\"waiterModes\":[\"exclusive\"]},"
               "{\"name\":\"beta\\u001b[2J\u0142\",\"users\":[" +
               id(c) +
               "],\"owner\":null,\"ownerIndex\":null,\"holder\":null,\"holds\":0,"
               "\"waiters\":[],\"mode\":\"free\",\"holders\":[],\"waiterModes\":[]}]}\n";
    }
};

TEST_F(LatchlsTest, TextShowsTheScreensLinesWithHolderCountAndWaiters) {
    const Outcome run = latchls({server.pipeName()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, text());
    EXPECT_EQ(run.err, "");
}

TEST_F(LatchlsTest, JsonIsOneDocumentWithTheDocumentedKeys) {
    const Outcome run = latchls({"--json", server.pipeName()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, json());
}

TEST_F(LatchlsTest, TheMarkGoneAtTheFirstUnlockStillShowsTheHolder) {
    ASSERT_TRUE(a.send(protocol::Unlock));
    // A count-down keeps the token, as a count-up does.
    const std::string expected = "alpha -  " + id(b) + " " + id(a) + "  (held by " + id(a) +
                                 ", 1 hold, token " + aToken() + "; waiting " + id(b) + ")\n";
    EXPECT_TRUE(pollUntil([&] { return latchls({server.pipeName()}).out.starts_with(expected); }))
        << latchls({server.pipeName()}).out;
}

// Runs latchls --watch (with --json or not): it shows the known registry, then the registry
// after B has gone.
void LatchlsTest::watchFollowsAChange(bool json) {
    const std::string out = tempPath("ls_watch");
    std::vector<std::string> args = {programPath("latchls"), "--watch", server.pipeName()};
    if (json) {
        args.insert(args.begin() + 1, "--json");
    }
    ChildProcess watch = ChildProcess::start({args, out, "", false});
    // Text: screens after form feeds, as the server's own; JSON: one document a line.
    const auto last = [&] {
        const std::string all = readFile(out);
        if (json) {
            const auto end = all.size() < 2 ? std::string::npos : all.rfind('\n', all.size() - 2);
            return end == std::string::npos ? all : all.substr(end + 1);
        }
        const auto feed = all.rfind('\f');
        return feed == std::string::npos ? std::string() : all.substr(feed + 1);
    };
    ASSERT_TRUE(pollUntil([&] { return last() == (json ? this->json() : text()); })) << last();
    b.disconnect();
    const std::string expected =
        json ? "{\"protocol\":4,\"locks\":[{\"name\":\"alpha\",\"users\":[" + id(a) +
                   "],\"owner\":" + id(a) + ",\"ownerIndex\":0,\"holder\":" + id(a) +
                   ",\"holds\":2,\"waiters\":[],\"mode\":\"exclusive\",\"holders\":[{\"id\":" +
                   id(a) + ",\"holds\":2,\"token\":\"" + aToken() + "\"}],\"waiterModes\":[]},{"
             : "alpha -  [" + id(a) + "]  (held by " + id(a) + ", 2 holds, token " + aToken() +
                   ")\nbeta";
    EXPECT_TRUE(pollUntil([&] { return last().starts_with(expected); })) << last();
    EXPECT_TRUE(watch.running());
    watch.kill();
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
}

TEST_F(LatchlsTest, WatchShowsEachChangeAsItComes) {
    watchFollowsAChange(false);
}

TEST_F(LatchlsTest, WatchWithJsonShowsEachChangeAsALine) {
    watchFollowsAChange(true);
}

// Hello with every feature of this build: the session may ask for shares from then on.
void sayHello(TestClient& client) {
    ASSERT_TRUE(client.send(protocol::helloRecord(client.threadId(), protocol::Hello,
                                                  {protocol::kVersion, protocol::kAllFeatures})));
    auto reply = client.receive();
    ASSERT_TRUE(readyWithin(reply, 20s));
    ASSERT_TRUE(reply.get().has_value());
}

// Two shares (S1 twice, S2 once), a writer W queued behind them and a reader R behind W; then
// the shares go, W holds, W goes, R holds. Each step's text marks the shared holders, names
// each waiter's mode, and drops a mark as soon as its hold is gone.
TEST(LatchlsSharedTest, SharedHoldersAndWaitersModesAsTextAndJson) {
    ServerProcess server{"ls-shared"};
    TestClient s1{server.pipeName()};
    TestClient s2{server.pipeName()};
    TestClient w{server.pipeName()};
    TestClient r{server.pipeName()};
    // Each opens once the one before is listed, so the users' order is known.
    for (TestClient* client : {&s1, &s2, &w, &r}) {
        sayHello(*client);
        ASSERT_TRUE(client->send(protocol::Open, u"gamma"));
        ASSERT_TRUE(pollUntil([&] {
            return latchls({server.pipeName()}).out.starts_with("gamma -  " + id(*client) + " ");
        })) << latchls({server.pipeName()}).out;
    }
    // A grant that does not come ends the server, so no client's read outlives the test.
    const auto grantedOrEnd = [&](TestClient& client) {
        if (granted(client)) {
            return true;
        }
        server.process().kill();
        return false;
    };
    ASSERT_TRUE(s1.send(protocol::SharedLock));
    ASSERT_TRUE(grantedOrEnd(s1));
    ASSERT_TRUE(s1.send(protocol::SharedLock));
    ASSERT_TRUE(grantedOrEnd(s1));
    ASSERT_TRUE(s2.send(protocol::SharedLock));
    ASSERT_TRUE(grantedOrEnd(s2));
    const auto shows = [&](const std::string& expected) {
        return pollUntil([&] { return latchls({server.pipeName()}).out == expected; });
    };
    // Shares held at once have tokens of their own, the later grant the higher.
    const std::string t1 = token(server.pipeName(), u"gamma", s1);
    const std::string t2 = token(server.pipeName(), u"gamma", s2);
    ASSERT_LT(std::stoull(t1), std::stoull(t2));
    const std::string tokens = "; tokens " + t1 + ", " + t2;
    // R asks only once W waits, or R's share would be granted beside the others.
    ASSERT_TRUE(w.send(protocol::Lock));
    const std::string users = "gamma -  " + id(r) + " " + id(w);
    ASSERT_TRUE(shows(users + " <" + id(s2) + "> <" + id(s1) + ">  (shared by " + id(s1) +
                      " with 2 holds, " + id(s2) + " with 1 hold" + tokens + "; waiting " + id(w) +
                      ")\n"))
        << latchls({server.pipeName()}).out;
    ASSERT_TRUE(r.send(protocol::SharedLock));
    const std::string both = users + " <" + id(s2) + "> <" + id(s1) + ">  (shared by " + id(s1) +
                             " with 2 holds, " + id(s2) + " with 1 hold" + tokens + "; waiting " +
                             id(w) + " exclusive, " + id(r) + " shared)\n";
    EXPECT_TRUE(shows(both)) << latchls({server.pipeName()}).out;
    const Outcome json = latchls({"--json", server.pipeName()});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "{\"protocol\":4,\"locks\":[{\"name\":\"gamma\",\"users\":[" + id(r) + "," +
                            id(w) + "," + id(s2) + "," + id(s1) +
                            "],\"owner\":null,\"ownerIndex\":null,\"holder\":" + id(s1) +
                            ",\"holds\":3,\"waiters\":[" + id(w) + "," + id(r) +
                            "],\"mode\":\"shared\",\"holders\":[{\"id\":" + id(s1) +
                            ",\"holds\":2,\"token\":\"" + t1 + "\"},{\"id\":" + id(s2) +
                            ",\"holds\":1,\"token\":\"" + t2 +
                            "\"}],\"waiterModes\":[\"exclusive\",\"shared\"]}]}\n");

    // S1's first unlock leaves it one hold and its mark; its second takes both.
    ASSERT_TRUE(s1.send(protocol::Unlock));
    EXPECT_TRUE(shows(users + " <" + id(s2) + "> <" + id(s1) + ">  (shared by " + id(s1) +
                      " with 1 hold, " + id(s2) + " with 1 hold" + tokens + "; waiting " + id(w) +
                      " exclusive, " + id(r) + " shared)\n"))
        << latchls({server.pipeName()}).out;
    ASSERT_TRUE(s1.send(protocol::Unlock));
    EXPECT_TRUE(shows(users + " <" + id(s2) + "> " + id(s1) + "  (shared by " + id(s2) +
                      " with 1 hold; tokens " + t2 + "; waiting " + id(w) + " exclusive, " + id(r) +
                      " shared)\n"))
        << latchls({server.pipeName()}).out;
    ASSERT_TRUE(s2.send(protocol::Unlock));
    ASSERT_TRUE(grantedOrEnd(w));
    const std::string tw = token(server.pipeName(), u"gamma", w);
    EXPECT_LT(std::stoull(t2), std::stoull(tw));
    EXPECT_TRUE(shows("gamma -  " + id(r) + " [" + id(w) + "] " + id(s2) + " " + id(s1) +
                      "  (held by " + id(w) + ", 1 hold, token " + tw + "; waiting " + id(r) +
                      " shared)\n"))
        << latchls({server.pipeName()}).out;
    ASSERT_TRUE(w.send(protocol::Unlock));
    ASSERT_TRUE(grantedOrEnd(r));
    const std::string tr = token(server.pipeName(), u"gamma", r);
    EXPECT_LT(std::stoull(tw), std::stoull(tr));
    EXPECT_TRUE(shows("gamma -  <" + id(r) + "> " + id(w) + " " + id(s2) + " " + id(s1) +
                      "  (shared by " + id(r) + " with 1 hold; tokens " + tr + ")\n"))
        << latchls({server.pipeName()}).out;
    EXPECT_TRUE(server.healthy()) << server.errors();
}

// Two writers wait behind a holder: the line names them as it always has, "waiting X1 X2".
// A reader queued behind them brings every waiter's mode into the line; once it goes, the
// line is the old one again, byte for byte.
TEST(LatchlsWaitersTest, ModesAreNamedOnlyWhileAShareIsWaitedFor) {
    ServerProcess server{"ls-waiters"};
    TestClient h{server.pipeName()};
    TestClient x1{server.pipeName()};
    TestClient x2{server.pipeName()};
    TestClient s{server.pipeName()};
    const auto shows = [&](const std::string& part) {
        return pollUntil(
            [&] { return latchls({server.pipeName()}).out.find(part) != std::string::npos; });
    };
    sayHello(s);
    for (TestClient* client : {&h, &x1, &x2, &s}) {
        ASSERT_TRUE(client->send(protocol::Open, u"delta"));
    }
    ASSERT_TRUE(h.send(protocol::Lock));
    ASSERT_TRUE(pollUntil([&] { return !token(server.pipeName(), u"delta", h).empty(); }));
    const std::string held =
        "(held by " + id(h) + ", 1 hold, token " + token(server.pipeName(), u"delta", h);
    ASSERT_TRUE(shows(held + ")\n")) << latchls({server.pipeName()}).out;
    // Each asks once the one before is queued, so the waiters' order is known.
    ASSERT_TRUE(x1.send(protocol::Lock));
    ASSERT_TRUE(shows("; waiting " + id(x1) + ")\n")) << latchls({server.pipeName()}).out;
    ASSERT_TRUE(x2.send(protocol::Lock));
    const std::string writers = held + "; waiting " + id(x1) + " " + id(x2) + ")\n";
    EXPECT_TRUE(shows(writers)) << latchls({server.pipeName()}).out;
    ASSERT_TRUE(s.send(protocol::SharedLock));
    EXPECT_TRUE(shows(held + "; waiting " + id(x1) + " exclusive, " + id(x2) + " exclusive, " +
                      id(s) + " shared)\n"))
        << latchls({server.pipeName()}).out;
    s.disconnect();
    EXPECT_TRUE(shows(writers)) << latchls({server.pipeName()}).out;
    EXPECT_TRUE(server.healthy()) << server.errors();
}

// A server of protocol version 2 sends the document without modes: latchls shows it as it
// shows a version-3 server's (a version-2 server holds every lock exclusively), and its JSON
// says "protocol":2, also when no lock tells the documents apart.
TEST(LatchlsVersion2Test, ADocumentWithoutModesShowsAsExclusiveAndSaysProtocol2) {
    protocol::LockState alpha;
    alpha.name = u"alpha";
    alpha.users = {4711, 4702};
    alpha.ownerIndex = 1;
    alpha.holderId = 4702;
    alpha.holdCount = 2;
    alpha.waiters = {4711};
    protocol::LockState beta;
    beta.name = u"beta";
    beta.users = {4720};
    const std::string text =
        "alpha -  4711 [4702]  (held by 4702, 2 holds; waiting 4711)\n"
        "beta -  4720  (free)\n";
    const std::string json =
        "{\"protocol\":2,\"locks\":[{\"name\":\"alpha\",\"users\":[4711,4702],\"owner\":4702,"
        "\"ownerIndex\":1,\"holder\":4702,\"holds\":2,\"waiters\":[4711],\"mode\":\"exclusive\","
        "\"holders\":[{\"id\":4702,\"holds\":2}],\"waiterModes\":[\"exclusive\"]},{\"name\":"
        "\"beta\",\"users\":[4720],\"owner\":null,\"ownerIndex\":null,\"holder\":null,\"holds\":0,"
        "\"waiters\":[],\"mode\":\"free\",\"holders\":[],\"waiterModes\":[]}]}\n";
    struct Case {
        bool empty;
        std::vector<std::string> options;
        std::string out;
    };
    const Case cases[] = {
        {false, {}, text},
        {false, {"--json"}, json},
        {false, {"--watch"}, "\f" + text},
        {false, {"--watch", "--json"}, json},
        {true, {}, "no lock is open\n"},
        {true, {"--json"}, "{\"protocol\":2,\"locks\":[]}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.empty ? "no lock " : "two locks ") + std::to_string(c.options.size()) +
                     " options " + (c.options.empty() ? "" : c.options.front()));
        Version2Server old(c.empty ? std::vector<protocol::LockState>{}
                                   : std::vector<protocol::LockState>{alpha, beta});
        std::vector<std::string> args = c.options;
        args.push_back(old.pipeName());
        if (std::find(args.begin(), args.end(), "--watch") == args.end()) {
            const Outcome run = latchls(args);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, "");
            continue;
        }
        // A watch shows the one state this server sends, and goes on watching.
        const std::string out = tempPath("ls_v2_watch");
        args.insert(args.begin(), programPath("latchls"));
        ChildProcess watch = ChildProcess::start({args, out, "", false});
        EXPECT_TRUE(pollUntil([&] { return readFile(out) == c.out; })) << readFile(out);
        EXPECT_TRUE(watch.running());
        watch.kill();
        std::error_code ignored;
        std::filesystem::remove(out, ignored);
    }
}

TEST(LatchlsStatusTest, ExitStatusesAndMessages) {
    const std::string nobody = uniquePipeName("nobody");
    OldServer old;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string outStart;
        std::string errPart;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: latchls", ""},
        {{"-h"}, 0, "Usage: latchls", ""},
        {{"--version"}, 0, "latchls ", ""},
        {{}, 2, "", "no PIPE given"},
        {{"a", "b"}, 2, "", "more than one PIPE given"},
        {{"--bogus", "a"}, 2, "", "unknown option --bogus"},
        {{nobody}, 1, "", "cannot connect to \\\\.\\pipe\\" + nobody},
        {{"--json", nobody}, 1, "", "cannot connect"},
        {{old.pipeName()}, 1, "", "does not support protocol version 2"},
        {{"--watch", old.pipeName()}, 1, "", "does not support protocol version 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
        const Outcome run = latchls(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.out.starts_with(c.outStart)) << run.out;
        EXPECT_NE(run.err.find(c.errPart), std::string::npos) << run.err;
        if (c.status == 0) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_TRUE(run.err.starts_with("latchls: ")) << run.err;
        }
    }
}

// The option lines of --help: each description begins in the same column.
TEST(LatchlsHelpTest, OptionDescriptionsStartInOneColumn) {
    const Outcome help = latchls({"--help"});
    ASSERT_EQ(help.status, 0);
    std::vector<std::size_t> columns;
    std::size_t start = 0;
    for (std::size_t end = help.out.find('\n'); end != std::string::npos;
         start = end + 1, end = help.out.find('\n', start)) {
        const std::string line = help.out.substr(start, end - start);
        if (!line.starts_with("  -")) {
            continue;
        }
        const auto gap = line.find("  ", 2);
        ASSERT_NE(gap, std::string::npos) << line;
        columns.push_back(line.find_first_not_of(' ', gap));
        EXPECT_EQ(columns.back(), columns.front()) << line;
    }
    EXPECT_GE(columns.size(), 5u) << help.out;
}

constexpr char kNoLockText[] = "no lock is open\n";

// The output after its last form feed, once it is a whole screen (ends with a line end).
std::string lastScreen(const std::string& path) {
    const std::string all = readFile(path);
    const auto feed = all.rfind('\f');
    return feed == std::string::npos ? std::string() : all.substr(feed + 1);
}

TEST(LatchlsEmptyTest, AnEmptyRegistrySaysNoLockIsOpenAndJsonGivesAnEmptyList) {
    ServerProcess server{"ls-empty"};
    const Outcome text = latchls({server.pipeName()});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, kNoLockText);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(latchls({"--json", "--", server.pipeName()}).out, "{\"protocol\":4,\"locks\":[]}\n");

    // Watching, the screen says so too, and says so again once the last lock is closed.
    const std::string out = tempPath("ls_watch_empty");
    ChildProcess watch =
        ChildProcess::start({{programPath("latchls"), "--watch", server.pipeName()}, out, "", false});
    EXPECT_TRUE(pollUntil([&] { return lastScreen(out) == kNoLockText; })) << readFile(out);
    {
        TestClient client(server.pipeName());
        ASSERT_TRUE(client.send(protocol::Open, u"gamma"));
        EXPECT_TRUE(pollUntil([&] { return lastScreen(out).starts_with("gamma - "); }))
            << readFile(out);
    }
    EXPECT_TRUE(pollUntil([&] { return lastScreen(out) == kNoLockText; })) << readFile(out);
    EXPECT_TRUE(watch.running());
    watch.kill();
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
}

// A server asked to stop ends every watch: latchls says that it stopped, as latchhand does, and
// ends with status 0, as text and as JSON.
TEST(LatchlsStopTest, AWatchEndsWithStatusZeroWhenTheServerStops) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        ServerProcess server{"ls-stop"};
        TestClient client(server.pipeName());
        ASSERT_TRUE(client.send(protocol::Open, u"delta"));
        const std::string out = tempPath("ls_stop_out");
        const std::string err = tempPath("ls_stop_err");
        std::vector<std::string> args{programPath("latchls"), "--watch", server.pipeName()};
        if (json) {
            args.insert(args.begin() + 1, "--json");
        }
        ChildProcess watch = ChildProcess::start({args, out, err, false});
        ASSERT_TRUE(pollUntil([&] { return readFile(out).find("delta") != std::string::npos; }))
            << readFile(out);
        if (!sendStopRequest(server.process().pid())) {
            watch.kill();
            GTEST_SKIP() << "this OS has no stop request a test can send to a console program";
        }
        EXPECT_EQ(server.process().wait(), 0);
        EXPECT_EQ(watch.wait(), 0);
        EXPECT_EQ(readFile(err), "latchls: the server on " +
                                     toUtf8(pipePath(fromUtf8(server.pipeName()))) +
                                     " has stopped\n");
        std::error_code ignored;
        std::filesystem::remove(out, ignored);
        std::filesystem::remove(err, ignored);
    }
}

}  // namespace
}  // namespace latch::test
