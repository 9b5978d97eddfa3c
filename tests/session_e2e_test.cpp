// latchyard end to end: a lock follows its client at every moment. A lock passes on, a share
// is released, and a waiter leaves the queue, the moment the client's thread, its connection or
// its process ends, whichever comes first and whether or not the other lives on; nothing is
// left behind. Shared waiters are granted together, and --log names the mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/protocol.h"
#include "protocol/protocol_client.h"
#include "protocol/request.h"
#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/resources.h"
#include "tests/support/server_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

using platform::PipeConnection;

std::string id(const TestClient& client) {
    return std::to_string(client.threadId());
}

Request record(platform::ThreadId threadId, std::uint32_t command, std::u16string_view name) {
    Request r;
    r.threadId = threadId;
    r.command = command;
    r.setName(name);
    return r;
}

// A connection made, opened and perhaps locked on a thread that then ends, while the
// connection lives on in the test: a client whose opener thread has gone, its connection kept
// open and idle by another thread of its process.
struct Orphan {
    PipeConnection connection;
    platform::ThreadId threadId = 0;
    bool echoed = false;
};

// True once the OS is done with thread `id` of this process. A join returns a moment before
// that: the thread's end is then seen by the process that ran it, and not yet by a server that
// watches it.
bool threadGone(platform::ThreadId id) {
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(id);
    return !std::filesystem::exists("/proc/self/task") || !std::filesystem::exists(task);
}

// `lockCode`: Lock or SharedLock, sent after the Open; 0 for none.
Orphan openOnPassingThread(const std::string& pipeName, std::u16string_view name,
                           std::uint32_t lockCode) {
    Orphan orphan;
    std::thread([&] {
        orphan.threadId = platform::currentThreadId();
        orphan.connection = PipeConnection::connect(pipePath(fromUtf8(pipeName)));
        orphan.connection.write(record(orphan.threadId, protocol::Open, name).bytes());
        if (lockCode != 0) {
            const Request sent = record(orphan.threadId, lockCode, name);
            orphan.connection.write(sent.bytes());
            Request echo;
            orphan.echoed = orphan.connection.read(echo.bytes(), 20s) == kRequestSize &&
                            echo.threadId == sent.threadId && echo.command == lockCode;
        }
    }).join();
    EXPECT_TRUE(pollUntil([&] { return threadGone(orphan.threadId); }));
    return orphan;
}

class SessionTest : public ::testing::Test {
  protected:
    ServerProcess server{"follow"};

    void TearDown() override { EXPECT_TRUE(server.healthy()) << server.errors(); }

    void open(TestClient& client, std::u16string_view name, const std::string& listing) {
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(protocol::Open, name));
        ASSERT_TRUE(server.waitForListing(listing)) << server.listing();
    }
};

TEST_F(SessionTest, HolderWhoseThreadEndsWithItsConnectionOpenPassesTheLockOn) {
    Orphan holder = openOnPassingThread(server.pipeName(), u"door", protocol::Lock);
    ASSERT_TRUE(holder.echoed);
    // The thread has ended and the connection stays open and idle: the lock passes on at once.
    TestClient waiter(server.pipeName());
    ASSERT_TRUE(waiter.send(protocol::Open, u"door"));
    ASSERT_TRUE(waiter.send(protocol::Lock));
    auto granted = waiter.receive();
    ASSERT_TRUE(readyWithin(granted, 20s)) << server.listing();
    EXPECT_TRUE(granted.get().has_value());
    EXPECT_TRUE(server.waitForListing("door -  [" + id(waiter) + "]\n\n")) << server.listing();
    // The session of the ended thread carries out nothing more: its connection has ended.
    std::byte buffer[kRequestSize];
    EXPECT_EQ(holder.connection.read(buffer, 20s), std::nullopt);
}

TEST_F(SessionTest, RequestAfterTheOpenersThreadEndedIsNeverCarriedOut) {
    TestClient holder(server.pipeName());
    open(holder, u"gate", "gate -  " + id(holder) + "\n\n");
    ASSERT_TRUE(holder.send(protocol::Lock));
    auto held = holder.receive();
    ASSERT_TRUE(readyWithin(held, 20s));
    Orphan late = openOnPassingThread(server.pipeName(), u"gate", 0);
    // Sent by the test's own thread, in the name of the thread that has ended. The server may
    // have ended the connection already, and then the send fails: that is as good.
    late.connection.write(record(late.threadId, protocol::Lock, u"gate").bytes());
    ASSERT_TRUE(holder.send(protocol::Unlock));
    std::byte buffer[kRequestSize];
    EXPECT_EQ(late.connection.read(buffer, 20s), std::nullopt) << "a Lock was granted";
    EXPECT_TRUE(server.waitForListing("gate -  " + id(holder) + "\n\n")) << server.listing();
}

TEST_F(SessionTest, ConnectionEndingWhileTheThreadLivesPassesTheLockOnAndReconnectingWorks) {
    const std::u16string path = pipePath(fromUtf8(server.pipeName()));
    const platform::ThreadId self = platform::currentThreadId();
    {
        PipeConnection first = PipeConnection::connect(path);
        ASSERT_TRUE(first.write(record(self, protocol::Open, u"desk").bytes()));
        ASSERT_TRUE(first.write(record(self, protocol::Lock, u"desk").bytes()));
        Request echo;
        ASSERT_EQ(first.read(echo.bytes(), 20s), kRequestSize);
        ASSERT_TRUE(server.waitForListing("desk -  [" + std::to_string(self) + "]\n\n"));
    }  // the connection ends; this thread lives on
    EXPECT_TRUE(server.waitForListing("\n")) << server.listing();
    // The same thread connects again and is granted at once: no old membership holds the lock.
    PipeConnection second = PipeConnection::connect(path);
    ASSERT_TRUE(second.write(record(self, protocol::Open, u"desk").bytes()));
    ASSERT_TRUE(second.write(record(self, protocol::Lock, u"desk").bytes()));
    Request echo;
    EXPECT_EQ(second.read(echo.bytes(), 20s), kRequestSize) << server.listing();
    EXPECT_TRUE(server.waitForListing("desk -  [" + std::to_string(self) + "]\n\n"))
        << server.listing();
}

TEST_F(SessionTest, WaitersThatGoAwayLeaveTheQueueAndTheServerAtOnce) {
    TestClient holder(server.pipeName());
    open(holder, u"busy", "busy -  " + id(holder) + "\n\n");
    ASSERT_TRUE(holder.send(protocol::Lock));
    auto held = holder.receive();
    ASSERT_TRUE(readyWithin(held, 20s));
    ASSERT_TRUE(server.waitForListing("busy -  [" + id(holder) + "]\n\n"));
    const auto before = processResources(server.process().pid());

    constexpr int kWaiters = 20;
    {
        std::vector<std::unique_ptr<TestClient>> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.push_back(std::make_unique<TestClient>(server.pipeName()));
            ASSERT_TRUE(waiters.back()->send(protocol::Open, u"busy"));
            ASSERT_TRUE(waiters.back()->send(protocol::Lock));
        }
        // Every waiter listed (their sessions run side by side, so in no set order).
        ASSERT_TRUE(pollUntil([&] {
            const std::string listing = server.listing();
            for (const auto& waiter : waiters) {
                if (listing.find(" " + id(*waiter) + " ") == std::string::npos) {
                    return false;
                }
            }
            return listing.find(" [" + id(holder) + "]\n") != std::string::npos;
        })) << server.listing();
        // Half disconnect, half end their threads; the connections of the others close too.
        for (int i = 0; i < kWaiters; i += 2) {
            waiters[static_cast<std::size_t>(i)]->disconnect();
        }
    }
    EXPECT_TRUE(server.waitForListing("busy -  [" + id(holder) + "]\n\n")) << server.listing();
    // Their sessions have ended: no thread or descriptor is left behind.
    if (before) {
        EXPECT_TRUE(pollUntil([&] { return processResources(server.process().pid()) == before; }))
            << "descriptors " << processResources(server.process().pid())->handles << " vs "
            << before->handles;
    }
    // And the lock, when released, goes to a new client, not to a departed one.
    TestClient next(server.pipeName());
    ASSERT_TRUE(next.send(protocol::Open, u"busy"));
    ASSERT_TRUE(next.send(protocol::Lock));
    auto granted = next.receive();
    ASSERT_TRUE(holder.send(protocol::Unlock));
    ASSERT_TRUE(readyWithin(granted, 20s));
    EXPECT_TRUE(granted.get().has_value());
}

TEST_F(SessionTest, CloseWhileQueuedLeavesTheQueueAndEndsTheSession) {
    TestClient holder(server.pipeName());
    TestClient quitter(server.pipeName());
    open(holder, u"q", "q -  " + id(holder) + "\n\n");
    ASSERT_TRUE(holder.send(protocol::Lock));
    auto held = holder.receive();
    ASSERT_TRUE(readyWithin(held, 20s));
    open(quitter, u"q", "q -  " + id(quitter) + " [" + id(holder) + "]\n\n");
    ASSERT_TRUE(quitter.send(protocol::Lock));
    ASSERT_TRUE(quitter.send(protocol::Close));  // gives up before the grant, as after a timeout
    auto ended = quitter.receive();
    ASSERT_TRUE(readyWithin(ended, 20s));
    EXPECT_EQ(ended.get(), std::nullopt) << "the lock was granted to a client that left";
    EXPECT_TRUE(server.waitForListing("q -  [" + id(holder) + "]\n\n")) << server.listing();
}

TEST_F(SessionTest, RequestsSentWhileQueuedAreCarriedOutAfterTheGrant) {
    TestClient holder(server.pipeName());
    TestClient eager(server.pipeName());
    open(holder, u"p", "p -  " + id(holder) + "\n\n");
    ASSERT_TRUE(holder.send(protocol::Lock));
    auto held = holder.receive();
    ASSERT_TRUE(readyWithin(held, 20s));
    open(eager, u"p", "p -  " + id(eager) + " [" + id(holder) + "]\n\n");
    // Lock, then a second Lock and an Unlock before the first echo: they wait for the grant.
    ASSERT_TRUE(eager.send(protocol::Lock));
    ASSERT_TRUE(eager.send(protocol::Lock));
    ASSERT_TRUE(eager.send(protocol::Unlock));
    ASSERT_TRUE(holder.send(protocol::Unlock));
    for (int echo = 0; echo < 2; ++echo) {
        auto granted = eager.receive();
        ASSERT_TRUE(readyWithin(granted, 20s));
        EXPECT_TRUE(granted.get().has_value());
    }
    // One hold is left, without the mark (it went at the first unlock).
    EXPECT_TRUE(server.waitForListing("p -  " + id(eager) + " " + id(holder) + "\n\n"))
        << server.listing();
    ASSERT_TRUE(holder.send(protocol::Lock));
    auto again = holder.receive();
    EXPECT_FALSE(readyWithin(again, 0ms));
    ASSERT_TRUE(eager.send(protocol::Unlock));
    ASSERT_TRUE(readyWithin(again, 20s));
}

// ---- Shared locks -------------------------------------------------------------------------------

// Sends `code` for the lock opened before and expects its echo within the deadline.
void expectGranted(TestClient& client, std::uint32_t code) {
    const Request sent = client.request(code);
    ASSERT_TRUE(client.send(sent));
    auto echo = client.receive();
    ASSERT_TRUE(readyWithin(echo, 20s));
    EXPECT_EQ(echo.get(), std::vector<std::byte>(sent.bytes().begin(), sent.bytes().end()));
}

TEST_F(SessionTest, ShareHolderWhoseThreadEndsReleasesItsShareAtOnce) {
    TestClient reader(server.pipeName());
    open(reader, u"books", "books -  " + id(reader) + "\n\n");
    expectGranted(reader, protocol::SharedLock);
    Orphan sharer = openOnPassingThread(server.pipeName(), u"books", protocol::SharedLock);
    ASSERT_TRUE(sharer.echoed);
    // Its thread has ended with its connection open and idle: its share has gone.
    EXPECT_TRUE(server.waitForListing("books -  <" + id(reader) + ">\n\n")) << server.listing();
    TestClient writer(server.pipeName());
    open(writer, u"books", "books -  " + id(writer) + " <" + id(reader) + ">\n\n");
    ASSERT_TRUE(writer.send(protocol::Lock));
    auto granted = writer.receive();
    ASSERT_TRUE(reader.send(protocol::Unlock));
    // The reader's was the last share: the writer waits for nobody else.
    ASSERT_TRUE(readyWithin(granted, 20s)) << server.listing();
    EXPECT_TRUE(granted.get().has_value());
    EXPECT_TRUE(server.waitForListing("books -  [" + id(writer) + "] " + id(reader) + "\n\n"))
        << server.listing();
    std::byte buffer[kRequestSize];
    EXPECT_EQ(sharer.connection.read(buffer, 20s), std::nullopt);
}

TEST_F(SessionTest, KilledShareHoldersProcessReleasesItsShare) {
    const std::string out = tempPath("share-out");
    auto sharer = ChildProcess::start(
        {{programPath("platform_helper"), "share", server.pipeName(), "books"}, out, "", true});
    std::string sharerId;
    ASSERT_TRUE(pollUntil([&] {
        std::istringstream text(readFile(out));
        std::string word;
        return static_cast<bool>(text >> sharerId >> word) && word == "held";
    })) << readFile(out);
    ASSERT_TRUE(server.waitForListing("books -  <" + sharerId + ">\n\n")) << server.listing();

    TestClient reader(server.pipeName());
    open(reader, u"books", "books -  " + id(reader) + " <" + sharerId + ">\n\n");
    expectGranted(reader, protocol::SharedLock);  // nobody waits: a share beside the other
    TestClient writer(server.pipeName());
    open(writer, u"books",
         "books -  " + id(writer) + " <" + id(reader) + "> <" + sharerId + ">\n\n");
    ASSERT_TRUE(writer.send(protocol::Lock));
    auto granted = writer.receive();
    ASSERT_TRUE(reader.send(protocol::Unlock));
    ASSERT_TRUE(server.waitForListing("books -  " + id(writer) + " " + id(reader) + " <" +
                                      sharerId + ">\n\n"))
        << server.listing();
    EXPECT_FALSE(readyWithin(granted, 0ms)) << "granted while a share was held";
    sharer.kill();
    ASSERT_TRUE(readyWithin(granted, 20s)) << server.listing();
    EXPECT_TRUE(granted.get().has_value());
    EXPECT_TRUE(server.waitForListing("books -  [" + id(writer) + "] " + id(reader) + "\n\n"))
        << server.listing();
}

// Two readers queued behind a writer are granted together when it unlocks; a writer queued
// behind them waits for both, and a reader that comes meanwhile waits behind that writer.
TEST_F(SessionTest, ReadersQueuedTogetherAreGrantedTogether) {
    TestClient first(server.pipeName()), r1(server.pipeName()), r2(server.pipeName()),
        second(server.pipeName()), late(server.pipeName());
    open(first, u"shelf", "shelf -  " + id(first) + "\n\n");
    expectGranted(first, protocol::Lock);
    std::vector<std::future<std::optional<std::vector<std::byte>>>> echoes;
    std::string users = " [" + id(first) + "]";
    for (TestClient* client : {&r1, &r2, &second, &late}) {
        users = " " + id(*client) + users;
        open(*client, u"shelf", "shelf - " + users + "\n\n");
        ASSERT_TRUE(client->send(lockCode(client == &second ? protocol::LockMode::Exclusive
                                                            : protocol::LockMode::Shared)));
        echoes.push_back(client->receive());
        // Queued in this order: each waits for its place before the next asks.
        ASSERT_TRUE(pollUntil([&] {
            const auto state = readStatus(fromUtf8(server.pipeName()));
            return !state.empty() && state[0].waiters.size() == echoes.size();
        }));
    }
    ASSERT_TRUE(first.send(protocol::Unlock));
    ASSERT_TRUE(readyWithin(echoes[0], 20s));
    ASSERT_TRUE(readyWithin(echoes[1], 20s));
    EXPECT_TRUE(echoes[0].get().has_value());
    EXPECT_TRUE(echoes[1].get().has_value());
    const std::string shares = "shelf -  " + id(late) + " " + id(second) + " <" + id(r2) + "> <" +
                               id(r1) + "> " + id(first) + "\n\n";
    EXPECT_TRUE(server.waitForListing(shares)) << server.listing();
    EXPECT_FALSE(readyWithin(echoes[2], 0ms)) << "the writer overtook a share";
    ASSERT_TRUE(r1.send(protocol::Unlock));
    ASSERT_TRUE(r2.send(protocol::Unlock));
    ASSERT_TRUE(readyWithin(echoes[2], 20s));
    EXPECT_FALSE(readyWithin(echoes[3], 0ms)) << "the late reader overtook the writer";
    ASSERT_TRUE(second.send(protocol::Unlock));
    ASSERT_TRUE(readyWithin(echoes[3], 20s));
    EXPECT_TRUE(server.waitForListing("shelf -  <" + id(late) + "> " + id(second) + " " + id(r2) +
                                      " " + id(r1) + " " + id(first) + "\n\n"))
        << server.listing();
}

// --log names the mode: a line about a share ends in " (shared)"; the lines about an
// exclusive lock are as before, an exclusive holder's SharedLock among them. Every grant's line
// gives its token: a new one for each new holder, above the ones before, and the one it keeps
// for a count-up.
TEST(SessionLogTest, LinesAboutASharedLockSaySo) {
    const std::string pipe = uniquePipeName("log-shared");
    const std::string err = tempPath("log-shared-err");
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
    std::vector<std::string> expected;
    const auto logged = [&](const TestClient& who, const std::string& event) {
        expected.push_back("thread " + id(who) + " lock \"l\": " + event);
        return pollUntil([&] {
            const std::string text = readFile(err);
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >=
                   expected.size();
        });
    };
    ASSERT_TRUE(a->send(protocol::Open, u"l"));
    ASSERT_TRUE(logged(*a, "open"));
    ASSERT_TRUE(a->send(protocol::SharedLock));
    ASSERT_TRUE(logged(*a, "granted after 0 ms, token {a} (shared)"));
    ASSERT_TRUE(a->send(protocol::TryLock));
    ASSERT_TRUE(logged(*a, "refused (holds a share)"));
    TestClient* b = client();
    ASSERT_TRUE(b->send(protocol::Open, u"l"));
    ASSERT_TRUE(logged(*b, "open"));
    ASSERT_TRUE(b->send(protocol::Lock));
    TestClient* c = client();
    ASSERT_TRUE(c->send(protocol::Open, u"l"));
    ASSERT_TRUE(logged(*c, "open"));
    ASSERT_TRUE(c->send(protocol::SharedLock));  // behind the writer
    c->disconnect();
    ASSERT_TRUE(logged(*c, "waiter gone (shared)"));
    ASSERT_TRUE(a->send(protocol::Unlock));
    ASSERT_TRUE(logged(*a, "unlock (shared)"));
    ASSERT_TRUE(logged(*b, "granted after {ms} ms, token {b}"));
    ASSERT_TRUE(b->send(protocol::SharedLock));  // one more exclusive hold, its token kept
    ASSERT_TRUE(logged(*b, "granted after 0 ms, token {b}"));
    TestClient* d = client();
    ASSERT_TRUE(d->send(protocol::Open, u"l"));
    ASSERT_TRUE(logged(*d, "open"));
    ASSERT_TRUE(d->send(protocol::SharedLock));
    ASSERT_TRUE(b->send(protocol::Unlock));
    ASSERT_TRUE(logged(*b, "unlock"));
    ASSERT_TRUE(b->send(protocol::Unlock));
    ASSERT_TRUE(logged(*b, "unlock"));
    ASSERT_TRUE(logged(*d, "granted after {ms} ms, token {c} (shared)"));
    d->disconnect();
    ASSERT_TRUE(logged(*d, "holder gone (shared)"));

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

TEST(SessionStartTest, ServerStartedWithoutStandardStreamsNeverWritesIntoAConnection) {
    if (linesEndWithCarriageReturn()) {
        GTEST_SKIP() << "a Windows process never has its standard handles filled in by itself";
    }
    const std::string pipe = uniquePipeName("closed-std");
    auto server = ChildProcess::start(
        {{"/bin/sh", "-c", "exec \"$0\" \"$1\" <&- >&- 2>&-", programPath("latchyard"), pipe},
         "",
         "",
         false});
    std::optional<TestClient> first;
    ASSERT_TRUE(pollUntil([&] {
        first.emplace(pipe);
        return first->connected();
    }));
    // With the screens going to descriptor 1, the first connection would read a screen here.
    ASSERT_TRUE(first->send(protocol::Open, u"s"));
    ASSERT_TRUE(first->send(4));
    const Request lock = first->request(protocol::Lock, u"s");
    ASSERT_TRUE(first->send(lock));
    auto echo = first->receive();
    ASSERT_TRUE(readyWithin(echo, 20s));
    const auto bytes = echo.get();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, std::vector<std::byte>(lock.bytes().begin(), lock.bytes().end()));
    EXPECT_TRUE(server.running());
}

// A client connects and ends, and its process id goes to another process; the connection
// lives on in a child of the client. An Open in the name of the new process's thread is not
// the peer's: the server pins the process that connected.
TEST(SessionPeerTest, OpenInTheNameOfAProcessThatTookOverThePeersIdIsRefused) {
    const std::string lastPid = "/proc/sys/kernel/ns_last_pid";
    if (linesEndWithCarriageReturn() || !std::ofstream(lastPid, std::ios::app)) {
        GTEST_SKIP() << "needs Linux and the right to choose the next process id (root)";
    }
    ServerProcess server("recycled");
    const std::string out = tempPath("orphan-out");
    const std::string file = tempPath("orphan-thread");
    auto client = ChildProcess::start(
        {{programPath("platform_helper"), "orphan", server.pipeName(), file}, out, "", false});
    ASSERT_EQ(client.wait(), 0);
    std::uint32_t pid = 0;
    ASSERT_TRUE(pollUntil([&] { return static_cast<bool>(std::istringstream(readFile(out)) >> pid); }));

    std::optional<ChildProcess> usurper;
    for (int attempt = 0; attempt < 50 && !usurper; ++attempt) {
        std::ofstream(lastPid) << pid - 1;
        ChildProcess candidate = ChildProcess::start({{"/bin/sleep", "60"}, "", "", false});
        if (candidate.pid() == pid) {
            usurper = std::move(candidate);
        }
    }
    if (!usurper) {
        GTEST_SKIP() << "process id " << pid << " could not be had again";
    }
    // The id of the usurper's main thread is the recycled process id.
    std::ofstream(file) << pid;
    ASSERT_TRUE(pollUntil([&] {
        const std::string text = readFile(out);
        return text.find("ended") != std::string::npos || text.find("open") != std::string::npos;
    }));
    EXPECT_NE(readFile(out).find("ended"), std::string::npos) << server.listing();
    EXPECT_EQ(server.refreshes(), 0u) << server.listing();
}

}  // namespace
}  // namespace latch::test
