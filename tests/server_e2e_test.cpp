// latchyard end to end: the real server, driven over its pipe by clients on threads of their
// own (and by latchhand where a client process must die), its listing read from its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/system.h"
#include "protocol/request.h"
#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/server_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

// Listing lines name clients by thread id, so expected listings are put together from this.
std::string id(const TestClient& client) {
    return std::to_string(client.threadId());
}

// Takes the whole request, bytes after the name's terminator included, so comparing two of these
// checks every byte.
std::vector<std::byte> bytesOf(const Request& r) {
    return std::vector<std::byte>(r.bytes().begin(), r.bytes().end());
}

// Reads the next message; nullopt when the server ended the connection (or nothing came).
std::optional<std::vector<std::byte>> next(TestClient& client) {
    auto message = client.receive();
    // The wait comes first because get() on a future that is not ready would block without a
    // deadline.
    if (!readyWithin(message, 20s)) {
        // The timeout returns nullopt just like an ended connection, so a caller cannot tell them
        // apart; this recorded failure is what makes the test fail.
        ADD_FAILURE() << "no message and no end of the connection within the deadline";
        return std::nullopt;
    }
    return message.get();
}

// Waits until the server has ended the client's connection.
void expectEnded(TestClient& client) {
    EXPECT_EQ(next(client), std::nullopt);
}

// googletest builds a new fixture for each test, so each starts with a server of its own and a
// refresh count that no other test has touched.
class ServerTest : public ::testing::Test {
  protected:
    ServerProcess server{"e2e"};

    // Runs before the server member is destroyed, so the check still sees the process that the
    // test used.
    void TearDown() override { EXPECT_TRUE(server.healthy()) << server.errors(); }

    // Opens `name` from `client` and waits for the listing to show it.
    void open(TestClient& client, std::u16string_view name, const std::string& listing) {
        // A failed ASSERT_ in this helper leaves only the helper; the calling test runs on with
        // the failure recorded.
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(protocol::Open, name));
        // An open gets no reply, so the listing is the sign that the server has carried it out.
        // Without this wait a request from another client could overtake it.
        ASSERT_TRUE(server.waitForListing(listing)) << server.listing();
    }
};

TEST(ServerUsageTest, WrongArgumentCountPrintsUsageAndCreatesNoPipe) {
    const std::string pipe = uniquePipeName("usage");
    // One name too few and one too many. Only the second case names the pipe that the client below
    // tries to reach.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{programPath("latchyard")},
          std::vector<std::string>{programPath("latchyard"), pipe, "extra"}}) {
        const std::string out = tempPath("usage-out");
        auto child = ChildProcess::start({args, out, "", false});
        const std::optional<int> status = child.wait();
        ASSERT_TRUE(status.has_value());
        // Only the low byte is compared: -1 & 0xFF is 255, the same as the status Linux reports.
        EXPECT_EQ(*status & 0xFF, 0xFF) << "not -1 but " << *status;  // 255 on Linux
        EXPECT_EQ(readFile(out),
                  "U\xc5\xbc"
                  "ycie: " +
                      args[0] + " [nazwa_potoku]\n");
        TestClient client(pipe);
        EXPECT_FALSE(client.connected());
    }
}

TEST_F(ServerTest, LockIsEchoedByteForByteAndMarksTheOwner) {
    TestClient a(server.pipeName());
    open(a, u"door", "door -  " + id(a) + "\n\n");

    Request lock = a.request(protocol::Lock, u"door");
    // "door" fills units 0 to 3 and its terminator unit 4, so the filler starts at unit 5 and
    // leaves the name as it was. An echo rebuilt from the name alone would lose these bytes and
    // fail the comparison.
    std::memset(lock.name.data() + 5, 0xAB, (kNameUnits - 5) * sizeof(char16_t));
    ASSERT_TRUE(a.sendRaw(bytesOf(lock)));
    EXPECT_EQ(next(a), bytesOf(lock));
    EXPECT_TRUE(server.waitForListing("door -  [" + id(a) + "]\n\n"));

    // Recursive: the holder's second lock is echoed at once and needs a second unlock.
    ASSERT_TRUE(a.send(protocol::Lock));
    EXPECT_EQ(next(a), bytesOf(a.request(protocol::Lock)));
    ASSERT_TRUE(a.send(protocol::Unlock));
    // The brackets go with the first unlock although a still holds one lock. The listing therefore
    // cannot prove the remaining hold; b's wait below does.
    EXPECT_TRUE(server.waitForListing("door -  " + id(a) + "\n\n"));

    TestClient b(server.pipeName());
    // The latest client to open the name stands first in its line, so b comes before a.
    open(b, u"door", "door -  " + id(b) + " " + id(a) + "\n\n");
    ASSERT_TRUE(b.send(protocol::Lock));
    auto granted = b.receive();
    // Read before the send: a count taken afterwards could already include the refresh, and
    // waiting for a higher one would run out.
    const std::size_t before = server.refreshes();
    ASSERT_TRUE(a.send(4));  // a code without meaning: a refresh to wait for
    ASSERT_TRUE(pollUntil([&] { return server.refreshes() > before; }));
    // A deadline of 0ms only looks at the future, so a grant that came too early is caught before
    // a's second unlock makes it right.
    EXPECT_FALSE(readyWithin(granted, 0ms)) << "a still holds one lock";
    ASSERT_TRUE(a.send(protocol::Unlock));
    ASSERT_TRUE(readyWithin(granted, 20s));
    // The grant is b's own request sent back, with b's thread id, not a copy of what a sent.
    EXPECT_EQ(granted.get(), bytesOf(b.request(protocol::Lock)));
    EXPECT_TRUE(server.waitForListing("door -  [" + id(b) + "] " + id(a) + "\n\n"));
}

// A killed process sends neither Unlock nor Close, so the lock can pass on only because the server
// notices that the connection broke.
TEST_F(ServerTest, KilledHolderHandsTheLockToTheWaiter) {
    const std::string out = tempPath("hand-out");
    auto holder = ChildProcess::start(
        {{programPath("latchhand"), "--connect-timeout", "20", server.pipeName()}, out, "", true});
    ASSERT_TRUE(holder.writeStdin("gate\nopen\nlock\n"));
    std::string holderId;
    ASSERT_TRUE(pollUntil([&] {
        const std::string text = readFile(out);
        const auto start = text.find("ThreadId: ");
        const auto end = text.find('\n', start);
        // The file is read while latchhand is still writing it. Asking for the newline as well
        // keeps a half-written id from being taken for the whole one.
        if (start == std::string::npos || end == std::string::npos) {
            return false;
        }
        // "ThreadId: " is 10 characters long. With "ThreadId: 4711\n" at the start of the file,
        // start is 0 and end is 14, so substr(10, 4) gives "4711".
        holderId = text.substr(start + 10, end - start - 10);
        return true;
    }));
    // The holder must have the lock before the waiter asks for it, or the waiter could be granted
    // it with nobody killed.
    ASSERT_TRUE(server.waitForListing("gate -  [" + holderId + "]\n\n")) << server.listing();

    TestClient waiter(server.pipeName());
    open(waiter, u"gate", "gate -  " + id(waiter) + " [" + holderId + "]\n\n");
    ASSERT_TRUE(waiter.send(protocol::Lock));
    auto granted = waiter.receive();

    holder.kill();
    ASSERT_TRUE(readyWithin(granted, 20s));
    EXPECT_EQ(granted.get(), bytesOf(waiter.request(protocol::Lock)));
    // The killed client has left the user list too, not just lost its brackets.
    EXPECT_TRUE(server.waitForListing("gate -  [" + id(waiter) + "]\n\n")) << server.listing();
}

// Requests that end the connection at once, without a refresh.
struct EndingCase {
    // Becomes part of the test's name, where googletest takes only letters, digits and
    // underscores.
    const char* label;
    // Whether the client opens "x" first, which decides if ending the session has a membership to
    // close.
    bool openFirst;
    std::uint32_t command;
    bool zeroThreadId;
    bool foreignThreadId;
};

// googletest finds this by argument lookup when it prints a parameter; without it a failure would
// show the struct as raw bytes.
void PrintTo(const EndingCase& c, std::ostream* out) {
    *out << c.label;
}

class EndingTest : public ServerTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingTest, EndsTheSessionWithoutRefreshAndLeavesNothing) {
    const EndingCase& c = GetParam();
    TestClient client(server.pipeName());
    ASSERT_TRUE(client.connected());
    if (c.openFirst) {
        open(client, u"x", "x -  " + id(client) + "\n\n");
    }
    // Taken after the open, so that the open's own refresh is already counted.
    const std::size_t before = server.refreshes();
    Request r = client.request(c.command, u"x");
    if (c.zeroThreadId) {
        r.threadId = 0;
    }
    if (c.foreignThreadId) {
        r.threadId = 1;  // a thread of another process
    }
    ASSERT_TRUE(client.send(r));
    expectEnded(client);
    if (c.openFirst) {
        // An open membership is closed as the session ends, with one last refresh.
        EXPECT_TRUE(server.waitForListing("\n"));
        // The open makes the count 1, the refused request adds nothing and closing the membership
        // adds one, so 2 is expected. A refresh for the request itself would make it 3.
        EXPECT_EQ(server.refreshes(), before + 1);
    } else {
        EXPECT_EQ(server.refreshes(), before);
    }
}

// The last argument turns each label into the test's suffix, as in
// Cases/EndingTest.EndsTheSessionWithoutRefreshAndLeavesNothing/LockBeforeOpen.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndingTest,
    ::testing::Values(EndingCase{"LockBeforeOpen", false, protocol::Lock, false, false},
                      EndingCase{"UnlockBeforeOpen", false, protocol::Unlock, false, false},
                      EndingCase{"CloseBeforeOpen", false, protocol::Close, false, false},
                      EndingCase{"CodeFourBeforeOpen", false, 4, false, false},
                      EndingCase{"OpenForeignThread", false, protocol::Open, false, true},
                      EndingCase{"OpenWithThreadIdZero", false, protocol::Open, true, false},
                      EndingCase{"ThreadIdZeroWithLockOpen", true, protocol::Lock, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Requests carried out with a refresh after which the session goes on.
TEST_F(ServerTest, RequestsThatOnlyRefresh) {
    TestClient holder(server.pipeName());
    TestClient other(server.pipeName());
    open(holder, u"m", "m -  " + id(holder) + "\n\n");
    ASSERT_TRUE(holder.send(protocol::Lock));
    // The echo shows that the lock is held, so the other client's open finds the brackets already
    // in place.
    ASSERT_TRUE(next(holder).has_value());
    const std::string held = "m -  " + id(other) + " [" + id(holder) + "]\n\n";
    open(other, u"m", held);

    struct Step {
        const char* label;
        Request request;
    };
    // None of these steps changes the listing's text, so the refresh count is the only sign that
    // the server has dealt with one.
    for (const Step& step : {Step{"second open of another name", other.request(protocol::Open, u"z")},
                             Step{"unlock by a non-holder", other.request(protocol::Unlock)},
                             Step{"code above three", other.request(0xFFFFFFFF)}}) {
        SCOPED_TRACE(step.label);
        const std::size_t before = server.refreshes();
        ASSERT_TRUE(other.send(step.request));
        // The count is compared for equality, so a step that refreshed twice would not pass as one
        // that refreshed once.
        EXPECT_TRUE(pollUntil([&] { return server.refreshes() == before + 1; }));
        EXPECT_EQ(server.listing(), held);
    }
}

TEST_F(ServerTest, MessagesOfAnotherSizeAreIgnored) {
    TestClient client(server.pipeName());
    ASSERT_TRUE(client.connected());
    const std::size_t before = server.refreshes();
    // An empty message, some far from the right size, and 519 and 521, one byte either side of
    // 520.
    for (const std::size_t size : {0u, 100u, 519u, 521u, 600u}) {
        std::vector<std::byte> message = bytesOf(client.request(protocol::Open, u"short"));
        // Shorter sizes cut a valid open and longer ones add zero bytes, so a server that
        // overlooked the size could act on the request and list "short".
        message.resize(size, std::byte{0});
        ASSERT_TRUE(client.sendRaw(message));
    }
    // Goes over the same connection, which shows that the ignored messages did not end it.
    open(client, u"after", "after -  " + id(client) + "\n\n");
    // The one refresh belongs to the open of "after"; the five messages before it add none.
    EXPECT_EQ(server.refreshes(), before + 1);
}

TEST_F(ServerTest, CloseRemovesTheUserAndTheNameWithItsLastUser) {
    TestClient a(server.pipeName());
    TestClient b(server.pipeName());
    open(a, u"", " -  " + id(a) + "\n\n");  // the empty name is a name like any other
    // An empty name prints as nothing, so its line begins with the space before the dash.
    open(b, u"", " -  " + id(b) + " " + id(a) + "\n\n");
    ASSERT_TRUE(a.send(protocol::Close));
    expectEnded(a);
    // The name stays while b still uses it; only b's close below empties the listing to a single
    // newline.
    EXPECT_TRUE(server.waitForListing(" -  " + id(b) + "\n\n"));
    ASSERT_TRUE(b.send(protocol::Close));
    expectEnded(b);
    EXPECT_TRUE(server.waitForListing("\n"));
}

TEST_F(ServerTest, ClientThatLeavesBeforeOpenLeavesNothing) {
    {
        TestClient quiet(server.pipeName());
        ASSERT_TRUE(quiet.connected());
        quiet.disconnect();
    }
    TestClient a(server.pipeName());
    open(a, u"n", "n -  " + id(a) + "\n\n");
    // Exactly one refresh, from a's open: the client that came and went without opening caused
    // none.
    EXPECT_EQ(server.refreshes(), 1u);
}

TEST_F(ServerTest, ManyClientsOnOneNameAndOnTheirOwn) {
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<TestClient>> shared;
    std::vector<std::unique_ptr<TestClient>> own;
    for (int i = 0; i < kClients; ++i) {
        shared.push_back(std::make_unique<TestClient>(server.pipeName()));
        own.push_back(std::make_unique<TestClient>(server.pipeName()));
        ASSERT_TRUE(shared.back()->send(protocol::Open, u"common"));
        ASSERT_TRUE(own.back()->send(protocol::Open, u"own" + decimal(i)));
    }
    // Every client of the common name locks and unlocks in turn; each own name is locked at once.
    std::vector<std::future<std::optional<std::vector<std::byte>>>> grants;
    // grants[i] belongs to shared[i]; the loop below relies on this to unlock through the client
    // whose grant arrived.
    for (auto& client : shared) {
        ASSERT_TRUE(client->send(protocol::Lock));
        grants.push_back(client->receive());
    }
    for (auto& client : own) {
        ASSERT_TRUE(client->send(protocol::Lock));
        // These locks are granted while the common name is held and waited for, so one name's
        // queue does not hold up another.
        EXPECT_TRUE(next(*client).has_value());
    }
    int granted = 0;
    while (granted < kClients) {
        int index = -1;
        // The requests came over separate connections, so the order of the grants is not fixed and
        // every outstanding one is polled.
        ASSERT_TRUE(pollUntil([&] {
            for (int i = 0; i < kClients; ++i) {
                // get() below leaves its future invalid, so valid() skips clients that already had
                // their turn; waiting on such a future is undefined.
                if (grants[i].valid() && readyWithin(grants[i], 0ms)) {
                    index = i;
                    return true;
                }
            }
            return false;
        }));
        EXPECT_TRUE(grants[index].get().has_value());
        // Must come before the unlock: the current holder's future is already used up, so any
        // grant ready now means a second holder. After the unlock the next grant may rightly
        // arrive.
        for (auto& other : grants) {
            EXPECT_FALSE(other.valid() && readyWithin(other, 0ms)) << "two holders at once";
        }
        ++granted;
        ASSERT_TRUE(shared[index]->send(protocol::Unlock));
    }
    for (auto& client : shared) {
        ASSERT_TRUE(client->send(protocol::Close));
    }
    for (auto& client : own) {
        ASSERT_TRUE(client->send(protocol::Close));
    }
    EXPECT_TRUE(server.waitForListing("\n")) << server.listing();
}

TEST_F(ServerTest, SecondServerOnTheSameNameFailsAndTheFirstServesOn) {
    if (runningUnderWine()) {
        GTEST_SKIP() << "wine does not enforce a pipe's first instance";
    }
    const std::string err = tempPath("second-err");
    auto second =
        ChildProcess::start({{programPath("latchyard"), server.pipeName()}, "", err, false});
    EXPECT_EQ(second.wait(), 1);
    // One line: the path and the reason, said once.
    const std::string message = readFile(err);
    const std::string start = "latchyard: cannot serve \\\\.\\pipe\\" + server.pipeName() + ": ";
    // rfind with position 0 can match only at the beginning, so 0 means that the message starts
    // with this text.
    EXPECT_EQ(message.rfind(start, 0), 0u) << message;
    // The search starts behind the prefix, so it finds only a repetition of the phrase.
    EXPECT_EQ(message.find("cannot serve", start.size()), std::string::npos) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    TestClient a(server.pipeName());
    open(a, u"still", "still -  " + id(a) + "\n\n");
}

TEST_F(ServerTest, ClientOfAnotherUserIsRefusedBeforeAnySession) {
    // Holds the command prefix that switches the user; latchhand and its arguments are appended to
    // it.
    std::vector<std::string> args = asAnotherUser();
    if (args.empty()) {
        GTEST_SKIP() << "needs root and setpriv on Linux to run a client as another user";
    }
    args.push_back(programPath("latchhand"));
    args.push_back("--connect-timeout");
    args.push_back("20");
    args.push_back(server.pipeName());
    const std::string err = tempPath("other-err");
    auto stranger = ChildProcess::start({args, "", err, true});
    ASSERT_TRUE(stranger.writeStdin("x\nopen\nlock\n"));
    EXPECT_EQ(stranger.wait(), 1) << readFile(err);
    // The stranger reports a lost connection, so it is turned away after connecting, and its open
    // and lock leave no refresh behind.
    EXPECT_NE(readFile(err).find("latchhand: lost the connection"), std::string::npos)
        << readFile(err);
    EXPECT_EQ(server.refreshes(), 0u);
}

TEST(ServerOutputTest, FailingConsoleNeverStopsTheSessions) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "needs /dev/full, where every write fails";
    }
    // The listing goes to /dev/full and cannot be read back, so this test waits on echoes and on
    // the connection's end instead of the fixture's open().
    ServerProcess server("full", "/dev/full");
    // Later rounds show that the server still takes new clients after earlier listing writes have
    // failed.
    for (int round = 0; round < 3; ++round) {
        TestClient client(server.pipeName());
        ASSERT_TRUE(client.send(protocol::Open, u"n"));
        ASSERT_TRUE(client.send(protocol::Lock));
        EXPECT_EQ(next(client), bytesOf(client.request(protocol::Lock)));
        ASSERT_TRUE(client.send(protocol::Close));
        expectEnded(client);
    }
    // There is no fixture here, so the check that TearDown makes elsewhere is written out.
    EXPECT_TRUE(server.healthy()) << server.errors();
}

TEST(ServerStartTest, NameTooLongForTheAddressFails) {
    const std::string err = tempPath("long-err");
    // 300 characters are too many on both platforms: Linux's sun_path holds 108 bytes and a
    // Windows pipe name at most 256 characters.
    auto server =
        ChildProcess::start({{programPath("latchyard"), std::string(300, 'n')}, "", err, false});
    EXPECT_EQ(server.wait(), 1);
    EXPECT_NE(readFile(err).find("latchyard: cannot serve"), std::string::npos);
}

}  // namespace
}  // namespace latch::test
