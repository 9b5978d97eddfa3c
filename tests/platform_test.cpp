// The platform layer's contract, as latchyard and latchhand rely on it. Written only against
// common/platform.h and tests/support, so the same file runs against every backend.
#include "common/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace latch::platform {
namespace {

using namespace std::chrono_literals;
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

}  // namespace
}  // namespace latch::platform
