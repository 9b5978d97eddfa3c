// The lock registry: memberships, the owner mark, and the lock's handle as it belongs to
// threads. Threads that must own a lock are Actors, so a test can script which thread does what.
#include "server/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/child_process.h"

namespace latch {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded sanitizer build; a correct run never comes near it.
constexpr auto kDeadline = 10s;

// A thread that runs the tasks given to it, one at a time, in order.
class Actor {
  public:
    Actor() : thread_([this] { serve(); }) {}
    ~Actor() { end(); }

    // Starts `task` on the actor's thread; the future is ready when it has run.
    std::future<void> post(std::function<void()> task) {
        std::packaged_task<void()> packaged(std::move(task));
        auto done = packaged.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(packaged));
        }
        wake_.notify_one();
        return done;
    }

    // Runs `task` on the actor's thread and returns when it has run.
    void run(std::function<void()> task) {
        auto done = post(std::move(task));
        ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
        done.get();
    }

    // Lets the thread finish its tasks and end; returns once it has ended.
    void end() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    void serve() {
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) {
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// Two actors; `a`, which takes locks first in each test, ends first, so that a `b` left waiting
// by a failed check still gets the lock and can end too.
struct Actors {
    Actor b;
    Actor a;
};

bool ready(std::future<void>& done, std::chrono::milliseconds wait = 0ms) {
    return done.wait_for(wait) == std::future_status::ready;
}

// Waits, with a deadline, until `count` threads queue on the lock of `mutex`.
bool waitersQueue(const Mutex& mutex, std::size_t count) {
    return test::pollUntil([&] { return mutex.waiterCount() >= count; }, kDeadline);
}

// A registry in which two actors opened the lock X: first `a`, as thread 1, then `b`, as
// thread 2. The actors end before the users and the registry go.
class RegistryWithTwoUsers : public ::testing::Test {
  protected:
    void SetUp() override {
        a.run([&] { userA = registry.open(u"X", 1); });
        b.run([&] { userB = registry.open(u"X", 2); });
    }

    MutexBase registry;
    MutexUser userA;
    MutexUser userB;
    Actors actors;
    Actor& a = actors.a;
    Actor& b = actors.b;
};

TEST(Registry, FirstOpenCreatesTheLockAndLaterOpensGoInFront) {
    MutexBase registry;
    const MutexUser first = registry.open(u"X", 1);
    ASSERT_TRUE(first.hasMutex());
    EXPECT_EQ(first.name, u"X");
    EXPECT_EQ(first.threadId, 1u);
    EXPECT_EQ(*first.position, 1u);
    EXPECT_EQ(registry.toString(), u"X -  1\n");

    const MutexUser second = registry.open(u"X", 2);
    EXPECT_EQ(second.mutex, first.mutex);
    EXPECT_EQ(*second.position, 2u);
    EXPECT_EQ(registry.toString(), u"X -  2 1\n");

    // Case is kept: another name, another lock.
    const MutexUser other = registry.open(u"x", 3);
    EXPECT_NE(other.mutex, first.mutex);
    EXPECT_EQ(registry.toString(), u"X -  2 1\nx -  3\n");

    EXPECT_FALSE(MutexUser{}.hasMutex());
}

TEST(Registry, ClosingTheLastUserRemovesTheNameAndAnOpenAfterMakesAFreshLock) {
    MutexBase registry;
    MutexUser fresh;
    Actors actors;
    Actor& a = actors.a;
    Actor& b = actors.b;
    a.run([&] {
        const MutexUser user = registry.open(u"X", 1);
        user.mutex->lock(user);
        registry.close(user);
    });
    EXPECT_EQ(registry.toString(), u"");

    // `a` still lives and held the old lock: only a fresh one can be taken at once now.
    auto locked = b.post([&] {
        fresh = registry.open(u"X", 2);
        fresh.mutex->lock(fresh);
    });
    ASSERT_TRUE(ready(locked, kDeadline));
    EXPECT_EQ(registry.toString(), u"X -  [2]\n");
    b.run([&] { registry.close(fresh); });
}

TEST_F(RegistryWithTwoUsers, ClosingTheMarkedUserClearsTheMarkAndItsThreadKeepsTheLockUntilItEnds) {
    a.run([&] { userA.mutex->lock(userA); });
    EXPECT_EQ(registry.toString(), u"X -  2 [1]\n");

    a.run([&] { registry.close(userA); });
    EXPECT_EQ(registry.toString(), u"X -  2\n");
    bool stillHeld = false;
    a.run([&] { stillHeld = userB.mutex->heldByCurrentThread(); });
    EXPECT_TRUE(stillHeld);

    auto locked = b.post([&] { userB.mutex->lock(userB); });
    ASSERT_TRUE(waitersQueue(*userB.mutex, 1));
    EXPECT_FALSE(ready(locked));
    EXPECT_EQ(registry.toString(), u"X -  2\n");

    a.end();
    ASSERT_TRUE(ready(locked, kDeadline));
    EXPECT_EQ(registry.toString(), u"X -  [2]\n");
    b.run([&] {
        userB.mutex->unlock(userB);
        registry.close(userB);
    });
    EXPECT_EQ(registry.toString(), u"");
}

TEST_F(RegistryWithTwoUsers, LockedTwiceAndUnlockedOnceStaysHeldWithTheMarkCleared) {
    bool held = false;
    a.run([&] {
        userA.mutex->lock(userA);
        userA.mutex->lock(userA);
        userA.mutex->unlock(userA);
        held = userA.mutex->heldByCurrentThread();
    });
    EXPECT_TRUE(held);
    EXPECT_EQ(registry.toString(), u"X -  2 1\n");

    auto locked = b.post([&] { userB.mutex->lock(userB); });
    ASSERT_TRUE(waitersQueue(*userB.mutex, 1));
    EXPECT_FALSE(ready(locked));

    a.run([&] { userA.mutex->unlock(userA); });
    ASSERT_TRUE(ready(locked, kDeadline));
    EXPECT_EQ(registry.toString(), u"X -  [2] 1\n");
    b.run([&] { userB.mutex->unlock(userB); });
}

TEST_F(RegistryWithTwoUsers, UnlockByANonHolderChangesNeitherTheLockNorTheMark) {
    a.run([&] { userA.mutex->lock(userA); });

    b.run([&] { userB.mutex->unlock(userB); });
    EXPECT_EQ(registry.toString(), u"X -  2 [1]\n");
    bool held = false;
    a.run([&] { held = userA.mutex->heldByCurrentThread(); });
    EXPECT_TRUE(held);

    a.run([&] { userA.mutex->unlock(userA); });
    EXPECT_EQ(registry.toString(), u"X -  2 1\n");
}

TEST(Registry, TwoEntriesOfOneThreadIdAreTwoMemberships) {
    MutexBase registry;
    const MutexUser older = registry.open(u"X", 7);
    const MutexUser newer = registry.open(u"X", 7);
    EXPECT_NE(older.position, newer.position);
    EXPECT_EQ(registry.toString(), u"X -  7 7\n");

    // The mark stands on `older`'s entry; closing `newer` must not take it away.
    older.mutex->lock(older);
    registry.close(newer);
    EXPECT_EQ(registry.toString(), u"X -  [7]\n");

    older.mutex->unlock(older);
    EXPECT_EQ(registry.toString(), u"X -  7\n");
    registry.close(older);
    EXPECT_EQ(registry.toString(), u"");
}

TEST(Registry, ClosingAnEmptyUserChangesNothing) {
    MutexBase registry;
    registry.open(u"", 1);
    registry.close(MutexUser{});
    EXPECT_EQ(registry.toString(), u" -  1\n");
}

}  // namespace
}  // namespace latch
