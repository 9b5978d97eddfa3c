// The platform layer's contract, as latchyard and latchhand rely on it. Written only against
// common/platform.h and tests/support, so the same file runs against every backend.
#include "common/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/request.h"
#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/resources.h"

namespace latch::platform {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::pollUntil;
using Acquired = ThreadMutex::Acquired;

// Runs `body` on a thread of its own and waits for it to end.
template <typename Body>
void onOtherThread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST(ThreadMutex, RecursiveAcquiresNeedAsManyReleases) {
    ThreadMutex mutex;
    EXPECT_FALSE(mutex.heldByCurrentThread());
    EXPECT_EQ(mutex.acquire(), Acquired::Normally);
    EXPECT_EQ(mutex.acquire(), Acquired::Normally);
    EXPECT_EQ(mutex.acquire(), Acquired::Normally);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(mutex.heldByCurrentThread());
        EXPECT_TRUE(mutex.release());
    }
    EXPECT_FALSE(mutex.heldByCurrentThread());
    EXPECT_FALSE(mutex.release());
    // Free again: another thread takes it at once.
    onOtherThread([&] {
        EXPECT_EQ(mutex.acquire(), Acquired::Normally);
        EXPECT_TRUE(mutex.release());
    });
}

TEST(ThreadMutex, ReleaseByNonHolderFailsAndChangesNothing) {
    ThreadMutex mutex;
    mutex.acquire();
    onOtherThread([&] {
        EXPECT_FALSE(mutex.release());
        EXPECT_FALSE(mutex.heldByCurrentThread());
    });
    EXPECT_TRUE(mutex.heldByCurrentThread());
    EXPECT_TRUE(mutex.release());
    EXPECT_FALSE(mutex.release());
}

TEST(ThreadMutex, HolderThreadEndingHandsItToTheWaiterAsAbandoned) {
    ThreadMutex mutex;
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        mutex.acquire();
        mutex.acquire();  // held twice, yet its end frees it wholly
        holding = true;
        // Ends, still holding, once the waiter has queued.
        EXPECT_TRUE(pollUntil([&] { return mutex.waiterCount() == 1; }));
    });
    ASSERT_TRUE(pollUntil([&] { return holding.load(); }));
    std::atomic<bool> granted{false};
    Acquired how = Acquired::Normally;
    std::thread waiter([&] {
        how = mutex.acquire();
        granted = true;
        EXPECT_TRUE(mutex.heldByCurrentThread());
        EXPECT_TRUE(mutex.release());  // held once: one release frees it
        EXPECT_FALSE(mutex.heldByCurrentThread());
    });
    holder.join();
    waiter.join();
    EXPECT_TRUE(granted);
    EXPECT_EQ(how, Acquired::Abandoned);
}

TEST(ThreadMutex, HolderEndingWithNoWaiterTellsTheNextAcquirer) {
    ThreadMutex mutex;
    onOtherThread([&] { mutex.acquire(); });
    EXPECT_EQ(mutex.acquire(), Acquired::Abandoned);
    EXPECT_TRUE(mutex.release());
    EXPECT_EQ(mutex.acquire(), Acquired::Normally);
    EXPECT_TRUE(mutex.release());
}

TEST(ThreadMutex, WaitersAreServedInArrivalOrderWithoutBarging) {
    ThreadMutex mutex;
    std::mutex orderGuard;
    std::vector<std::size_t> order;
    mutex.acquire();
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < 3; ++i) {
        // Each waiter is started only once the previous one has queued, so i is arrival order.
        waiters.emplace_back([&, i] {
            EXPECT_EQ(mutex.acquire(), Acquired::Normally);
            {
                std::lock_guard lock(orderGuard);
                order.push_back(i);
            }
            mutex.release();
        });
        EXPECT_TRUE(pollUntil([&] { return mutex.waiterCount() == i + 1; }));
    }
    // The releaser asks again at once: it must queue behind the three waiters.
    mutex.release();
    mutex.acquire();
    {
        std::lock_guard lock(orderGuard);
        order.push_back(99);
    }
    mutex.release();
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 99}));
}

TEST(ThreadMutex, DestroyingItWhileHoldingItIsSafe) {
    auto mutex = std::make_unique<ThreadMutex>();
    mutex->acquire();
    mutex->acquire();
    mutex.reset();
    // And the thread's record of what it holds does not trip over it at thread end.
    onOtherThread([] {
        ThreadMutex held;
        held.acquire();
        ThreadMutex moved(std::move(held));
        EXPECT_TRUE(moved.heldByCurrentThread());
    });
}

// ---- Events and waits
// ----------------------------------------------------------------------------

TEST(Event, IsAutoReset) {
    Event event = Event::create();
    Event other = Event::create();
    event.set();
    event.set();  // a second set before the wait does not count twice
    EXPECT_EQ(waitAny({&event.handle()}), 0);
    // The wait consumed the signal: with `other` set, the wait reports `other`.
    other.set();
    EXPECT_EQ(waitAny({&event.handle(), &other.handle()}), 1);
}

TEST(WaitAny, ReturnsTheLowestSignalledIndex) {
    Event first = Event::create();
    Event second = Event::create();
    Event third = Event::create();
    second.set();
    third.set();
    EXPECT_EQ(waitAny({&first.handle(), &second.handle(), &third.handle()}), 1);
    EXPECT_EQ(waitAny({&first.handle(), &second.handle(), &third.handle()}), 2);
}

TEST(WaitAny, FailsWhenAHandleIsMissing) {
    Event set = Event::create();
    set.set();
    Handle missing;
    ThreadHandle none;
    EXPECT_EQ(waitAny({&missing}), kWaitFailed);
    EXPECT_EQ(waitAny({&set.handle(), &none.handle()}), kWaitFailed);
    EXPECT_EQ(waitAny({&none.handle(), &set.handle()}), kWaitFailed);
}

// ---- Threads ------------------------------------------------------------------------------------

// Waits for `handle` on a thread of its own, so a wait that never returns shows as a failed
// expectation instead of a hung test; `unblock` must then make the wait return.
bool signalledInTime(const Handle& handle, const std::function<void()>& unblock) {
    std::atomic<int> result{kWaitFailed - 1};
    std::thread waiter([&] { result = waitAny({&handle}); });
    const bool returned = pollUntil([&] { return result.load() != kWaitFailed - 1; });
    if (!returned) {
        unblock();
    }
    waiter.join();
    return returned && result.load() == 0;
}

struct HelperThread {
    ThreadId thread = 0;
    ProcessId process = 0;
};

// Starts platform_helper with a thread of its own and reads that thread's and process's ids.
HelperThread startHelperThread(ChildProcess& child, const std::string& output) {
    child =
        ChildProcess::start({{test::programPath("platform_helper"), "thread"}, output, "", true});
    HelperThread ids;
    EXPECT_TRUE(pollUntil([&] {
        std::istringstream line(test::readFile(output));
        return static_cast<bool>(line >> ids.thread >> ids.process);
    }));
    return ids;
}

TEST(ThreadHandle, OnAnotherProcessesThreadIsSignalledWhenItEnds) {
    ChildProcess child;
    const std::string output = test::tempPath("platform-helper-out");
    const HelperThread helper = startHelperThread(child, output);
    ASSERT_NE(helper.thread, 0u);
    EXPECT_EQ(helper.process, child.pid());
    EXPECT_NE(helper.thread, helper.process);  // not the main thread
    EXPECT_TRUE(threadBelongsToProcess(helper.thread, helper.process));
    EXPECT_FALSE(threadBelongsToProcess(helper.thread, currentProcessId()));

    ThreadHandle handle = ThreadHandle::open(helper.thread);
    ASSERT_TRUE(handle.valid());
    EXPECT_FALSE(handle.ended());
    // Still running: a set event beside it is what the wait reports.
    Event signalled = Event::create();
    signalled.set();
    EXPECT_EQ(waitAny({&handle.handle(), &signalled.handle()}), 1);

    ASSERT_TRUE(child.writeStdin("end\n"));
    EXPECT_TRUE(signalledInTime(handle.handle(), [&] { child.kill(); }));
    EXPECT_TRUE(handle.ended());
    // The process lives on without that thread, which can no longer be opened.
    EXPECT_TRUE(child.running());
    EXPECT_TRUE(pollUntil([&] { return !ThreadHandle::open(helper.thread).valid(); }));
    EXPECT_TRUE(pollUntil([&] { return !threadBelongsToProcess(helper.thread, helper.process); }));

    child.closeStdin();
    EXPECT_EQ(child.wait(), 0);
    std::remove(output.c_str());
}

TEST(ThreadHandle, OnOwnThreadsAndTheirEnd) {
    EXPECT_TRUE(threadBelongsToProcess(currentThreadId(), currentProcessId()));
    EXPECT_FALSE(ThreadHandle::open(0).valid());
    EXPECT_TRUE(ThreadHandle().ended());

    std::atomic<ThreadId> ended{0};
    std::thread([&] { ended = currentThreadId(); }).join();
    ASSERT_NE(ended.load(), 0u);
    EXPECT_NE(ended.load(), currentThreadId());
    EXPECT_TRUE(pollUntil([&] { return !ThreadHandle::open(ended).valid(); }));
    EXPECT_TRUE(pollUntil([&] { return !threadBelongsToProcess(ended, currentProcessId()); }));
}

TEST(ThreadHandle, NoHandleToSpareIsNotAnEndedThread) {
    // A server at its descriptor limit cannot open a running client thread; taking that for
    // the thread's end would close the client's membership.
    const ProcessId self = currentProcessId();
    const auto open = test::processResources(self);
    // UBSan checks the type of an object it has not met before through a pipe of its own, and
    // reports a false fault when it cannot create one: let it meet SystemError while descriptors
    // are still to spare.
    EXPECT_THROW(PipeListener().accept(), SystemError);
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
    EXPECT_THROW(ThreadHandle::open(currentThreadId()), SystemError);
    filler.pop_back();
    EXPECT_TRUE(ThreadHandle::open(currentThreadId()).valid());
}

TEST(StartThread, RunsTheRoutineOnAnotherThread) {
    std::atomic<ThreadId> ranOn{0};
    ASSERT_TRUE(startThread([&] { ranOn = currentThreadId(); }));
    ASSERT_TRUE(pollUntil([&] { return ranOn.load() != 0; }));
    EXPECT_NE(ranOn.load(), currentThreadId());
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
    request.command = Lock;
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
    EXPECT_TRUE(threadBelongsToProcess(request.threadId, peer->processId));
    EXPECT_FALSE(threadBelongsToProcess(request.threadId, currentProcessId()));

    child.closeStdin();  // the helper ends, and with it its end of the pipe
    EXPECT_EQ(connection.read(request.bytes(), 10s), std::nullopt);
    EXPECT_EQ(child.wait(), 0);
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

}  // namespace
}  // namespace latch::platform
