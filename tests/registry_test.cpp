// The lock registry: memberships and the owner mark, and the lock table that holds, counts,
// queues and hands on each lock. The table knows sessions only as Waiters, so these tests
// script them directly: a Waiter here records its grants and can play a client that has gone.
#include "server/registry.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"

namespace latch {
namespace {

// A session as the lock table sees it: counts the grants it was told of; while `gone`, it
// cannot be told (its client has left), as a session whose echo fails to send.
struct Client : Mutex::Waiter {
    // This count stands still while the client is gone, so a later difference in it means that a
    // grant was delivered.
    int grants = 0;
    bool gone = false;
    Mutex::Hold told;  // what the last grant it was told of said it holds

    // The lock table calls this when it gives a queued request the lock; a request granted at once
    // comes back as the result of lock() instead. The return value decides what follows: true
    // keeps the grant, false makes the table pass the lock to the next waiter within the same
    // step. The table case in which B has gone shows this: A's unlock ends with C as the holder.
    bool granted(const Mutex::Hold& hold) override {
        if (gone) {
            return false;
        }
        // Neither the count nor the hold is touched on the refusing path above, so a grant that
        // could not be told leaves no trace here, and the tests see a client's numbers as its
        // session would.
        ++grants;
        told = hold;
        return true;
    }
};

TEST(Registry, FirstOpenCreatesTheLockAndLaterOpensGoInFront) {
    MutexBase registry;
    Client a, b, c;
    const MutexUser first = registry.open(u"X", 1, &a);
    ASSERT_TRUE(first.hasMutex());
    EXPECT_EQ(first.name, u"X");
    EXPECT_EQ(first.threadId, 1u);
    // Dereferencing position gives the thread id of this user's own entry in the list. The
    // position itself stands for the entry, which is why two users with the same id can still be
    // told apart.
    EXPECT_EQ(*first.position, 1u);
    EXPECT_EQ(registry.toString(), u"X -  1\n");

    // A second open of the same name joins the existing lock, so both users share one mutex. The
    // new entry goes in front, and the listing therefore reads newest first: 2, then 1.
    const MutexUser second = registry.open(u"X", 2, &b);
    EXPECT_EQ(second.mutex, first.mutex);
    EXPECT_EQ(*second.position, 2u);
    EXPECT_EQ(registry.toString(), u"X -  2 1\n");

    // Case is kept: another name, another lock.
    const MutexUser other = registry.open(u"x", 3, &c);
    EXPECT_NE(other.mutex, first.mutex);
    EXPECT_EQ(registry.toString(), u"X -  2 1\nx -  3\n");

    EXPECT_FALSE(MutexUser{}.hasMutex());
}

TEST(Registry, ClosingTheLastUserRemovesTheNameAndAnOpenAfterMakesAFreshLock) {
    MutexBase registry;
    Client a, b;
    const MutexUser user = registry.open(u"X", 1, &a);
    // The lock is still held when its only user closes. If the old lock outlived the close, the
    // next open of the same name would find a hold count of 1 instead of 0.
    ASSERT_EQ(user.mutex->lock(user), Mutex::LockResult::Granted);
    registry.close(user);
    EXPECT_EQ(registry.toString(), u"");

    const MutexUser fresh = registry.open(u"X", 2, &b);
    EXPECT_EQ(fresh.mutex->holdCount(), 0u);
    EXPECT_EQ(fresh.mutex->lock(fresh), Mutex::LockResult::Granted);
    EXPECT_EQ(registry.toString(), u"X -  [2]\n");
    registry.close(fresh);
}

TEST(Registry, TwoEntriesOfOneThreadIdAreTwoMemberships) {
    MutexBase registry;
    Client olderClient, newerClient;
    const MutexUser older = registry.open(u"X", 7, &olderClient);
    const MutexUser newer = registry.open(u"X", 7, &newerClient);
    // The positions are compared because the thread ids cannot tell the two apart: both are 7.
    // Whatever acts on a membership has to go by the entry, or closing one of these users could
    // take away the other's mark.
    EXPECT_NE(older.position, newer.position);
    EXPECT_EQ(registry.toString(), u"X -  7 7\n");

    // The mark stands on `older`'s entry; closing `newer` must not take it away.
    older.mutex->lock(older);
    registry.close(newer);
    EXPECT_EQ(registry.toString(), u"X -  [7]\n");

    // Only one hold was taken, so this unlock frees the lock as well as removing the mark. The
    // membership stays, and the name remains listed until the close.
    older.mutex->unlock(older);
    EXPECT_EQ(registry.toString(), u"X -  7\n");
    registry.close(older);
    EXPECT_EQ(registry.toString(), u"");
}

TEST(Registry, ClosingAnEmptyUserChangesNothing) {
    MutexBase registry;
    Client a;
    // The empty string is a name like any other, so the listing line starts directly with the
    // separator. The returned user is not kept, which leaves this one entry in place for the check
    // after the close.
    registry.open(u"", 1, &a);
    registry.close(MutexUser{});
    EXPECT_EQ(registry.toString(), u" -  1\n");
}

TEST(Registry, StateShowsEveryLockWithWhatTheMarkCannotShow) {
    MutexBase registry([] { return std::uint64_t{1000}; });  // tokens from 1001
    Client a, b, c, d;
    const MutexUser holder = registry.open(u"door", 1, &a);
    const MutexUser waiter = registry.open(u"door", 2, &b);
    const MutexUser idle = registry.open(u"Door", 3, &c);
    const MutexUser second = registry.open(u"door", 4, &d);
    holder.mutex->lock(holder);
    holder.mutex->lock(holder);
    holder.mutex->unlock(holder);  // the mark goes; one hold is left
    // Thread 2 asks before thread 4, so the queue reads 2, 4, although the user list, newest
    // first, reads 4, 2, 1. The two orders are independent, and the expected state below holds
    // both.
    waiter.mutex->lock(waiter);
    second.mutex->lock(second);
    using protocol::LockState;
    constexpr auto kExclusive = protocol::LockMode::Exclusive;
    // Locks come in name order, not in the order they were made: "Door" was opened after "door"
    // but stands first, as D (0x44) sorts before d (0x64). The owner index of "door" is empty
    // because the first unlock removed the mark, while the holder, its one remaining hold and its
    // token 1001 are still reported.
    const std::vector<LockState> expected = {
        LockState{
            u"Door", {3}, std::nullopt, std::nullopt, 0, {}, protocol::LockMode::Free, {}, {}},
        LockState{u"door",
                  {4, 2, 1},
                  std::nullopt,
                  1,
                  1,
                  {2, 4},
                  kExclusive,
                  {{1, 1, 1001}},
                  {kExclusive, kExclusive}},
    };
    EXPECT_EQ(registry.state(), expected);
    // The last hold goes, and the lock passes to thread 2 at the head of the queue. Its mark is
    // index 1, the place of 2 in the users 4, 2, 1, and its token is 1002, the next after 1001.
    // Thread 4 stays queued.
    holder.mutex->unlock(holder);
    EXPECT_EQ(
        registry.state()[1],
        (LockState{u"door", {4, 2, 1}, 1, 2, 1, {4}, kExclusive, {{2, 1, 1002}}, {kExclusive}}));
    EXPECT_EQ(MutexBase().state(), std::vector<LockState>());
    // The order of closing makes the lock move once more: when waiter closes it is the holder, so
    // the lock goes to second, whose client must still exist to be told. The last close then
    // removes the name.
    for (const MutexUser& user : {holder, waiter, idle, second}) {
        registry.close(user);
    }
}

// ---- The lock table, as scripted steps ---------------------------------------------------------
//
// Three clients A, B and C (thread ids 1, 2, 3) open X in that order. Each step is a word for
// one client ("A lock", "B slock", "B close", "C gone": its client can no longer be told of a
// grant), and after each step the state reads "LISTING | HOLDERS | QUEUE | GRANTS": HOLDERS
// the exclusive holder as "A×COUNT", or each share holder, earliest first, as "a×COUNT" (a
// small letter: a share), or "-×0" when free; the queue first to last, a small letter for a
// shared waiter; and GRANTS the grants each client was told of since the start, as A B C (a
// lock granted at once is answered by its own session: only a grant from the queue is told).
// "slock" and "stry" ask for a share as "lock" and "try" ask for the lock exclusively.
// A step may also name what its call returns: "granted", "busy" or "refused" for "try" and
// "stry", "cancelled" or "none" for "cancel", "granted", "queued" or "refused" for "lock" and
// "slock".

struct Step {
    // The client's letter, one space, then the verb. The test reads the letter at index 0 and the
    // verb from index 2, so the spacing must be kept exactly.
    const char* action;
    const char* state;
    // Left out, it is the empty string, and the test then does not compare what the call returned.
    // The state is compared after each step in either case.
    const char* result = "";
};

struct TableCase {
    const char* title;
    std::vector<Step> steps;
};

// GoogleTest finds this function through the parameter's namespace and uses it to print a case in
// its messages. Without it a struct of this kind would be shown as raw bytes.
void PrintTo(const TableCase& c, std::ostream* out) {
    *out << c.title;
}

// In the listing, [n] marks the exclusive holder's entry and <n> the entry of a share holder. The
// two behave differently. The exclusive mark goes at the first unlock even when holds are left,
// and comes back if the holder asks again: A×2 shows [1], one unlock gives A×1 with a plain 1, and
// one more request shows [1] with A×2. A share's mark stays until its last hold is released: a×2
// and a×1 both show <1>.
const TableCase kTableCases[] = {
    {"RecursionCountsHoldsAndTheMarkGoesAtTheFirstUnlock",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0"},
      {"A lock", "X -  3 2 [1] | A×2 | - | 0 0 0"},
      {"A unlock", "X -  3 2 1 | A×1 | - | 0 0 0"},
      {"B lock", "X -  3 2 1 | A×1 | B | 0 0 0"},
      {"A unlock", "X -  3 [2] 1 | B×1 | - | 0 1 0"}}},
    {"UnlockByANonHolderChangesNothing",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0"},
      {"B unlock", "X -  3 2 [1] | A×1 | - | 0 0 0"},
      {"C lock", "X -  3 2 [1] | A×1 | C | 0 0 0"},
      {"C unlock", "X -  3 2 [1] | A×1 | C | 0 0 0"}}},
    {"WaitersAreServedInArrivalOrderAndTheReleaserQueuesBehindThem",
     {{"B lock", "X -  3 [2] 1 | B×1 | - | 0 0 0"},
      {"C lock", "X -  3 [2] 1 | B×1 | C | 0 0 0"},
      {"A lock", "X -  3 [2] 1 | B×1 | C A | 0 0 0"},
      {"B unlock", "X -  [3] 2 1 | C×1 | A | 0 0 1"},
      {"B lock", "X -  [3] 2 1 | C×1 | A B | 0 0 1"},
      {"C unlock", "X -  3 2 [1] | A×1 | B | 1 0 1"},
      {"A unlock", "X -  3 [2] 1 | B×1 | - | 1 1 1"},
      {"B unlock", "X -  3 2 1 | -×0 | - | 1 1 1"}}},
    {"CloseWhileHoldingHandsTheLockOnAtOnceWhateverTheCount",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0"},
      {"A lock", "X -  3 2 [1] | A×2 | - | 0 0 0"},
      {"B lock", "X -  3 2 [1] | A×2 | B | 0 0 0"},
      {"A close", "X -  3 [2] | B×1 | - | 0 1 0"}}},
    {"CloseWhileWaitingLeavesTheQueue",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0"},
      {"B lock", "X -  3 2 [1] | A×1 | B | 0 0 0"},
      {"C lock", "X -  3 2 [1] | A×1 | B C | 0 0 0"},
      {"B close", "X -  3 [1] | A×1 | C | 0 0 0"},
      {"A unlock", "X -  [3] 1 | C×1 | - | 0 0 1"}}},
    {"CloseOfTheLastWaiterAndTheHolderLeavesTheLockFree",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0"},
      {"B lock", "X -  3 2 [1] | A×1 | B | 0 0 0"},
      {"B close", "X -  3 [1] | A×1 | - | 0 0 0"},
      {"A close", "X -  3 | -×0 | - | 0 0 0"},
      {"C lock", "X -  [3] | C×1 | - | 0 0 0"}}},
    {"AGrantThatCannotBeToldPassesOnInTheSameStep",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0"},
      {"B lock", "X -  3 2 [1] | A×1 | B | 0 0 0"},
      {"C lock", "X -  3 2 [1] | A×1 | B C | 0 0 0"},
      {"B gone", "X -  3 2 [1] | A×1 | B C | 0 0 0"},
      {"A unlock", "X -  [3] 2 1 | C×1 | - | 0 0 1"},
      {"B close", "X -  [3] 1 | C×1 | - | 0 0 1"}}},
    {"WhenNoWaiterCanBeToldTheLockIsFree",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0"},
      {"B lock", "X -  3 2 [1] | A×1 | B | 0 0 0"},
      {"C lock", "X -  3 2 [1] | A×1 | B C | 0 0 0"},
      {"B gone", "X -  3 2 [1] | A×1 | B C | 0 0 0"},
      {"C gone", "X -  3 2 [1] | A×1 | B C | 0 0 0"},
      {"A close", "X -  3 2 | -×0 | - | 0 0 0"}}},
    {"AQueuedLockAskedAgainKeepsItsPlace",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0"},
      {"B lock", "X -  3 2 [1] | A×1 | B | 0 0 0"},
      {"C lock", "X -  3 2 [1] | A×1 | B C | 0 0 0"},
      {"B lock", "X -  3 2 [1] | A×1 | B C | 0 0 0"},
      {"A unlock", "X -  3 [2] 1 | B×1 | C | 0 1 0"}}},
    {"TryLockIsGrantedWhenFreeOrHeldByItselfAndOtherwiseBusyWithNothingQueued",
     {{"A try", "X -  3 2 [1] | A×1 | - | 0 0 0", "granted"},
      {"B try", "X -  3 2 [1] | A×1 | - | 0 0 0", "busy"},
      {"A try", "X -  3 2 [1] | A×2 | - | 0 0 0", "granted"},
      {"A lock", "X -  3 2 [1] | A×3 | - | 0 0 0", "granted"},
      {"B lock", "X -  3 2 [1] | A×3 | B | 0 0 0", "queued"},
      {"C try", "X -  3 2 [1] | A×3 | B | 0 0 0", "busy"},
      {"A unlock", "X -  3 2 1 | A×2 | B | 0 0 0"},
      {"A unlock", "X -  3 2 1 | A×1 | B | 0 0 0"},
      {"C try", "X -  3 2 1 | A×1 | B | 0 0 0", "busy"},
      {"A unlock", "X -  3 [2] 1 | B×1 | - | 0 1 0"},
      {"B unlock", "X -  3 2 1 | -×0 | - | 0 1 0"},
      {"C try", "X -  [3] 2 1 | C×1 | - | 0 1 0", "granted"}}},
    {"TryLockOfAWaiterIsBusyAndKeepsItsPlace",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0", "granted"},
      {"B lock", "X -  3 2 [1] | A×1 | B | 0 0 0", "queued"},
      {"C lock", "X -  3 2 [1] | A×1 | B C | 0 0 0", "queued"},
      {"C try", "X -  3 2 [1] | A×1 | B C | 0 0 0", "busy"},
      {"A unlock", "X -  3 [2] 1 | B×1 | C | 0 1 0"}}},
    {"CancelTakesAQueuedLockOutAndLeavesTheOthersInOrder",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0", "granted"},
      {"B lock", "X -  3 2 [1] | A×1 | B | 0 0 0", "queued"},
      {"C lock", "X -  3 2 [1] | A×1 | B C | 0 0 0", "queued"},
      {"B cancel", "X -  3 2 [1] | A×1 | C | 0 0 0", "cancelled"},
      {"B cancel", "X -  3 2 [1] | A×1 | C | 0 0 0", "none"},
      {"B lock", "X -  3 2 [1] | A×1 | C B | 0 0 0", "queued"},
      {"A unlock", "X -  [3] 2 1 | C×1 | B | 0 0 1"},
      {"C unlock", "X -  3 [2] 1 | B×1 | - | 0 1 1"}}},
    {"CancelAfterTheGrantChangesNothing",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0", "granted"},
      {"B lock", "X -  3 2 [1] | A×1 | B | 0 0 0", "queued"},
      {"A unlock", "X -  3 [2] 1 | B×1 | - | 0 1 0"},
      {"B cancel", "X -  3 [2] 1 | B×1 | - | 0 1 0", "none"},
      {"B unlock", "X -  3 2 1 | -×0 | - | 0 1 0"}}},
    {"CancelWithNothingQueuedChangesNothing",
     {{"A cancel", "X -  3 2 1 | -×0 | - | 0 0 0", "none"},
      {"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0", "granted"},
      {"A cancel", "X -  3 2 [1] | A×1 | - | 0 0 0", "none"},
      {"C cancel", "X -  3 2 [1] | A×1 | - | 0 0 0", "none"}}},
    {"CancelOfTheOnlyWaiterLeavesTheHolderAlone",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0", "granted"},
      {"B lock", "X -  3 2 [1] | A×1 | B | 0 0 0", "queued"},
      {"B cancel", "X -  3 2 [1] | A×1 | - | 0 0 0", "cancelled"},
      {"A unlock", "X -  3 2 1 | -×0 | - | 0 0 0"},
      {"B try", "X -  3 [2] 1 | B×1 | - | 0 0 0", "granted"}}},
    // Shared locks.
    {"SharedHoldersAreGrantedTogetherAndAWriterAfterTheLast",
     {{"A slock", "X -  3 2 <1> | a×1 | - | 0 0 0", "granted"},
      {"B slock", "X -  3 <2> <1> | a×1 b×1 | - | 0 0 0", "granted"},
      {"C lock", "X -  3 <2> <1> | a×1 b×1 | C | 0 0 0", "queued"},
      {"A unlock", "X -  3 <2> 1 | b×1 | C | 0 0 0"},
      {"B unlock", "X -  [3] 2 1 | C×1 | - | 0 0 1"},
      {"A slock", "X -  [3] 2 1 | C×1 | a | 0 0 1", "queued"},
      {"B slock", "X -  [3] 2 1 | C×1 | a b | 0 0 1", "queued"},
      {"C unlock", "X -  3 <2> <1> | a×1 b×1 | - | 1 1 1"}}},
    {"AWriterQueuedBehindReadersIsGrantedBeforeALaterReader",
     {{"A slock", "X -  3 2 <1> | a×1 | - | 0 0 0", "granted"},
      {"B lock", "X -  3 2 <1> | a×1 | B | 0 0 0", "queued"},
      {"C slock", "X -  3 2 <1> | a×1 | B c | 0 0 0", "queued"},
      {"A unlock", "X -  3 [2] 1 | B×1 | c | 0 1 0"},
      {"B unlock", "X -  <3> 2 1 | c×1 | - | 0 1 1"}}},
    {"TheSharedGroupStopsAtTheFirstWriterAndALaterReaderQueuesBehindIt",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0", "granted"},
      {"B slock", "X -  3 2 [1] | A×1 | b | 0 0 0", "queued"},
      {"C lock", "X -  3 2 [1] | A×1 | b C | 0 0 0", "queued"},
      {"A unlock", "X -  3 <2> 1 | b×1 | C | 0 1 0"},
      {"A slock", "X -  3 <2> 1 | b×1 | C a | 0 1 0", "queued"},
      {"B unlock", "X -  [3] 2 1 | C×1 | a | 0 1 1"},
      {"C unlock", "X -  3 2 <1> | a×1 | - | 1 1 1"}}},
    {"ADepartedWriterLetsTheReadersBehindItIn",
     {{"A slock", "X -  3 2 <1> | a×1 | - | 0 0 0", "granted"},
      {"B lock", "X -  3 2 <1> | a×1 | B | 0 0 0", "queued"},
      {"C slock", "X -  3 2 <1> | a×1 | B c | 0 0 0", "queued"},
      {"B close", "X -  <3> <1> | a×1 c×1 | - | 0 0 1"}}},
    {"ACancelledWriterLetsTheReadersBehindItIn",
     {{"A slock", "X -  3 2 <1> | a×1 | - | 0 0 0", "granted"},
      {"B lock", "X -  3 2 <1> | a×1 | B | 0 0 0", "queued"},
      {"C slock", "X -  3 2 <1> | a×1 | B c | 0 0 0", "queued"},
      {"B cancel", "X -  <3> 2 <1> | a×1 c×1 | - | 0 0 1", "cancelled"},
      {"B lock", "X -  <3> 2 <1> | a×1 c×1 | B | 0 0 1", "queued"}}},
    {"AWriterGoneFromBehindAnExclusiveHolderGrantsNoReader",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0", "granted"},
      {"B lock", "X -  3 2 [1] | A×1 | B | 0 0 0", "queued"},
      {"C slock", "X -  3 2 [1] | A×1 | B c | 0 0 0", "queued"},
      {"B cancel", "X -  3 2 [1] | A×1 | c | 0 0 0", "cancelled"},
      {"A unlock", "X -  <3> 2 1 | c×1 | - | 0 0 1"}}},
    {"SharedTryIsBusyBehindAQueuedWriterAndASharedLockQueues",
     {{"A slock", "X -  3 2 <1> | a×1 | - | 0 0 0", "granted"},
      {"C stry", "X -  <3> 2 <1> | a×1 c×1 | - | 0 0 0", "granted"},
      {"C unlock", "X -  3 2 <1> | a×1 | - | 0 0 0"},
      {"B lock", "X -  3 2 <1> | a×1 | B | 0 0 0", "queued"},
      {"C stry", "X -  3 2 <1> | a×1 | B | 0 0 0", "busy"},
      {"C slock", "X -  3 2 <1> | a×1 | B c | 0 0 0", "queued"},
      {"C stry", "X -  3 2 <1> | a×1 | B c | 0 0 0", "busy"}}},
    {"AShareAskedAgainIsCountedUpWhileAWriterWaits",
     {{"A slock", "X -  3 2 <1> | a×1 | - | 0 0 0", "granted"},
      {"B lock", "X -  3 2 <1> | a×1 | B | 0 0 0", "queued"},
      {"A slock", "X -  3 2 <1> | a×2 | B | 0 0 0", "granted"},
      {"A stry", "X -  3 2 <1> | a×3 | B | 0 0 0", "granted"},
      {"A unlock", "X -  3 2 <1> | a×2 | B | 0 0 0"},
      {"A unlock", "X -  3 2 <1> | a×1 | B | 0 0 0"},
      {"A unlock", "X -  3 [2] 1 | B×1 | - | 0 1 0"}}},
    {"AnExclusiveHoldersSharedRequestIsOneMoreExclusiveHold",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0", "granted"},
      {"A slock", "X -  3 2 [1] | A×2 | - | 0 0 0", "granted"},
      {"A unlock", "X -  3 2 1 | A×1 | - | 0 0 0"},
      {"B slock", "X -  3 2 1 | A×1 | b | 0 0 0", "queued"},
      {"A stry", "X -  3 2 [1] | A×2 | b | 0 0 0", "granted"},
      {"A unlock", "X -  3 2 1 | A×1 | b | 0 0 0"},
      {"A unlock", "X -  3 <2> 1 | b×1 | - | 0 1 0"}}},
    {"AnUpgradeIsRefusedAndChangesNothing",
     {{"A slock", "X -  3 2 <1> | a×1 | - | 0 0 0", "granted"},
      {"B slock", "X -  3 <2> <1> | a×1 b×1 | - | 0 0 0", "granted"},
      {"A lock", "X -  3 <2> <1> | a×1 b×1 | - | 0 0 0", "refused"},
      {"A try", "X -  3 <2> <1> | a×1 b×1 | - | 0 0 0", "refused"},
      {"C lock", "X -  3 <2> <1> | a×1 b×1 | C | 0 0 0", "queued"},
      {"B lock", "X -  3 <2> <1> | a×1 b×1 | C | 0 0 0", "refused"},
      {"A unlock", "X -  3 <2> 1 | b×1 | C | 0 0 0"},
      {"B unlock", "X -  [3] 2 1 | C×1 | - | 0 0 1"}}},
    {"UnlockOfAShareByANonHolderChangesNothing",
     {{"A slock", "X -  3 2 <1> | a×1 | - | 0 0 0", "granted"},
      {"B unlock", "X -  3 2 <1> | a×1 | - | 0 0 0"},
      {"C slock", "X -  <3> 2 <1> | a×1 c×1 | - | 0 0 0", "granted"},
      {"C unlock", "X -  3 2 <1> | a×1 | - | 0 0 0"},
      {"C unlock", "X -  3 2 <1> | a×1 | - | 0 0 0"},
      {"A unlock", "X -  3 2 1 | -×0 | - | 0 0 0"}}},
    {"CancelOfASharedWaitLeavesTheQueueAndIsNeverGranted",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0", "granted"},
      {"B slock", "X -  3 2 [1] | A×1 | b | 0 0 0", "queued"},
      {"B cancel", "X -  3 2 [1] | A×1 | - | 0 0 0", "cancelled"},
      {"B cancel", "X -  3 2 [1] | A×1 | - | 0 0 0", "none"},
      {"A unlock", "X -  3 2 1 | -×0 | - | 0 0 0"}}},
    {"CloseOfEachShareHolderReleasesItsShareAndTheLastGrantsTheWriter",
     {{"A slock", "X -  3 2 <1> | a×1 | - | 0 0 0", "granted"},
      {"A slock", "X -  3 2 <1> | a×2 | - | 0 0 0", "granted"},
      {"B slock", "X -  3 <2> <1> | a×2 b×1 | - | 0 0 0", "granted"},
      {"C lock", "X -  3 <2> <1> | a×2 b×1 | C | 0 0 0", "queued"},
      {"A close", "X -  3 <2> | b×1 | C | 0 0 0"},
      {"B close", "X -  [3] | C×1 | - | 0 0 1"}}},
    {"ASharedGrantThatCannotBeToldPassesOverOnlyThatReader",
     {{"A lock", "X -  3 2 [1] | A×1 | - | 0 0 0", "granted"},
      {"B slock", "X -  3 2 [1] | A×1 | b | 0 0 0", "queued"},
      {"C slock", "X -  3 2 [1] | A×1 | b c | 0 0 0", "queued"},
      {"B gone", "X -  3 2 [1] | A×1 | b c | 0 0 0"},
      {"A unlock", "X -  <3> 2 1 | c×1 | - | 0 0 1"}}},
};

class LockTable : public testing::TestWithParam<TableCase> {};

// Runs one case from start to end on a single registry. After each step the whole visible state is
// rendered as text and compared, so a step that should change nothing is checked as strictly as
// one that grants.
TEST_P(LockTable, Steps) {
    MutexBase registry;
    std::array<Client, 3> clients;
    std::array<MutexUser, 3> users;
    for (std::size_t i = 0; i < 3; ++i) {
        // Opening in the order A, B, C puts the newest entry in front, which is why the listings
        // start as 3 2 1. Thread id 1 belongs to A, 2 to B and 3 to C, and the letter conversions
        // below depend on that.
        users[i] = registry.open(u"X", static_cast<platform::ThreadId>(i + 1), &clients[i]);
    }
    // One reference serves all three clients, since they opened the same name. It is used right up
    // to the end of the case, also after A's own membership is closed.
    Mutex& mutex = *users[0].mutex;
    const auto letter = [](platform::ThreadId id) { return static_cast<char>('A' + id - 1); };
    const auto state = [&] {
        std::ostringstream text;
        std::string listing = toUtf8(registry.toString());
        // The listing ends its line with a newline, which would split the text in the middle; the
        // expected strings have the separator there instead.
        if (!listing.empty() && listing.back() == '\n') {
            listing.pop_back();
        }
        const std::vector<protocol::LockState> all = registry.state();
        // A case must therefore leave at least one client in X, because the name goes with its
        // last user. This is an EXPECT and not an ASSERT because the lambda returns a string, and
        // GoogleTest's fatal assertions work only in functions that return void; the next line
        // keeps the empty list from being read.
        EXPECT_EQ(all.size(), 1u);
        const protocol::LockState lock = all.empty() ? protocol::LockState{} : all.front();
        const bool shared = lock.mode == protocol::LockMode::Shared;
        const auto named = [&](platform::ThreadId id, bool small) {
            // 'A' - 'a' is -32, so subtracting it adds 32 and turns a capital into the small
            // letter: 'A' (65) becomes 'a' (97). Holders take their case from the lock's mode,
            // waiters each from their own mode.
            return static_cast<char>(letter(id) - (small ? 'A' - 'a' : 0));
        };
        text << listing << " |";
        // Added up over all holders, to be compared below with the lock's total. With a×2 and b×1
        // both holdCount() and the state must report 3.
        std::uint32_t holds = 0;
        for (const protocol::HolderState& holder : lock.holders) {
            text << ' ' << named(holder.threadId, shared) << "×" << holder.holdCount;
            holds += holder.holdCount;
        }
        text << (lock.holders.empty() ? " -×0" : "") << " |";
        // The modes are a list of their own beside the waiters, matched by index. They are read
        // with at(), so a list that is too short throws and fails the test instead of being read
        // past its end.
        for (std::size_t i = 0; i < lock.waiters.size(); ++i) {
            text << ' '
                 << named(lock.waiters[i], lock.waiterModes.at(i) == protocol::LockMode::Shared);
        }
        text << (lock.waiters.empty() ? " -" : "") << " | " << clients[0].grants << ' '
             << clients[1].grants << ' ' << clients[2].grants;
        // The one-field calls agree with the state.
        EXPECT_EQ(mutex.mode(), lock.mode);
        EXPECT_EQ(mutex.holdCount(), holds);
        EXPECT_EQ(lock.holdCount, holds);
        EXPECT_EQ(mutex.holderId(), lock.holderId);
        // The single holder field repeats the first entry of the holders. For shares that is the
        // one granted earliest, so with a×1 b×1 it is thread 1, and after A's unlock it becomes
        // thread 2.
        EXPECT_EQ(lock.holderId, lock.holders.empty()
                                     ? std::nullopt
                                     : std::optional<std::uint32_t>(lock.holders[0].threadId));
        EXPECT_EQ(mutex.waiterIds(), lock.waiters);
        // Free and having no holder must go together, and an exclusive lock has exactly one
        // holder. Only a shared lock may list more than one.
        EXPECT_EQ(lock.mode == protocol::LockMode::Free, lock.holders.empty());
        EXPECT_TRUE(lock.mode != protocol::LockMode::Exclusive || lock.holders.size() == 1);
        return text.str();
    };
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(step.action);
        const std::size_t who = static_cast<std::size_t>(step.action[0] - 'A');
        const std::string verb = step.action + 2;
        std::string result;
        // Of the verbs in use only slock and stry begin with an s, so the first letter is enough
        // to choose the mode. The verbs that take no mode ignore the value.
        const Mutex::Mode mode =
            verb.starts_with('s') ? Mutex::Mode::Shared : Mutex::Mode::Exclusive;
        if (verb == "lock" || verb == "slock") {
            // Refused is the answer to a share holder that asks for the lock exclusively. It is
            // neither granted nor queued: queued behind its own share, it would be waiting for
            // itself.
            const Mutex::LockResult got = mutex.lock(users[who], mode);
            result = got == Mutex::LockResult::Granted  ? "granted"
                     : got == Mutex::LockResult::Queued ? "queued"
                                                        : "refused";
        } else if (verb == "try" || verb == "stry") {
            // The same three-way answer without a queue: busy leaves no waiter behind. A client
            // that already waits also gets busy and keeps the place its earlier lock took.
            const Mutex::TryResult got = mutex.tryLock(users[who], mode);
            result = got == Mutex::TryResult::Granted ? "granted"
                     : got == Mutex::TryResult::Busy  ? "busy"
                                                      : "refused";
        } else if (verb == "cancel") {
            // False covers each case with nothing to take out: never queued, cancelled before, or
            // already granted. Taking out a writer can also grant the readers behind it, which
            // then shows in the same step's state: B's cancel turns "a×1 | B c" into "a×1 c×1".
            result = mutex.cancel(users[who]) ? "cancelled" : "none";
        } else if (verb == "unlock") {
            mutex.unlock(users[who]);
        } else if (verb == "close") {
            // The entry in users is not cleared here, so it still names the closed membership. A
            // case must not give that client another step after its close.
            registry.close(users[who]);
        } else if (verb == "gone") {
            // This changes nothing in the table: the client keeps its place in the queue until a
            // grant reaches it. Only then does its refusal take it out, while its membership stays
            // open until a close.
            clients[who].gone = true;
        } else {
            FAIL() << "unknown step";
        }
        // Compared after the call has returned, so hand-overs must be complete by then. This is
        // how a case pins that a release and the grants it causes are one step.
        EXPECT_EQ(state(), step.state);
        if (*step.result != '\0') {
            EXPECT_EQ(result, step.result);
        }
        EXPECT_EQ(mutex.waiterCount(), mutex.waiterIds().size());
    }
}

// The title becomes part of the test's name, so titles must be unique within the table and made of
// letters and digits, as GoogleTest requires of generated names.
INSTANTIATE_TEST_SUITE_P(Cases, LockTable, testing::ValuesIn(kTableCases),
                         [](const testing::TestParamInfo<TableCase>& info) {
                             return std::string(info.param.title);
                         });

// ---- Fencing tokens, as scripted steps
// -----------------------------------------------------------
//
// Clients A, B and C (thread ids 1, 2, 3), each with at most one membership at a time, and a
// wall clock the case sets. A step is "clock N" (the clock reads N from now on), "A open X"
// (a membership of lock X), or a request as in the lock table above ("A lock", "A slock",
// "A try", "A stry", "A unlock", "A close", "A gone"). After each step the tokens read
// "NAME: A=TOKEN B=TOKEN; NAME: …": each lock that is held, in name order, its holders in the
// order of their grants with their tokens.

struct TokenStep {
    const char* action;
    // Free locks are left out of this text, so the empty string means that no lock is held at that
    // point, whether or not any is open.
    const char* tokens;
};

struct TokenCase {
    const char* title;
    std::vector<TokenStep> steps;
};

void PrintTo(const TokenCase& c, std::ostream* out) {
    *out << c.title;
}

// The expected numbers follow one rule. A new lock starts from the clock or from the highest token
// given so far by any lock, whichever is greater, and each grant takes the next number. With the
// clock at 500 and 1002 already given, Y starts at 1003; with the clock at 2000, Z starts at 2001.
// X then continues with its own 1003, equal to Y's, so tokens can be compared only within one
// name. A count-up takes no number.
const TokenCase kTokenCases[] = {
    {"ExclusiveGrantsOfANameRiseFromTheClockAtItsCreation",
     {{"clock 1000", ""},
      {"A open X", ""},
      {"B open X", ""},
      {"A lock", "X: A=1001"},
      {"A unlock", ""},
      {"B try", "X: B=1002"},
      {"B unlock", ""},
      {"clock 5000", ""},  // a clock that moves on changes nothing of a lock already made
      {"A lock", "X: A=1003"}}},
    {"SharesHeldAtOnceGetDistinctRisingTokens",
     {{"clock 1000", ""},
      {"A open X", ""},
      {"B open X", ""},
      {"C open X", ""},
      {"A slock", "X: A=1001"},
      {"B stry", "X: A=1001 B=1002"},
      {"A unlock", "X: B=1002"},
      {"C slock", "X: B=1002 C=1003"}}},
    {"GrantsFromTheQueueRise",
     {{"clock 1000", ""},
      {"A open X", ""},
      {"B open X", ""},
      {"C open X", ""},
      {"A lock", "X: A=1001"},
      {"B lock", "X: A=1001"},
      {"C slock", "X: A=1001"},
      {"A unlock", "X: B=1002"},
      {"B close", "X: C=1003"}}},
    {"ARunOfSharesGrantedTogetherGetsDistinctRisingTokensInQueueOrder",
     {{"clock 1000", ""},
      {"A open X", ""},
      {"B open X", ""},
      {"C open X", ""},
      {"A lock", "X: A=1001"},
      {"C slock", "X: A=1001"},
      {"B slock", "X: A=1001"},
      {"A unlock", "X: C=1002 B=1003"}}},
    {"ExclusiveCountUpsKeepTheToken",
     {{"clock 1000", ""},
      {"A open X", ""},
      {"A lock", "X: A=1001"},
      {"A lock", "X: A=1001"},
      {"A try", "X: A=1001"},
      {"A slock", "X: A=1001"},  // an exclusive holder's shared request: one more hold
      {"A stry", "X: A=1001"},
      {"A unlock", "X: A=1001"}}},
    {"ShareCountUpsKeepTheTokenAlsoWhileAWriterWaits",
     {{"clock 1000", ""},
      {"A open X", ""},
      {"B open X", ""},
      {"A slock", "X: A=1001"},
      {"B lock", "X: A=1001"},
      {"A slock", "X: A=1001"},
      {"A stry", "X: A=1001"},
      {"A unlock", "X: A=1001"},
      {"A unlock", "X: A=1001"},
      {"A unlock", "X: B=1002"}}},
    {"ANameMadeAgainAfterItsLastUserLeftRises",
     {{"clock 1000", ""},
      {"A open X", ""},
      {"A lock", "X: A=1001"},
      {"A close", ""},  // the lock goes with its last user
      {"B open X", ""},
      {"B lock", "X: B=1002"},  // the clock has not moved: the tokens given are the floor
      {"B close", ""},
      {"clock 9000", ""},
      {"C open X", ""},
      {"C lock", "X: C=9001"}}},
    {"AClockSteppedBackKeepsTheTokensRising",
     {{"clock 1000", ""},
      {"A open X", ""},
      {"A lock", "X: A=1001"},
      {"A close", ""},
      {"clock 10", ""},
      {"B open X", ""},
      {"B lock", "X: B=1002"},
      {"B close", ""},
      {"clock 0", ""},
      {"C open X", ""},
      {"C lock", "X: C=1003"}}},
    {"TheFloorIsServerWide",
     {{"clock 1000", ""},
      {"A open X", ""},
      {"A lock", "X: A=1001"},
      {"A unlock", ""},
      {"A lock", "X: A=1002"},
      {"clock 500", "X: A=1002"},
      {"B open Y", "X: A=1002"},  // behind the clock of X's making, and behind X's tokens
      {"B lock", "X: A=1002; Y: B=1003"},
      {"clock 2000", "X: A=1002; Y: B=1003"},
      {"C open Z", "X: A=1002; Y: B=1003"},
      {"C lock", "X: A=1002; Y: B=1003; Z: C=2001"},
      {"A unlock", "Y: B=1003; Z: C=2001"},
      {"A lock", "X: A=1003; Y: B=1003; Z: C=2001"}}},  // each name rises on its own
    {"AGrantThatCannotBeToldSpendsItsToken",
     {{"clock 1000", ""},
      {"A open X", ""},
      {"B open X", ""},
      {"C open X", ""},
      {"A lock", "X: A=1001"},
      {"B lock", "X: A=1001"},
      {"C lock", "X: A=1001"},
      {"B gone", "X: A=1001"},
      {"A unlock", "X: C=1003"}}},
};

class Tokens : public testing::TestWithParam<TokenCase> {};

TEST_P(Tokens, Steps) {
    std::uint64_t clock = 0;
    // The registry calls back into the local variable, so a clock step takes effect without
    // touching the registry. The variable is declared first and is therefore destroyed last, after
    // the registry that refers to it.
    MutexBase registry([&clock] { return clock; });
    std::array<Client, 3> clients;
    std::array<MutexUser, 3> users;
    const auto tokens = [&] {
        std::ostringstream text;
        for (const protocol::LockState& lock : registry.state()) {
            if (lock.holders.empty()) {
                continue;
            }
            // The separator is written only when something already stands in the text, so it falls
            // between locks and never before the first, even when free locks were skipped ahead of
            // it.
            text << (text.tellp() > 0 ? "; " : "") << toUtf8(lock.name) << ':';
            for (const protocol::HolderState& holder : lock.holders) {
                text << ' ' << static_cast<char>('A' + holder.threadId - 1) << '=' << holder.token;
            }
        }
        return text.str();
    };
    for (const TokenStep& step : GetParam().steps) {
        SCOPED_TRACE(step.action);
        const std::string action = step.action;
        // Handled before the client letter is read: the 'c' of "clock" would give index 34 (99 -
        // 65) into an array of three. No membership is touched, so the checks on holds are skipped
        // too.
        if (action.starts_with("clock ")) {
            clock = std::stoull(action.substr(6));
            EXPECT_EQ(tokens(), step.tokens);
            continue;
        }
        const std::size_t who = static_cast<std::size_t>(action[0] - 'A');
        const std::string verb = action.substr(2);
        const Mutex::Mode mode =
            verb.starts_with('s') ? Mutex::Mode::Shared : Mutex::Mode::Exclusive;
        // Taken before the step acts, so that afterwards a higher count shows exactly which
        // clients were told of a grant during this step. One release can tell several of them when
        // a run of shares is let in.
        std::array<int, 3> grantsBefore{};
        for (std::size_t i = 0; i < 3; ++i) {
            grantsBefore[i] = clients[i].grants;
        }
        // The name follows the five characters of "open ". The result overwrites the client's
        // previous user, so a case has to close one membership before it opens the next. The
        // client object is kept, and its grants go on counting across memberships.
        if (verb.starts_with("open ")) {
            users[who] = registry.open(fromUtf8(verb.substr(5)),
                                       static_cast<platform::ThreadId>(who + 1), &clients[who]);
        } else if (verb == "lock" || verb == "slock") {
            // The return value is not looked at, since the token text shows whether a hold came
            // about. The client must have opened a lock earlier in the case, because its mutex is
            // used without a check.
            users[who].mutex->lock(users[who], mode);
        } else if (verb == "try" || verb == "stry") {
            users[who].mutex->tryLock(users[who], mode);
        } else if (verb == "unlock") {
            users[who].mutex->unlock(users[who]);
        } else if (verb == "close") {
            registry.close(users[who]);
            // Replaced by an empty user, so that the check below skips this client and the closing
            // loop at the end does not close the same membership twice. Closing an empty user does
            // nothing.
            users[who] = MutexUser{};
        } else if (verb == "gone") {
            clients[who].gone = true;
        } else {
            FAIL() << "unknown step";
        }
        EXPECT_EQ(tokens(), step.tokens);
        // What each membership is told, and what held() says, agree with the state.
        for (std::size_t i = 0; i < 3; ++i) {
            if (!users[i].hasMutex()) {
                continue;
            }
            const Mutex::Hold hold = users[i].mutex->held(users[i]);
            // Token 0 is kept for holding nothing, so a membership has a token exactly when it has
            // a mode. This must also be true of a client that is queued or whose grant was
            // refused.
            EXPECT_EQ(hold.mode == Mutex::Mode::Free, hold.token == 0);
            EXPECT_EQ(hold.mode, users[i].mutex->heldMode(users[i]));
            // Only clients told in this step are compared, as an older told value may since have
            // been counted up or released. A hold that comes from the queue starts at one: asking
            // again while queued adds nothing, and later holds are answered directly.
            if (clients[i].grants != grantsBefore[i]) {
                EXPECT_EQ(clients[i].told, hold) << "client " << i;
                EXPECT_EQ(hold.holds, 1u);
            }
        }
    }
    for (const MutexUser& user : users) {
        registry.close(user);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Tokens, testing::ValuesIn(kTokenCases),
                         [](const testing::TestParamInfo<TokenCase>& info) {
                             return std::string(info.param.title);
                         });

// Without a clock of its own, the registry seeds its locks from the system's: a token is about
// now in nanoseconds since 1970.
TEST(Tokens, TheDefaultClockIsTheSystemsInNanoseconds) {
    const auto since = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // The lock takes its clock reading when it is opened, between the two readings here. If it
    // reads s, then before <= s <= after, and the first token is s + 1: above before, and at most
    // after + 1. The second reading can therefore be taken ahead of the lock call.
    const std::uint64_t before = since();
    MutexBase registry;
    Client a;
    const MutexUser user = registry.open(u"X", 1, &a);
    const std::uint64_t after = since();
    ASSERT_EQ(user.mutex->lock(user), Mutex::LockResult::Granted);
    const std::uint64_t token = user.mutex->held(user).token;
    EXPECT_GT(token, before);
    EXPECT_LE(token, after + 1);
    registry.close(user);
}

// ---- Churn -------------------------------------------------------------------------------------

// Many threads lock, wait, work and unlock one name; some leave or withdraw while they wait and
// some close while they hold. `readersInFour` of every four requests ask for a share (none: all
// writers). A writer is never inside with anyone else, readers are inside together, every
// request ends granted, left or withdrawn, and the lock ends free.
struct ChurnCase {
    const char* title;
    // Compared with a random number from 0 to 3. With 0 no request is a reader; with 3 the numbers
    // 0, 1 and 2 are, so about three in four requests ask for a share.
    unsigned readersInFour;
};

void PrintTo(const ChurnCase& c, std::ostream* out) {
    *out << c.title;
}

class LockTableChurn : public testing::TestWithParam<ChurnCase> {};

TEST_P(LockTableChurn, NoOverlapAndEveryRequestEnds) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    const unsigned readersInFour = GetParam().readersInFour;
    MutexBase registry;
    // The two counters follow who is inside the lock at this moment and are the only evidence of
    // an overlap. The further counters are totals for the whole run.
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> shared{0};
    std::atomic<int> together{0};
    std::atomic<int> granted{0};
    std::atomic<int> withdrawn{0};

    struct Worker : Mutex::Waiter {
        std::atomic<bool> told{false};
        bool granted(const Mutex::Hold&) override {
            // This runs on the thread whose release or withdrawal passed the lock on, not on the
            // worker's own. The release store pairs with the acquire load in the waiting loop, so
            // the woken thread sees what the other wrote before it.
            told.store(true, std::memory_order_release);
            return true;
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop changes its variable while the
        // earlier threads are already running.
        threads.emplace_back([&, t] {
            // Each thread has its own fixed seed, so its draws come from the same sequence on each
            // run. Which draws are made still depends on timing, since a fate is drawn only when
            // the request had to queue.
            std::minstd_rand random(static_cast<unsigned>(t + 21));
            for (int round = 0; round < kRounds; ++round) {
                // A new waiter for each round, so told starts out false without a reset. It must
                // outlive its membership, and so every way out of the round closes the user before
                // this object ends.
                Worker worker;
                const MutexUser user =
                    registry.open(u"churn", static_cast<platform::ThreadId>(t + 1), &worker);
                const bool reader = random() % 4 < readersInFour;
                const Mutex::Mode mode = reader ? Mutex::Mode::Shared : Mutex::Mode::Exclusive;
                // A membership this new holds nothing, so it cannot be refused as an upgrade. Any
                // result other than Queued therefore means that the lock is held, and the thread
                // goes straight to its work.
                if (user.mutex->lock(user, mode) == Mutex::LockResult::Queued) {
                    const unsigned fate = random() % 8;
                    if (fate == 0) {
                        // Leaves while it waits, possibly just as the lock comes to it: then
                        // its close hands the lock straight on.
                        registry.close(user);
                        // Counted as withdrawn even if the grant arrived just before the close,
                        // because this round never does its work. Each round thus adds one to
                        // exactly one of the two totals.
                        withdrawn.fetch_add(1);
                        continue;
                    }
                    // cancel() is tried only for fate 1. When it returns false the lock has
                    // already been granted, so the round must not leave here: it falls through to
                    // the wait, finds told set, and works and releases like the others.
                    if (fate == 1 && user.mutex->cancel(user)) {
                        registry.close(user);
                        withdrawn.fetch_add(1);
                        continue;
                    }
                    while (!worker.told.load(std::memory_order_acquire)) {
                        std::this_thread::yield();
                    }
                }
                if (reader) {
                    if (writers.load() != 0) {
                        overlap = true;
                    }
                    // fetch_add returns the count from before, so anything but 0 means another
                    // reader was already inside. That is allowed and only counted, whereas the
                    // same finding for a writer is an overlap.
                    if (readers.fetch_add(1) != 0) {
                        together.fetch_add(1);
                    }
                    shared.fetch_add(1);
                    // Giving up the processor while inside makes it likelier that another thread
                    // runs now. The second look at the writers then catches one that was let in
                    // after this reader.
                    std::this_thread::yield();
                    if (writers.load() != 0) {
                        overlap = true;
                    }
                    // The counter goes down while the lock is still held. If this came after the
                    // release, the next holder could enter first, read the old count and report an
                    // overlap that never happened.
                    readers.fetch_sub(1);
                } else {
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) {
                        overlap = true;
                    }
                    std::this_thread::yield();
                    if (readers.load() != 0) {
                        overlap = true;
                    }
                    writers.fetch_sub(1);
                }
                granted.fetch_add(1);
                // Half of the rounds unlock and then close with nothing held; the other half leave
                // the release to close(), so both ways of handing the lock on run against waiting
                // threads.
                if (random() % 2 == 0) {
                    user.mutex->unlock(user);
                }
                registry.close(user);  // releases what is left, either mode
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlap);
    // 8 threads of 400 rounds make 3200 requests, each counted once. A request that was queued and
    // never told would not show up here but would keep its thread waiting, and the join above
    // would not return.
    EXPECT_EQ(granted.load() + withdrawn.load(), kThreads * kRounds);
    EXPECT_EQ(registry.toString(), u"");
    // Recorded in the test report and not asserted, as the number of readers that met inside
    // depends on how the threads were scheduled.
    RecordProperty("shared", shared.load());
    RecordProperty("readersTogether", together.load());
}

INSTANTIATE_TEST_SUITE_P(Mixes, LockTableChurn,
                         testing::Values(
                             ChurnCase{"ExclusionAndHandOverHoldWhileWaitersComeAndGo", 0},
                             ChurnCase{"SharesAndExclusiveHoldsNeverOverlap", 3}),
                         [](const testing::TestParamInfo<ChurnCase>& info) {
                             return std::string(info.param.title);
                         });

// Waiters withdraw their Locks while the holder releases: each Lock gets exactly one outcome,
// either its grant (told to its Waiter before cancel can see it unqueued) or its withdrawal
// (never told), and the lock is never left with a waiter that withdrew.
TEST(LockTableChurn, CancelRacingTheGrantGivesEachLockExactlyOneOutcome) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 500;
    MutexBase registry;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<bool> twoOutcomes{false};
    std::atomic<int> cancelled{0};

    struct Worker : Mutex::Waiter {
        // A count and not a flag, because one membership serves all the rounds here. A flag could
        // not show a second grant for the same request.
        std::atomic<int> told{0};
        bool granted(const Mutex::Hold&) override {
            told.fetch_add(1, std::memory_order_acq_rel);
            return true;
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t + 11));
            Worker worker;
            const MutexUser user =
                registry.open(u"race", static_cast<platform::ThreadId>(t + 1), &worker);
            for (int round = 0; round < kRounds; ++round) {
                // Read before the request is made, since the grant can come from another thread as
                // soon as the request is queued. Read any later, it might already include this
                // round's grant.
                const int toldBefore = worker.told.load();
                bool held = user.mutex->lock(user) == Mutex::LockResult::Granted;
                if (!held) {
                    // Between 0 and 63 yields, so the cancel sometimes comes before the grant and
                    // sometimes after it, and both sides of the race are met.
                    for (unsigned spin = random() % 64; spin > 0; --spin) {
                        std::this_thread::yield();
                    }
                    if (user.mutex->cancel(user)) {
                        cancelled.fetch_add(1);
                        // After a successful cancel the request must have left no trace: no grant
                        // told since the start of the round, and nothing held. The membership
                        // stays open with nothing queued, so the next round can ask again.
                        if (worker.told.load() != toldBefore || user.mutex->holds(user)) {
                            twoOutcomes = true;
                        }
                        continue;
                    }
                    // Not queued any more: the grant came first and has been told.
                    held = worker.told.load() == toldBefore + 1 && user.mutex->holds(user);
                    // Here cancel() found nothing queued, so exactly one new grant must already
                    // have been told and the lock must be held. Anything else is recorded, and the
                    // round ends without unlocking what it does not hold.
                    if (!held) {
                        twoOutcomes = true;
                        continue;
                    }
                }
                if (inside.fetch_add(1) != 0) {
                    overlap = true;
                }
                // Counted out before the unlock, for otherwise the next holder could find the
                // count still at 1 and take it for an overlap.
                inside.fetch_sub(1);
                user.mutex->unlock(user);
            }
            // The membership ends only after the last round, with nothing held or queued. The
            // waiter was declared before it in the same scope and so is still there while the
            // close runs.
            registry.close(user);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(twoOutcomes);
    EXPECT_EQ(registry.toString(), u"");
    // How the races fell depends on the scheduler (each outcome also has its own table row).
    RecordProperty("cancelled", cancelled.load());
}

}  // namespace
}  // namespace latch
