// The platform layer's contract, as latchyard and latchhand rely on it. Written only against
// the platform headers and tests/support, so the same file runs against every backend.
#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "platform/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/request.h"
#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/inheritable_file.h"
#include "tests/support/resources.h"

namespace latch::platform {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::pollUntil;
TEST(StartThread, RunsTheRoutineOnAnotherThread) {
    std::atomic<ThreadId> ranOn{0};
    ASSERT_TRUE(startThread([&] { ranOn = currentThreadId(); }));
    ASSERT_TRUE(pollUntil([&] { return ranOn.load() != 0; }));
    EXPECT_NE(ranOn.load(), currentThreadId());
}


struct HelperThread {
    ThreadId thread = 0;
    ProcessId process = 0;
    ThreadId mainThread = 0;  // the process id on Linux, another number on Windows
};

// The first line platform_helper writes: "THREAD_ID PROCESS_ID MAIN_THREAD_ID".
HelperThread readIds(const std::string& output) {
    HelperThread ids;
    EXPECT_TRUE(pollUntil([&] {
        std::istringstream line(test::readFile(output));
        return static_cast<bool>(line >> ids.thread >> ids.process >> ids.mainThread);
    }));
    return ids;
}

// ---- Pipes --------------------------------------------------------------------------------------

std::u16string uniquePath(std::string_view stem) {
    return pipePath(fromUtf8(test::uniquePipeName(stem)));
}

// A connected pair of pipe ends in this process.
struct PipePair {
    PipeListener listener;
    PipeConnection client;
    PipeConnection server;

    explicit PipePair(const std::u16string& path)
        : listener(PipeListener::create(path)),
          client(PipeConnection::connect(path)),
          server(listener.accept()) {}
};

std::vector<std::byte> pattern(std::size_t size) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::byte>((i * 7 + size) & 0xff);
    }
    return bytes;
}

// Accepts the next client of `listener` on a thread of its own, so a client that never comes
// fails the test instead of hanging it.
std::optional<PipeConnection> acceptInTime(PipeListener& listener, const std::u16string& path) {
    std::optional<PipeConnection> accepted;
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        accepted = listener.accept();
        done = true;
    });
    const bool inTime = pollUntil([&] { return done.load(); });
    if (!inTime) {
        PipeConnection unblock = PipeConnection::connect(path);
        acceptor.join();
        return std::nullopt;
    }
    acceptor.join();
    return accepted;
}

TEST(Pipe, MessagesKeepTheirBoundariesAndTrueSizes) {
    PipePair pipe(uniquePath("sizes"));
    // Sizes around the 520-byte record: longer, shorter, exact.
    const std::size_t sizes[] = {600, 100, 520, 1};
    for (std::size_t size : sizes) {
        ASSERT_TRUE(pipe.client.write(pattern(size)));
    }
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::vector<std::byte> buffer(kRequestSize, std::byte{0xEE});
        const auto received = pipe.server.read(buffer);
        ASSERT_EQ(received, size);
        const auto sent = pattern(size);
        const std::size_t kept = std::min(size, buffer.size());
        EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(kept),
                               buffer.begin()));
        // Nothing beyond the message is written into the buffer.
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(kept), buffer.end(),
                                [](std::byte b) { return b == std::byte{0xEE}; }));
    }
}

TEST(Pipe, BothDirections) {
    PipePair pipe(uniquePath("echo"));
    Request request;
    request.threadId = currentThreadId();
    request.command = protocol::Lock;
    request.setName(u"zażółć");
    ASSERT_TRUE(pipe.client.write(request.bytes()));

    Request received;
    ASSERT_EQ(pipe.server.read(received.bytes()), kRequestSize);
    EXPECT_EQ(std::memcmp(&received, &request, kRequestSize), 0);

    ASSERT_TRUE(pipe.server.write(received.bytes()));
    Request echo;
    ASSERT_EQ(pipe.client.read(echo.bytes()), kRequestSize);
    EXPECT_EQ(std::memcmp(&echo, &request, kRequestSize), 0);
}

TEST(Pipe, ReadWithTimeoutTimesOutThenReads) {
    PipePair pipe(uniquePath("timeout"));
    std::byte buffer[kRequestSize];
    bool timedOut = false;
    EXPECT_EQ(pipe.server.read(buffer, 20ms, &timedOut), std::nullopt);
    EXPECT_TRUE(timedOut);

    ASSERT_TRUE(pipe.client.write(pattern(8)));
    EXPECT_EQ(pipe.server.read(buffer, 10s, &timedOut), 8u);
    EXPECT_FALSE(timedOut);
}

TEST(Pipe, PeerCloseEndsReadsAfterWhatItSent) {
    PipePair pipe(uniquePath("close"));
    ASSERT_TRUE(pipe.client.write(pattern(520)));
    pipe.client.flush();
    pipe.client = PipeConnection();  // closes the client end

    std::byte buffer[kRequestSize];
    EXPECT_EQ(pipe.server.read(buffer), kRequestSize);  // still readable after the close
    bool timedOut = true;
    EXPECT_EQ(pipe.server.read(buffer, 10s, &timedOut), std::nullopt);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(pipe.server.read(buffer), std::nullopt);
    // A write to the closed peer fails instead of ending the process.
    EXPECT_FALSE(pipe.server.write(pattern(520)));
}

TEST(Pipe, DisconnectEndsTheClientsReads) {
    PipePair pipe(uniquePath("disconnect"));
    pipe.server.disconnect();
    std::byte buffer[kRequestSize];
    EXPECT_EQ(pipe.client.read(buffer, 10s), std::nullopt);
    EXPECT_FALSE(pipe.client.write(pattern(520)));
}

// A server end's flush lets a client that reads get everything, but does not wait for one
// that never reads: such a client cannot hold the end of its session.
TEST(Pipe, ServerFlushDoesNotWaitForAClientThatNeverReads) {
    PipePair pipe(uniquePath("flush-idle"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pipe.server.write(pattern(kRequestSize)));
    }
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        pipe.server.flush();
        flushed = true;
    });
    const bool inTime = pollUntil([&] { return flushed.load(); }, 10s);
    if (!inTime) {
        std::byte buffer[kRequestSize];  // reads, so the flush ends and the test fails
        for (int i = 0; i < 3; ++i) {
            pipe.client.read(buffer, 1s);
        }
    }
    flusher.join();
    EXPECT_TRUE(inTime) << "the flush waited for a client that does not read";
}

TEST(Pipe, ServerFlushLetsAReadingClientReadEverything) {
    PipePair pipe(uniquePath("flush-read"));
    const std::size_t sizes[] = {kRequestSize, 100, 1};
    for (const std::size_t size : sizes) {
        ASSERT_TRUE(pipe.server.write(pattern(size)));
    }
    std::thread flusher([&] { pipe.server.flush(); });
    std::byte buffer[kRequestSize];
    for (const std::size_t size : sizes) {
        EXPECT_EQ(pipe.client.read(buffer, 10s), size);
    }
    flusher.join();
    pipe.server.disconnect();
    EXPECT_EQ(pipe.client.read(buffer, 10s), std::nullopt);
}

TEST(Pipe, PeerIsTheOtherProcess) {
    const std::string name = test::uniquePipeName("peer");
    const std::u16string path = pipePath(fromUtf8(name));
    PipeListener listener = PipeListener::create(path);
    ChildProcess child =
        ChildProcess::start({{test::programPath("platform_helper"), "send", name}, "", "", true});
    auto accepted = acceptInTime(listener, path);
    ASSERT_TRUE(accepted.has_value()) << "the helper did not connect";
    PipeConnection& connection = *accepted;

    const auto peer = connection.peer();
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->processId, child.pid());
    EXPECT_TRUE(peer->trusted);  // the same user

    Request request;
    ASSERT_EQ(connection.read(request.bytes(), 10s), kRequestSize);
    EXPECT_EQ(request.nameText(), u"helper");
    // The thread that sent it is one of the peer's; the tests's own thread is not.
    EXPECT_TRUE(ThreadWatch::open(connection, request.threadId).valid());
    EXPECT_FALSE(ThreadWatch::open(connection, currentThreadId()).valid());

    child.closeStdin();  // the helper ends, and with it its end of the pipe
    EXPECT_EQ(connection.read(request.bytes(), 10s), std::nullopt);
    EXPECT_EQ(child.wait(), 0);
}

// A child started through ChildProcess gets its standard streams and nothing else of this
// process: not a handle that would be inherited (ctest's output pipes are such handles of a
// test, and a child left running with a copy would keep ctest waiting for their end).
TEST(ChildStart, AHandleThatWouldBeInheritedStaysWithTheParent) {
    const std::string file = test::tempPath("inheritable");
    const std::string output = test::tempPath("holds");
    test::InheritableFile inheritable(file);
    // The helper itself tells a handle it has from one it has not.
    ASSERT_TRUE(test::handleIsOpenOn(inheritable.value(), file));
    ChildProcess child = ChildProcess::start(
        {{test::programPath("platform_helper"), "holds", std::to_string(inheritable.value()), file},
         output, "", false});
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(test::readFile(output), "not held\n");
}

// A test's temporary files go at its end while children that are ending still remove or hold
// some of them. An entry that goes before its turn counts as removed; a file held open goes
// once its holder lets it go. The removal runs on a thread of its own, so that one that never
// ends fails the test rather than holding it.
TEST(TempFiles, TreeGoesWhileOthersRemoveAndHoldItsFiles) {
    namespace fs = std::filesystem;
    const std::string root = test::tempPath("tree");
    constexpr int kFiles = 300;
    fs::create_directories(root + "/inner");
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back(root + (i % 2 == 0 ? "/f" : "/inner/f") + std::to_string(i));
        std::ofstream(files.back()) << i;
    }
    auto held = std::make_unique<std::ofstream>(root + "/held");
    *held << "held" << std::flush;
    std::thread remover([&] {
        for (auto file = files.rbegin(); file != files.rend(); ++file) {
            std::error_code ignored;
            fs::remove(*file, ignored);
        }
        std::this_thread::sleep_for(100ms);  // the holder lets go while the removal runs
        held.reset();
    });
    auto removed = std::make_shared<std::promise<bool>>();
    std::future<bool> result = removed->get_future();
    std::thread([root, removed] { removed->set_value(test::removeTree(root, 10s)); }).detach();
    const bool ended = result.wait_for(20s) == std::future_status::ready;
    remover.join();
    ASSERT_TRUE(ended) << "the removal of " << root << " did not end";
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(fs::exists(root));
}

TEST(Pipe, ClientSeesTheServerAsPeer) {
    PipePair pipe(uniquePath("server-peer"));
    const auto peer = pipe.client.peer();
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->processId, currentProcessId());
    EXPECT_TRUE(peer->trusted);
}

TEST(PipeListener, APathIsServedOnceAndFreedWithItsListener) {
    if (test::runningUnderWine()) {
        GTEST_SKIP() << "wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE, so a second server of a "
                        "path is refused only on Windows itself";
    }
    const std::u16string path = uniquePath("twice");
    {
        PipeListener first = PipeListener::create(path);
        EXPECT_THROW(PipeListener::create(path), SystemError);
    }
    EXPECT_NO_THROW(PipeListener::create(path));
}

// A stopped server lets its name go before it ends its sessions, so their clients find the
// name unserved and can tell a stop from a refusal.
TEST(PipeListener, ReleaseLetsTheNameGoWhileTheListenerLives) {
    const std::u16string path = uniquePath("release");
    PipeListener listener = PipeListener::create(path);
    listener.stop();
    listener.release();
    EXPECT_THROW(PipeConnection::connect(path), SystemError);
    EXPECT_NO_THROW(PipeListener::create(path));
}

TEST(PipeListener, RefusesWhatCannotBeServedOrReached) {
    const std::u16string tooLong = pipePath(std::u16string(300, u'x'));
    EXPECT_THROW(PipeListener::create(tooLong), SystemError);
    EXPECT_THROW(PipeConnection::connect(tooLong), SystemError);
    EXPECT_THROW(PipeConnection::connect(uniquePath("nobody")), SystemError);
}

TEST(PipeListener, ErrorsNameThePath) {
    const std::u16string path = uniquePath("named");
    const std::string utf8 = toUtf8(path);
    try {
        PipeConnection::connect(path);
        ADD_FAILURE() << "connected to a path nobody serves";
    } catch (const SystemError& error) {
        EXPECT_NE(std::string(error.what()).find(utf8), std::string::npos) << error.what();
        EXPECT_NE(error.code(), 0);
    }
}

// ---- Waiting for a client ----------------------------------------------------------------------

// Runs waitForClient on a thread of its own, so a wait that never returns fails the test
// instead of hanging it; `unblock` must then make the wait return.
ClientEvent waitInTime(PipeConnection& connection, const ThreadWatch* thread, const Event* wake,
                       bool message, bool room, const std::function<void()>& unblock) {
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        result = static_cast<int>(waitForClient(connection, thread, wake, message, room));
    });
    const bool returned = pollUntil([&] { return result.load() != -1; });
    if (!returned) {
        unblock();
    }
    waiter.join();
    EXPECT_TRUE(returned) << "the wait did not return in time";
    return returned ? static_cast<ClientEvent>(result.load()) : ClientEvent::Failed;
}

TEST(WaitForClient, MessagesComeBeforeTheEndAndAZeroLengthOneIsAMessage) {
    PipePair pipe(uniquePath("wait-order"));
    ASSERT_TRUE(pipe.client.write(pattern(520)));
    ASSERT_TRUE(pipe.client.write({}));
    ASSERT_TRUE(pipe.client.write(pattern(3)));

    std::vector<std::size_t> sizes;
    const auto unblock = [&] { pipe.server.disconnect(); };
    for (int i = 0; i < 10; ++i) {
        if (sizes.size() == 3) {
            // What it sends stays readable after it has gone; a zero-length message just
            // before its end could not be told from that end, so none is sent here.
            ASSERT_TRUE(pipe.client.write(pattern(7)));
            pipe.client = PipeConnection();
        }
        const ClientEvent event = waitInTime(pipe.server, nullptr, nullptr, true, false, unblock);
        if (event == ClientEvent::ConnectionEnded) {
            break;
        }
        ASSERT_EQ(event, ClientEvent::Message);
        std::byte buffer[kRequestSize];
        const auto size = pipe.server.receive(buffer);
        if (!size) {
            break;
        }
        sizes.push_back(*size);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{520, 0, 3, 7}));
}

TEST(WaitForClient, WithoutMessagesItWakesForTheEventAndTheEnd) {
    PipePair pipe(uniquePath("wait-wake"));
    Event wake = Event::create();
    ASSERT_TRUE(pipe.client.write(pattern(520)));
    wake.set();
    wake.set();  // a second set before the wait does not count twice
    const auto unblock = [&] { pipe.server.disconnect(); };
    // A message waits unread; the wait that asks for none reports the event instead.
    EXPECT_EQ(waitInTime(pipe.server, nullptr, &wake, false, false, unblock), ClientEvent::Woken);
    // The wake was consumed: now only the end of the connection ends the wait.
    std::thread closer([&] { pipe.client = PipeConnection(); });
    EXPECT_EQ(waitInTime(pipe.server, nullptr, &wake, false, false, unblock),
              ClientEvent::ConnectionEnded);
    closer.join();
}

TEST(WaitForClient, WithoutMessagesWhatComesIsKeptAndTheEndIsStillSeen) {
    // A session with a Lock queued waits for no message, but must see its client go even when
    // the client sent more requests first; those stay readable, in order.
    PipePair pipe(uniquePath("wait-keep"));
    Event wake = Event::create();
    std::thread client([&] {
        pipe.client.write(pattern(520));
        pipe.client.write(pattern(3));
        pipe.client = PipeConnection();
    });
    const auto unblock = [&] { pipe.server.disconnect(); };
    EXPECT_EQ(waitInTime(pipe.server, nullptr, &wake, false, false, unblock),
              ClientEvent::ConnectionEnded);
    client.join();
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 10; ++i) {
        if (waitInTime(pipe.server, nullptr, nullptr, true, false, unblock) !=
            ClientEvent::Message) {
            break;
        }
        std::byte buffer[kRequestSize];
        const auto size = pipe.server.receive(buffer);
        if (!size) {
            break;
        }
        sizes.push_back(*size);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{520, 3}));
}

TEST(WaitForClient, DisconnectInAnotherThreadEndsTheWait) {
    // A session that cannot deliver a grant parts the waiter's connection from the releasing
    // thread, while the waiter's own session waits on it.
    PipePair pipe(uniquePath("wait-disconnect"));
    ASSERT_TRUE(pipe.client.write(pattern(520)));
    const auto unblock = [&] { pipe.client = PipeConnection(); };
    ASSERT_EQ(waitInTime(pipe.server, nullptr, nullptr, true, false, unblock),
              ClientEvent::Message);
    std::byte buffer[kRequestSize];
    ASSERT_EQ(pipe.server.receive(buffer), kRequestSize);
    std::thread parting([&] { pipe.server.disconnect(); });
    const ClientEvent event = waitInTime(pipe.server, nullptr, nullptr, true, false, unblock);
    parting.join();
    // The end, or a message that reads as the end (Linux: the socket reads as closed).
    if (event == ClientEvent::Message) {
        EXPECT_EQ(pipe.server.receive(buffer), std::nullopt);
    } else {
        EXPECT_EQ(event, ClientEvent::ConnectionEnded);
    }
}

TEST(WaitForClient, FailsWhenAHandleIsMissing) {
    PipePair pipe(uniquePath("wait-missing"));
    PipeConnection none;
    const ThreadWatch empty;
    const Event noEvent;
    EXPECT_EQ(waitForClient(none, nullptr, nullptr, true, false), ClientEvent::Failed);
    EXPECT_EQ(waitForClient(pipe.server, &empty, nullptr, true, false), ClientEvent::Failed);
    EXPECT_EQ(waitForClient(pipe.server, nullptr, &noEvent, true, false), ClientEvent::Failed);
}

TEST(TrySend, NeverWaitsAndTellsFullFromGone) {
    PipePair pipe(uniquePath("try-send"));
    const auto unblock = [&] { pipe.server.disconnect(); };
    EXPECT_EQ(waitInTime(pipe.server, nullptr, nullptr, false, true, unblock), ClientEvent::Room);
    // A client that never reads: sends succeed until its connection is full, then say so.
    std::size_t sent = 0;
    PipeConnection::SendResult result = PipeConnection::SendResult::Sent;
    while (sent < 100000 && (result = pipe.server.trySend(pattern(520))) ==
                                PipeConnection::SendResult::Sent) {
        ++sent;
    }
    ASSERT_EQ(result, PipeConnection::SendResult::Full) << "after " << sent << " messages";
    ASSERT_GE(sent, 1u);
    // Once the client reads them all, there is room again.
    std::thread reader([&] {
        std::byte buffer[kRequestSize];
        for (std::size_t i = 0; i < sent; ++i) {
            pipe.client.read(buffer, 10s);
        }
    });
    EXPECT_EQ(waitInTime(pipe.server, nullptr, nullptr, false, true, unblock), ClientEvent::Room);
    reader.join();
    EXPECT_EQ(pipe.server.trySend(pattern(520)), PipeConnection::SendResult::Sent);

    pipe.client = PipeConnection();
    EXPECT_TRUE(pollUntil([&] {
        return pipe.server.trySend(pattern(520)) == PipeConnection::SendResult::Failed;
    }));
}

TEST(TrySend, WhatItSentArrivesAfterTheSendingThreadHasEnded) {
    // A releasing session sends a grant on another session's connection and may end right
    // after; a message the peer has no room for yet must reach it all the same.
    PipePair pipe(uniquePath("try-send-thread"));
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> done{false};
    PipeConnection::SendResult result = PipeConnection::SendResult::Sent;
    // A detached thread, as the server's sessions run on; its end is not waited for here.
    ASSERT_TRUE(startThread([&] {
        while (sent < 100000 &&
               (result = pipe.server.trySend(pattern(520))) == PipeConnection::SendResult::Sent) {
            ++sent;
        }
        done = true;
    }));
    ASSERT_TRUE(pollUntil([&] { return done.load(); }));
    ASSERT_EQ(result, PipeConnection::SendResult::Full) << "after " << sent << " messages";
    std::byte buffer[kRequestSize];
    for (std::size_t i = 0; i < sent; ++i) {
        ASSERT_EQ(pipe.client.read(buffer, 10s), kRequestSize) << "message " << i << " of " << sent;
    }
}

// ---- Thread watches ----------------------------------------------------------------------------

TEST(ThreadWatch, FollowsAThreadOfThePeerToItsEnd) {
    const std::string name = test::uniquePipeName("watch");
    const std::u16string path = pipePath(fromUtf8(name));
    PipeListener listener = PipeListener::create(path);
    const std::string output = test::tempPath("watch-helper-out");
    ChildProcess child = ChildProcess::start(
        {{test::programPath("platform_helper"), "watch", name}, output, "", true});
    auto accepted = acceptInTime(listener, path);
    ASSERT_TRUE(accepted.has_value()) << "the helper did not connect";
    PipeConnection& connection = *accepted;
    const HelperThread helper = readIds(output);
    ASSERT_NE(helper.thread, 0u);
    EXPECT_NE(helper.thread, helper.mainThread);

    // Only a running thread of the peer can be watched.
    EXPECT_FALSE(ThreadWatch::open(connection, 0).valid());
    EXPECT_FALSE(ThreadWatch::open(connection, currentThreadId()).valid());
    ThreadWatch watch = ThreadWatch::open(connection, helper.thread);
    ASSERT_TRUE(watch.valid());
    EXPECT_FALSE(watch.ended());
    ThreadWatch mainThread = ThreadWatch::open(connection, helper.mainThread);
    ASSERT_TRUE(mainThread.valid());

    const auto unblock = [&] { connection.disconnect(); };
    EXPECT_EQ(waitInTime(connection, &watch, nullptr, true, false, unblock), ClientEvent::Message);
    std::byte buffer[kRequestSize];
    EXPECT_EQ(connection.receive(buffer), kRequestSize);

    // The thread ends; its process and its connection live on, and the wait sees the end.
    ASSERT_TRUE(child.writeStdin("end\n"));
    EXPECT_EQ(waitInTime(connection, &watch, nullptr, true, false, unblock),
              ClientEvent::ThreadEnded);
    EXPECT_TRUE(watch.ended());
    EXPECT_FALSE(mainThread.ended());
    EXPECT_TRUE(child.running());
    EXPECT_FALSE(ThreadWatch::open(connection, helper.thread).valid());

    // And the process's end ends every watch on it (its connection ends with it, and the wait
    // may see either first).
    child.closeStdin();
    const ClientEvent last = waitInTime(connection, &mainThread, nullptr, false, false, unblock);
    EXPECT_TRUE(last == ClientEvent::ThreadEnded || last == ClientEvent::ConnectionEnded);
    EXPECT_TRUE(pollUntil([&] { return mainThread.ended(); }));
    EXPECT_EQ(child.wait(), 0);
    std::remove(output.c_str());
}

TEST(ThreadWatch, OwnThreadsOfAPeerInThisProcess) {
    PipePair pipe(uniquePath("watch-own"));
    EXPECT_TRUE(ThreadWatch::open(pipe.server, currentThreadId()).valid());
    EXPECT_TRUE(ThreadWatch().ended());

    std::promise<void> release;
    std::atomic<ThreadId> id{0};
    std::thread thread([&] {
        id = currentThreadId();
        release.get_future().wait();
    });
    ASSERT_TRUE(pollUntil([&] { return id.load() != 0; }));
    ThreadWatch watch = ThreadWatch::open(pipe.server, id);
    ASSERT_TRUE(watch.valid());
    EXPECT_FALSE(watch.ended());
    release.set_value();
    thread.join();
    // Without waiting for any watcher's round: only for the kernel, which lists a thread a
    // moment after its join has returned.
    EXPECT_TRUE(pollUntil([&] { return watch.ended(); }));
    const auto unblock = [&] { pipe.server.disconnect(); };
    EXPECT_EQ(waitInTime(pipe.server, &watch, nullptr, true, false, unblock),
              ClientEvent::ThreadEnded);
    EXPECT_FALSE(ThreadWatch::open(pipe.server, id).valid());
}

TEST(ThreadWatch, NoHandleToSpareIsNotAnEndedThread) {
    // A server at its descriptor limit cannot watch a running client thread; taking that for
    // the thread's end would refuse or drop the client.
    PipePair pipe(uniquePath("watch-limit"));
    const ProcessId self = currentProcessId();
    const auto open = test::processResources(self);
    // UBSan checks the type of an object it has not met before through a pipe of its own, and
    // reports a false fault when it cannot create one: let it meet SystemError, and a watch,
    // while descriptors are still to spare.
    EXPECT_THROW(PipeListener().accept(), SystemError);
    EXPECT_TRUE(ThreadWatch::open(pipe.server, currentThreadId()).valid());
    const auto previous = open ? test::setHandleLimit(self, open->handles + 8) : std::nullopt;
    if (!previous) {
        GTEST_SKIP() << "this OS sets no limit on a process's handles";
    }
    struct Restore {
        ProcessId self;
        std::uint64_t limit;
        ~Restore() { test::setHandleLimit(self, limit); }
    } restore{self, *previous};
    std::vector<Event> filler;  // takes every descriptor left below the limit
    for (std::size_t i = 0; i < open->handles + 8; ++i) {
        try {
            filler.push_back(Event::create());
        } catch (const SystemError&) {
            break;
        }
    }
    EXPECT_THROW(ThreadWatch::open(pipe.server, currentThreadId()), SystemError);
    filler.resize(filler.size() - 3);  // a watch takes up to two; a look into /proc one more
    EXPECT_TRUE(ThreadWatch::open(pipe.server, currentThreadId()).valid());
}

TEST(Fallbacks, TheSwitchForcesTheOlderWays) {
    const char* setting = std::getenv("LATCH_FALLBACK");
    if (test::linesEndWithCarriageReturn()) {
        GTEST_SKIP() << "only the Linux backend has features to fall back from";
    }
    if (setting == nullptr || std::string(setting) != "all") {
        GTEST_SKIP() << "LATCH_FALLBACK=all is not set for this run";
    }
    // The suites of a run with the switch set test the older ways only if it took effect.
    const Fallbacks inUse = fallbacksInUse();
    EXPECT_TRUE(inUse.threadWatch);
    EXPECT_TRUE(inUse.peerCheck);
}

}  // namespace
}  // namespace latch::platform

