// latch::NamedMutex against a real latchyard: locking, the tries, timed waits, recursion, one
// client per thread, the standard's lock guards, a lost connection, and its errors. Another
// client is always another thread (each thread is a client of its own), so every "is it held?"
// asks the server itself. latch::NamedSharedMutex likewise, with its shares held by other
// processes (platform_helper hold) and the server's state read to see who holds and who waits.
#include "latch/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "latch/named_shared_mutex.h"
#include "platform/system.h"
#include "protocol/lock_client.h"
#include "protocol/protocol_client.h"
#include "tests/support/child_process.h"
#include "tests/support/old_server.h"
#include "tests/support/server_process.h"
#include "tests/support/stand_in_server.h"

namespace latch::test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs `call` on a thread of its own, which is a client of its own, and gives its result.
template <typename Call>
auto onOtherThread(Call call) {
    auto result = std::async(std::launch::async, call);
    return result.get();
}

// Whether another client (a new thread) gets the lock at once; it gives it back if it does.
bool takenByAnother(NamedMutex& mutex) {
    return onOtherThread([&] {
        if (!mutex.try_lock()) {
            return false;
        }
        mutex.unlock();
        return true;
    });
}

// Another client finds the lock held. A hold that a call here has returned is the server's
// already, so one try tells.
bool heldAgainstOthers(NamedMutex& mutex) {
    return !takenByAnother(mutex);
}

// Another client gets the lock, soon. An unlock returns once its Unlock is on its way, and the
// server reads each client's connection on a session of its own: another client's try may
// come first.
bool freeForOthers(NamedMutex& mutex) {
    return pollUntil([&] { return takenByAnother(mutex); });
}

// Another client, a thread of its own, that holds `mutex` from construction until release().
class OtherHolder {
  public:
    explicit OtherHolder(NamedMutex& mutex)
        : thread([this, &mutex] {
              mutex.lock();
              held.set_value();
              releaseSignal.get_future().wait();
              mutex.unlock();
          }) {
        held.get_future().wait();
    }
    ~OtherHolder() {
        release();
        join();
    }
    OtherHolder(const OtherHolder&) = delete;
    OtherHolder& operator=(const OtherHolder&) = delete;

    // Lets go of the lock; from any thread, once or more.
    void release() {
        std::call_once(released, [this] { releaseSignal.set_value(); });
    }
    // Waits until the holder has let go and ended.
    void join() {
        if (thread.joinable()) {
            thread.join();
        }
    }

  private:
    std::promise<void> held;
    std::promise<void> releaseSignal;
    std::once_flag released;
    std::thread thread;  // last: it uses the members above
};

// Polls until the server's state shows `waiters` waiting for `name`.
bool waitersShow(const std::string& pipe, const std::string& name, std::size_t waiters) {
    return pollUntil([&] {
        for (const protocol::LockState& lock : readStatus(fromUtf8(pipe))) {
            if (lock.name == fromUtf8(name)) {
                return lock.waiters.size() == waiters;
            }
        }
        return false;
    });
}

// The error a call throws: its code, or nullopt when it throws none.
template <typename Call>
std::optional<std::error_code> errorOf(Call call) {
    try {
        call();
    } catch (const std::system_error& error) {
        return error.code();
    }
    return std::nullopt;
}

class NamedMutexTest : public ::testing::Test {
  protected:
    ServerProcess server{"nm"};
    NamedMutex door{server.pipeName(), "door"};
};

TEST_F(NamedMutexTest, LockIsHeldUntilUnlocked) {
    EXPECT_EQ(door.holds(), 0u);
    door.lock();
    EXPECT_EQ(door.holds(), 1u);
    EXPECT_TRUE(heldAgainstOthers(door));
    door.unlock();
    EXPECT_EQ(door.holds(), 0u);
    EXPECT_TRUE(freeForOthers(door));
    // The connection stays for the next cycle, and the next cycle works as the first.
    door.lock();
    EXPECT_TRUE(heldAgainstOthers(door));
    door.unlock();
    EXPECT_TRUE(freeForOthers(door));
}

// The tries against a free and a held lock; a held one answers at once, never waits.
TEST_F(NamedMutexTest, TriesTakeAFreeLockAndReportABusyOne) {
    EXPECT_TRUE(door.try_lock());
    door.unlock();

    OtherHolder holder(door);
    struct Case {
        const char* label;
        std::function<bool()> attempt;
    };
    for (const Case& c : {Case{"try_lock", [&] { return door.try_lock(); }},
                          Case{"try_lock_for(0)", [&] { return door.try_lock_for(0ms); }},
                          Case{"try_lock_until(past)",
                               [&] { return door.try_lock_until(Clock::now() - 1s); }}}) {
        SCOPED_TRACE(c.label);
        const auto asked = Clock::now();
        EXPECT_FALSE(c.attempt());
        EXPECT_LT(Clock::now() - asked, 5s);
        EXPECT_EQ(door.holds(), 0u);
    }
    holder.release();
    holder.join();
    // The holder's Unlock may still be on its way.
    EXPECT_TRUE(pollUntil([&] { return door.try_lock(); }));
    door.unlock();
}

// A timed wait that runs out returns false after its time and leaves the queue: when the holder
// lets go, nobody holds the lock. One that is granted in time returns true.
TEST_F(NamedMutexTest, TimedWaitRunsOutOrIsGranted) {
    OtherHolder holder(door);

    for (const auto wait : {100ms, 300ms}) {
        const auto asked = Clock::now();
        EXPECT_FALSE(door.try_lock_for(wait));
        EXPECT_GE(Clock::now() - asked, wait);
        EXPECT_EQ(door.holds(), 0u);
    }
    EXPECT_FALSE(door.try_lock_until(std::chrono::system_clock::now() + 100ms));

    // Granted within the wait: the holder lets go once this thread waits.
    std::thread releaser([&] {
        EXPECT_TRUE(waitersShow(server.pipeName(), "door", 1));
        holder.release();
    });
    const auto asked = Clock::now();
    EXPECT_TRUE(door.try_lock_for(20s));
    EXPECT_LT(Clock::now() - asked, 20s);
    EXPECT_EQ(door.holds(), 1u);
    releaser.join();
    holder.join();
    EXPECT_TRUE(heldAgainstOthers(door));
    door.unlock();
    // The withdrawn waits took nothing with them.
    EXPECT_TRUE(freeForOthers(door));
}

// Within a thread the lock is counted as the server counts it: the last unlock passes it on.
TEST_F(NamedMutexTest, RecursionIsCounted) {
    door.lock();
    door.lock();
    EXPECT_TRUE(door.try_lock());
    EXPECT_TRUE(door.try_lock_for(1s));
    EXPECT_EQ(door.holds(), 4u);
    for (std::size_t left = 3; left > 0; --left) {
        door.unlock();
        EXPECT_EQ(door.holds(), left);
        EXPECT_TRUE(heldAgainstOthers(door)) << left << " holds left";
    }
    door.unlock();
    EXPECT_TRUE(freeForOthers(door));
    // An unlock without a hold changes nothing, and throws nothing.
    door.unlock();
    EXPECT_EQ(door.holds(), 0u);
    EXPECT_TRUE(freeForOthers(door));
}

// Two threads on one NamedMutex are two clients: the second waits while the first holds, and
// gets the lock only at the first's last unlock; neither sees the other's holds.
TEST_F(NamedMutexTest, SecondThreadWaitsLikeAnyOtherClient) {
    door.lock();
    door.lock();
    std::atomic<bool> granted{false};
    std::promise<void> asking;
    std::thread second([&] {
        EXPECT_EQ(door.holds(), 0u);
        asking.set_value();
        door.lock();
        granted = true;
        EXPECT_EQ(door.holds(), 1u);
        door.unlock();
    });
    asking.get_future().wait();
    // The second thread's Lock is queued behind this thread's holds: neither unlock of the
    // first but the last lets it in.
    EXPECT_FALSE(pollUntil([&] { return granted.load(); }, 300ms));
    door.unlock();
    EXPECT_FALSE(pollUntil([&] { return granted.load(); }, 300ms));
    EXPECT_EQ(door.holds(), 1u);
    door.unlock();
    EXPECT_TRUE(pollUntil([&] { return granted.load(); }));
    second.join();
    EXPECT_TRUE(freeForOthers(door));
}

// A thread's end ends its connection: a lock it still held passes on, and a thread that
// outlives the NamedMutex it used ends without touching it.
TEST_F(NamedMutexTest, ThreadsEndTheirOwnConnections) {
    std::thread([&] {
        door.lock();
        door.lock();
    }).join();
    EXPECT_TRUE(freeForOthers(door));

    std::optional<NamedMutex> shortLived(std::in_place, server.pipeName(), "short");
    std::promise<void> used;
    std::promise<void> destroyed;
    std::thread user([&] {
        shortLived->lock();
        shortLived->unlock();
        used.set_value();
        destroyed.get_future().wait();
    });
    used.get_future().wait();
    shortLived.reset();
    destroyed.set_value();
    user.join();
    NamedMutex again(server.pipeName(), "short");
    EXPECT_TRUE(freeForOthers(again));
}

TEST_F(NamedMutexTest, WorksWithTheStandardLockGuards) {
    NamedMutex window(server.pipeName(), "window");
    {
        std::scoped_lock both(door, window);
        EXPECT_TRUE(heldAgainstOthers(door));
        EXPECT_TRUE(heldAgainstOthers(window));
    }
    EXPECT_TRUE(freeForOthers(door));
    EXPECT_TRUE(freeForOthers(window));
    {
        std::lock_guard guard(door);
        EXPECT_TRUE(heldAgainstOthers(door));
    }
    {
        std::unique_lock timed(door, 1s);
        EXPECT_TRUE(timed.owns_lock());
        // Another thread's unique_lock with try_to_lock and a timeout both find it held.
        onOtherThread([&] {
            std::unique_lock tried(door, std::try_to_lock);
            EXPECT_FALSE(tried.owns_lock());
            std::unique_lock waited(door, 100ms);
            EXPECT_FALSE(waited.owns_lock());
        });
        timed.unlock();
        EXPECT_TRUE(freeForOthers(door));
    }
    // std::lock on two locks one of which another client holds: it waits, then takes both.
    OtherHolder holder(window);
    std::thread releaser([&] {
        EXPECT_TRUE(waitersShow(server.pipeName(), "window", 1));
        holder.release();
    });
    {
        std::scoped_lock both(door, window);
        EXPECT_EQ(door.holds(), 1u);
        EXPECT_EQ(window.holds(), 1u);
    }
    releaser.join();
    holder.join();
    EXPECT_TRUE(freeForOthers(door));
    EXPECT_TRUE(freeForOthers(window));
}

// The server goes away while this thread holds the lock: lost() tells at once, the next lock()
// throws connection_lost once, the unlocks of the lost holds change nothing, and the call after
// that connects anew (here: finds no server).
TEST(NamedMutexLossTest, LostWhileHoldingShowsInLostAndAtTheNextCall) {
    std::optional<ServerProcess> server(std::in_place, "nm-lost");
    NamedMutex door(server->pipeName(), "door");
    door.lock();
    door.lock();
    EXPECT_FALSE(door.lost());
    server->process().kill();
    EXPECT_TRUE(pollUntil([&] { return door.lost(); }));
    EXPECT_EQ(door.holds(), 2u);
    door.unlock();  // noexcept: nothing to send any more
    EXPECT_TRUE(door.lost());
    EXPECT_EQ(errorOf([&] { door.lock(); }), errc::connection_lost);
    EXPECT_EQ(door.holds(), 0u);
    EXPECT_FALSE(door.lost());
    door.unlock();
    EXPECT_EQ(errorOf([&] { door.lock(); }), errc::server_not_found);
}

// The server goes away while a thread waits in lock(): the wait ends with connection_lost.
TEST(NamedMutexLossTest, LostWhileWaitingThrows) {
    std::optional<ServerProcess> server(std::in_place, "nm-lost");
    NamedMutex door(server->pipeName(), "door");
    OtherHolder holder(door);
    auto waiter = std::async(std::launch::async, [&] { return errorOf([&] { door.lock(); }); });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    server->process().kill();
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), errc::connection_lost);
    holder.release();
    holder.join();
}

// An idle connection whose server has gone is replaced at the next call: nothing was held, so
// nothing is lost and a new server serves the next lock.
TEST(NamedMutexLossTest, IdleConnectionToARestartedServerIsReplaced) {
    const std::string pipe = uniquePipeName("nm-restart");
    auto start = [&] {
        return ChildProcess::start(
            {.args = {programPath("latchyard"), pipe}, .stdoutPath = "", .stderrPath = ""});
    };
    ChildProcess first = start();
    NamedMutex door(pipe, "door", 20s);
    door.lock();
    door.unlock();
    first.kill();
    ASSERT_TRUE(pollUntil([&] { return !LockClient::served(fromUtf8(pipe)); }));
    ChildProcess second = start();
    ASSERT_TRUE(pollUntil([&] { return LockClient::served(fromUtf8(pipe)); }));
    EXPECT_FALSE(door.lost());
    door.lock();
    EXPECT_EQ(door.holds(), 1u);
    door.unlock();
}

TEST(NamedMutexErrorTest, FailuresCarryTheLibrarysCategoryAndSayWhat) {
    NamedMutex nowhere(uniquePipeName("nm-none"), "door");
    try {
        nowhere.lock();
        ADD_FAILURE() << "lock() without a server returned";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), errc::server_not_found);
        EXPECT_EQ(error.code().category(), latch::category());
        EXPECT_STREQ(error.code().category().name(), "latch");
        EXPECT_NE(std::string(error.what()).find("no server serves this name"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(errorOf([&] { nowhere.try_lock(); }), errc::server_not_found);
    EXPECT_EQ(errorOf([&] { nowhere.try_lock_for(50ms); }), errc::server_not_found);
    EXPECT_EQ(nowhere.holds(), 0u);
    EXPECT_FALSE(nowhere.lost());
}

// A server that predates try-lock: try_lock() cannot be done there without waiting.
TEST(NamedMutexErrorTest, TryLockOnAnOldServerIsServerTooOld) {
    OldServer old;
    NamedMutex door(old.pipeName(), "door");
    try {
        door.try_lock();
        ADD_FAILURE() << "try_lock() on an old server returned";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), errc::server_too_old);
        EXPECT_NE(std::string(error.what()).find("too old"), std::string::npos) << error.what();
    }
}

struct NameCase {
    const char* label;
    std::string pipe;
    std::string lock;
    bool valid;
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.label;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

class NamedMutexNameTest : public ::testing::TestWithParam<NameCase> {};

// Names are refused, never cut or mended: two long names would otherwise become one lock.
TEST_P(NamedMutexNameTest, InvalidNamesAreRefusedAtConstruction) {
    const NameCase& c = GetParam();
    const auto error = errorOf([&] { NamedMutex mutex(c.pipe, c.lock); });
    if (c.valid) {
        EXPECT_EQ(error, std::nullopt);
    } else {
        EXPECT_EQ(error, errc::invalid_name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamedMutexNameTest,
    ::testing::Values(
        NameCase{"Plain", "p", "door", true},
        NameCase{"Empty lock name", "p", "", false},
        NameCase{"255 units", "p", std::string(255, 'n'), true},
        NameCase{"256 units", "p", std::string(256, 'n'), false},
        // The limit counts UTF-16 units, not bytes: 255 euro signs are 765 bytes.
        NameCase{"255 euro signs", "p", repeated("\xE2\x82\xAC", 255), true},
        NameCase{"256 euro signs", "p", repeated("\xE2\x82\xAC", 256), false},
        NameCase{"Emoji as units 254 and 255", "p", std::string(253, 'n') + "\xF0\x9F\x94\x92",
                 true},
        NameCase{"Emoji as units 255 and 256", "p", std::string(254, 'n') + "\xF0\x9F\x94\x92",
                 false},
        NameCase{"Invalid byte", "p", "do\xFFor", false},
        NameCase{"Cut sequence", "p", "door\xE2\x82", false},
        NameCase{"Overlong slash", "p", "\xC0\xAF", false},
        NameCase{"Encoded surrogate", "p", "\xED\xA0\x80", false},
        NameCase{"NUL in lock name", "p", std::string("do\0or", 5), false},
        NameCase{"Invalid pipe name", "p\xFF", "door", false},
        NameCase{"Empty pipe name", "", "door", false}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
        std::string label;
        for (const char* p = info.param.label; *p != '\0'; ++p) {
            if (std::isalnum(static_cast<unsigned char>(*p))) {
                label += *p;
            }
        }
        return label;
    });

TEST(NamedMutexNameTest, Utf16NamesAreCheckedToo) {
    EXPECT_EQ(errorOf([] { NamedMutex m(u"p", u"door"); }), std::nullopt);
    EXPECT_EQ(errorOf([] { NamedMutex m(u"p", std::u16string(256, u'n')); }), errc::invalid_name);
    EXPECT_EQ(errorOf([] { NamedMutex m(u"p", u"a\xD800z"); }), errc::invalid_name);
    EXPECT_EQ(errorOf([] { NamedMutex m(u"p", u"\xDC00"); }), errc::invalid_name);
    EXPECT_EQ(errorOf([] { NamedMutex m(u"p", u""); }), errc::invalid_name);
    EXPECT_EQ(errorOf([] { NamedMutex m(u"", u"door"); }), errc::invalid_name);
    NamedMutex euro(u"p", u"\u20AC");
    EXPECT_EQ(euro.lock_name(), "\xE2\x82\xAC");
}

// ---- NamedSharedMutex ------------------------------------------------------------------------

using protocol::HolderState;
using protocol::LockMode;
using protocol::LockState;

// A client in a process of its own (platform_helper hold): it takes the lock in `mode` through
// a NamedSharedMutex with std::shared_lock ("shared") or std::unique_lock ("exclusive"),
// waiting as long as it takes, and lets go at release(). Ended with the test.
class HelperHolder {
  public:
    HelperHolder(const std::string& pipe, const std::string& lock, const char* mode)
        : out(tempPath("holder-out")),
          err(tempPath("holder-err")),
          child(ChildProcess::start(
              {{programPath("platform_helper"), "hold", pipe, lock, mode}, out, err, true})) {}
    ~HelperHolder() {
        // At end of input it lets go and ends; one still waiting for the lock (a test that
        // failed) is killed by the ChildProcess.
        child.closeStdin();
        child.wait(5s);
    }
    HelperHolder(const HelperHolder&) = delete;
    HelperHolder& operator=(const HelperHolder&) = delete;

    // The helper's thread id, as the server's state gives it (0 if it never said).
    std::uint32_t threadId() {
        if (id == 0) {
            pollUntil([&] {
                const std::string text = readFile(out);
                return text.find('\n') != std::string::npos &&
                       static_cast<bool>(std::istringstream(text) >> id);
            });
        }
        return id;
    }
    // Polls until the helper holds the lock.
    bool held() { return pollUntil([&] { return says("held\n"); }); }
    void release() { child.writeStdin("\n"); }
    // Polls until the helper has let go.
    bool released() { return pollUntil([&] { return says("released\n"); }); }
    void kill() { child.kill(); }
    // What it wrote on stderr: why it failed, if it did.
    std::string errors() const { return readFile(err); }

  private:
    bool says(const std::string& line) const {
        return readFile(out).find("\n" + line) != std::string::npos;
    }

    std::string out;
    std::string err;
    std::uint32_t id = 0;
    ChildProcess child;
};

std::uint32_t thisThread() {
    return platform::currentThreadId();
}

// The server's state of lock `name` now; nullopt when the state does not list it.
std::optional<LockState> stateOf(const std::string& pipe, const std::string& name) {
    for (LockState& lock : readStatus(fromUtf8(pipe))) {
        if (lock.name == fromUtf8(name)) {
            return std::move(lock);
        }
    }
    return std::nullopt;
}

// Polls until the state of `name` is so.
bool stateShows(const std::string& pipe, const std::string& name,
                const std::function<bool(const LockState&)>& check) {
    return pollUntil([&] {
        const auto state = stateOf(pipe, name);
        return state && check(*state);
    });
}

// The holders' ids and holds, without their tokens.
std::vector<std::pair<std::uint32_t, std::uint32_t>> whoHolds(
    const std::vector<HolderState>& holders) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> who;
    for (const HolderState& holder : holders) {
        who.emplace_back(holder.threadId, holder.holdCount);
    }
    return who;
}

// The lock is held by `holders` (their ids and holds) in `mode`, and `waiters` wait for it in
// the modes given.
bool heldAs(const std::string& pipe, const std::string& name, LockMode mode,
            const std::vector<HolderState>& holders,
            const std::vector<std::pair<std::uint32_t, LockMode>>& waiters = {}) {
    return stateShows(pipe, name, [&](const LockState& state) {
        std::vector<std::pair<std::uint32_t, LockMode>> waiting;
        for (std::size_t i = 0; i < state.waiters.size() && i < state.waiterModes.size(); ++i) {
            waiting.emplace_back(state.waiters[i], state.waiterModes[i]);
        }
        return state.mode == mode && whoHolds(state.holders) == whoHolds(holders) &&
               waiting == waiters;
    });
}

// Nobody holds the lock or waits for it.
bool freeAndUnwaited(const std::string& pipe, const std::string& name) {
    return pollUntil([&] {
        const auto state = stateOf(pipe, name);
        return !state || (state->mode == LockMode::Free && state->waiters.empty());
    });
}

class NamedSharedMutexTest : public ::testing::Test {
  protected:
    const std::string& pipe() const { return server.pipeName(); }

    ServerProcess server{"nsm"};
    NamedSharedMutex tree{server.pipeName(), "tree"};
};

// Shares of two processes are held at once and a third client (this one) shares with them; a
// writer in another process waits for both, and while it waits a new reader waits behind it:
// the try is busy, a timed wait runs out and leaves the queue as it was. The writer gets the
// lock at the last share's release, and a reader queued behind it gets its share at the
// writer's.
TEST_F(NamedSharedMutexTest, SharesOfProcessesHeldAtOnceKeepAWriterWaitingBeforeLaterReaders) {
    HelperHolder first(pipe(), "tree", "shared");
    ASSERT_TRUE(first.held()) << first.errors();
    HelperHolder second(pipe(), "tree", "shared");
    ASSERT_TRUE(second.held()) << second.errors();
    EXPECT_TRUE(heldAs(pipe(), "tree", LockMode::Shared,
                       {{first.threadId(), 1}, {second.threadId(), 1}}));
    {
        std::shared_lock read(tree);
        EXPECT_TRUE(read.owns_lock());
        EXPECT_EQ(tree.holds(), 1u);
        EXPECT_TRUE(tree.holds_shared());
        EXPECT_TRUE(heldAs(pipe(), "tree", LockMode::Shared,
                           {{first.threadId(), 1}, {second.threadId(), 1}, {thisThread(), 1}}));
    }
    EXPECT_EQ(tree.holds(), 0u);

    HelperHolder writer(pipe(), "tree", "exclusive");
    ASSERT_TRUE(heldAs(pipe(), "tree", LockMode::Shared,
                       {{first.threadId(), 1}, {second.threadId(), 1}},
                       {{writer.threadId(), LockMode::Exclusive}}))
        << writer.errors();
    EXPECT_FALSE(tree.try_lock_shared());
    {
        std::shared_lock tried(tree, std::try_to_lock);
        EXPECT_FALSE(tried.owns_lock());
    }
    for (const auto wait : {100ms, 250ms}) {
        const auto asked = Clock::now();
        EXPECT_FALSE(tree.try_lock_shared_for(wait));
        EXPECT_GE(Clock::now() - asked, wait);
    }
    EXPECT_FALSE(tree.try_lock_shared_until(std::chrono::system_clock::now() + 100ms));
    {
        std::shared_lock timed(tree, 100ms);
        EXPECT_FALSE(timed.owns_lock());
    }
    EXPECT_EQ(tree.holds(), 0u);
    // The withdrawn waits left nothing queued: the writer alone waits.
    const auto state = stateOf(pipe(), "tree");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->waiters, std::vector<std::uint32_t>{writer.threadId()});

    first.release();
    ASSERT_TRUE(first.released());
    EXPECT_TRUE(heldAs(pipe(), "tree", LockMode::Shared, {{second.threadId(), 1}},
                       {{writer.threadId(), LockMode::Exclusive}}));
    second.release();
    ASSERT_TRUE(writer.held());
    EXPECT_TRUE(heldAs(pipe(), "tree", LockMode::Exclusive, {{writer.threadId(), 1}}));

    auto reader = std::async(std::launch::async, [&] {
        std::shared_lock read(tree);
        return std::pair(tree.holds(), tree.holds_shared());
    });
    std::uint32_t readerThread = 0;
    ASSERT_TRUE(stateShows(pipe(), "tree", [&](const LockState& now) {
        if (now.waiterModes != std::vector<LockMode>{LockMode::Shared}) {
            return false;
        }
        readerThread = now.waiters.front();
        return true;
    }));
    EXPECT_NE(readerThread, writer.threadId());
    writer.release();
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reader.get(), std::pair(std::size_t{1}, true));
    EXPECT_TRUE(freeAndUnwaited(pipe(), "tree"));
}

// std::unique_lock across processes: while this process holds the lock exclusively, a reader
// and a writer in other processes wait in the order they came; the reader gets its share
// first, and the writer the lock after it. Another process's exclusive hold makes this one's
// guards find the lock held.
TEST_F(NamedSharedMutexTest, UniqueLockAcrossProcessesGrantsTheQueueInOrder) {
    std::optional<HelperHolder> reader;
    std::optional<HelperHolder> writer;
    {
        std::unique_lock write(tree);
        EXPECT_EQ(tree.holds(), 1u);
        EXPECT_FALSE(tree.holds_shared());
        reader.emplace(pipe(), "tree", "shared");
        ASSERT_TRUE(heldAs(pipe(), "tree", LockMode::Exclusive, {{thisThread(), 1}},
                           {{reader->threadId(), LockMode::Shared}}))
            << reader->errors();
        writer.emplace(pipe(), "tree", "exclusive");
        ASSERT_TRUE(heldAs(pipe(), "tree", LockMode::Exclusive, {{thisThread(), 1}},
                           {{reader->threadId(), LockMode::Shared},
                            {writer->threadId(), LockMode::Exclusive}}))
            << writer->errors();
    }
    ASSERT_TRUE(reader->held());
    EXPECT_TRUE(heldAs(pipe(), "tree", LockMode::Shared, {{reader->threadId(), 1}},
                       {{writer->threadId(), LockMode::Exclusive}}));
    reader->release();
    ASSERT_TRUE(writer->held());
    onOtherThread([&] {
        std::unique_lock tried(tree, std::try_to_lock);
        EXPECT_FALSE(tried.owns_lock());
        std::unique_lock timed(tree, 100ms);
        EXPECT_FALSE(timed.owns_lock());
        std::shared_lock shared(tree, 100ms);
        EXPECT_FALSE(shared.owns_lock());
    });
    EXPECT_EQ(tree.holds(), 0u);
    writer->release();
    ASSERT_TRUE(writer->released());
    std::unique_lock again(tree, 20s);
    EXPECT_TRUE(again.owns_lock());
}

// A share's holder that asks again is counted up at once, though a writer waits: queued behind
// the writer, which waits for this very share, it would wait for ever.
TEST_F(NamedSharedMutexTest, AShareHolderIsCountedUpThoughAWriterWaits) {
    tree.lock_shared();
    HelperHolder writer(pipe(), "tree", "exclusive");
    ASSERT_TRUE(heldAs(pipe(), "tree", LockMode::Shared, {{thisThread(), 1}},
                       {{writer.threadId(), LockMode::Exclusive}}))
        << writer.errors();
    EXPECT_TRUE(tree.try_lock_shared());
    EXPECT_TRUE(tree.try_lock_shared_for(5s));
    EXPECT_EQ(tree.holds(), 3u);
    EXPECT_TRUE(heldAs(pipe(), "tree", LockMode::Shared, {{thisThread(), 3}},
                       {{writer.threadId(), LockMode::Exclusive}}));
    tree.unlock_shared();
    tree.unlock_shared();
    EXPECT_TRUE(heldAs(pipe(), "tree", LockMode::Shared, {{thisThread(), 1}},
                       {{writer.threadId(), LockMode::Exclusive}}));
    tree.unlock_shared();
    EXPECT_TRUE(writer.held());
}

// An upgrade would wait for the thread's own share: every exclusive call throws would_deadlock,
// the standard's resource_deadlock_would_occur, and changes nothing. The share stays held and
// the connection serves on.
TEST_F(NamedSharedMutexTest, AnUpgradeThrowsWouldDeadlockAndLeavesTheShareHeld) {
    std::shared_lock read(tree);
    struct Case {
        const char* label;
        std::function<void()> call;
    };
    for (const Case& c : {Case{"lock", [&] { tree.lock(); }},
                          Case{"try_lock", [&] { tree.try_lock(); }},
                          Case{"try_lock_for", [&] { tree.try_lock_for(2s); }},
                          Case{"try_lock_for(0)", [&] { tree.try_lock_for(0ms); }},
                          Case{"try_lock_until(system_clock)",
                               [&] { tree.try_lock_until(std::chrono::system_clock::now() + 2s); }},
                          Case{"unique_lock", [&] { std::unique_lock write(tree); }}}) {
        SCOPED_TRACE(c.label);
        try {
            c.call();
            ADD_FAILURE() << "the upgrade returned";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), errc::would_deadlock);
            EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
            EXPECT_NE(std::string(error.what()).find("holds a share"), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(tree.holds(), 1u);
        EXPECT_TRUE(tree.holds_shared());
        EXPECT_FALSE(tree.lost());
    }
    EXPECT_TRUE(heldAs(pipe(), "tree", LockMode::Shared, {{thisThread(), 1}}));
    // Another client still shares it, and cannot take it exclusively.
    EXPECT_TRUE(onOtherThread([&] {
        const bool shared = tree.try_lock_shared();
        if (shared) {
            tree.unlock_shared();
        }
        return shared && !tree.try_lock();
    }));
    read.unlock();
    EXPECT_TRUE(freeAndUnwaited(pipe(), "tree"));
    // Without the share the exclusive lock is this thread's as any other's.
    tree.lock();
    EXPECT_EQ(tree.holds(), 1u);
    tree.unlock();
}

// unlock() and unlock_shared() each give back one hold of whichever mode the thread holds. A
// shared request of the exclusive holder is one more exclusive hold, as the server counts it.
TEST_F(NamedSharedMutexTest, EitherUnlockGivesBackOneHoldOfTheModeHeld) {
    const auto othersShare = [&] {
        return onOtherThread([&] {
            const bool got = tree.try_lock_shared();
            if (got) {
                tree.unlock_shared();
            }
            return got;
        });
    };
    tree.lock();
    tree.lock_shared();
    EXPECT_EQ(tree.holds(), 2u);
    EXPECT_FALSE(tree.holds_shared());
    EXPECT_TRUE(heldAs(pipe(), "tree", LockMode::Exclusive, {{thisThread(), 2}}));
    tree.unlock_shared();
    EXPECT_EQ(tree.holds(), 1u);
    EXPECT_FALSE(othersShare());
    tree.unlock_shared();
    EXPECT_EQ(tree.holds(), 0u);
    EXPECT_TRUE(pollUntil(othersShare));

    tree.lock_shared();
    EXPECT_TRUE(othersShare());
    tree.unlock();
    EXPECT_EQ(tree.holds(), 0u);
    EXPECT_FALSE(tree.holds_shared());
    EXPECT_TRUE(freeAndUnwaited(pipe(), "tree"));
    // Without a hold, either changes nothing.
    tree.unlock();
    tree.unlock_shared();
    EXPECT_EQ(tree.holds(), 0u);
    EXPECT_TRUE(pollUntil(othersShare));
}

// Two objects on one name are two clients, even in one thread: they share the lock, and an
// exclusive request of one waits for the other's share (a try is busy, not refused).
TEST_F(NamedSharedMutexTest, TwoObjectsOnOneNameInOneThreadAreTwoClients) {
    NamedSharedMutex other(pipe(), "tree");
    tree.lock_shared();
    EXPECT_TRUE(other.try_lock_shared());
    EXPECT_TRUE(heldAs(pipe(), "tree", LockMode::Shared, {{thisThread(), 1}, {thisThread(), 1}}));
    other.unlock_shared();
    EXPECT_FALSE(other.try_lock());
    EXPECT_FALSE(other.try_lock_for(100ms));
    tree.unlock_shared();
    EXPECT_TRUE(pollUntil([&] { return other.try_lock(); }));
    EXPECT_FALSE(tree.try_lock_shared());
    EXPECT_FALSE(tree.try_lock_shared_for(100ms));
    other.unlock();
}

// A share goes with its holder: a thread that ends, a process killed.
TEST_F(NamedSharedMutexTest, AShareEndsWithItsThreadAndItsProcess) {
    std::thread([&] {
        tree.lock_shared();
        tree.lock_shared();
    }).join();
    EXPECT_TRUE(freeAndUnwaited(pipe(), "tree"));

    HelperHolder reader(pipe(), "tree", "shared");
    ASSERT_TRUE(reader.held()) << reader.errors();
    EXPECT_FALSE(tree.try_lock());
    reader.kill();
    EXPECT_TRUE(pollUntil([&] { return tree.try_lock(); }));
    tree.unlock();
}

// The server goes away while this thread holds a share: lost() tells, and the next call throws
// connection_lost once.
TEST(NamedSharedMutexLossTest, LostWhileHoldingAShareShowsAtTheNextCall) {
    std::optional<ServerProcess> server(std::in_place, "nsm-lost");
    NamedSharedMutex tree(server->pipeName(), "tree");
    tree.lock_shared();
    server->process().kill();
    EXPECT_TRUE(pollUntil([&] { return tree.lost(); }));
    tree.unlock_shared();
    EXPECT_EQ(errorOf([&] { tree.lock_shared(); }), errc::connection_lost);
    EXPECT_EQ(tree.holds(), 0u);
    EXPECT_EQ(errorOf([&] { tree.try_lock_shared(); }), errc::server_not_found);
}

// ---- Fencing tokens

// The token of every hold: what each thread's token() gives, and what the server's state says.
class TokenTest : public ::testing::Test {
  protected:
    ServerProcess server{"nm-token"};
    NamedSharedMutex tree{server.pipeName(), "tree"};

    // The token the server's state gives the calling thread's hold of "tree"; 0 for none.
    std::uint64_t stateToken() {
        const auto state = stateOf(server.pipeName(), "tree");
        if (state) {
            for (const HolderState& holder : state->holders) {
                if (holder.threadId == thisThread()) {
                    return holder.token;
                }
            }
        }
        return 0;
    }
};

// Each way of getting the lock, by one thread and then another: each grant's token is the
// server's, a count-up of either mode keeps it, and the next holder's is higher.
TEST_F(TokenTest, EachNewHolderHasAHigherTokenAndCountUpsKeepIt) {
    struct Case {
        const char* label;
        std::function<void()> first;  // makes the thread a holder
        std::function<void()> more;   // one more hold
    };
    const Case cases[] = {
        {"lock, lock", [&] { tree.lock(); }, [&] { tree.lock(); }},
        {"try_lock, lock_shared", [&] { ASSERT_TRUE(tree.try_lock()); },
         [&] { tree.lock_shared(); }},
        {"try_lock_for, try_lock", [&] { ASSERT_TRUE(tree.try_lock_for(20s)); },
         [&] { ASSERT_TRUE(tree.try_lock()); }},
        {"lock_shared, lock_shared", [&] { tree.lock_shared(); }, [&] { tree.lock_shared(); }},
        {"try_lock_shared, try_lock_shared_for", [&] { ASSERT_TRUE(tree.try_lock_shared()); },
         [&] { ASSERT_TRUE(tree.try_lock_shared_for(20s)); }},
        {"try_lock_shared_for, try_lock_shared",
         [&] { ASSERT_TRUE(tree.try_lock_shared_for(20s)); },
         [&] { ASSERT_TRUE(tree.try_lock_shared()); }},
    };
    std::uint64_t last = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case on a thread of its own: another client each time.
        onOtherThread([&] {
            c.first();
            const std::uint64_t token = tree.token();
            EXPECT_GT(token, last);
            EXPECT_EQ(token, stateToken());
            c.more();
            EXPECT_EQ(tree.holds(), 2u);
            EXPECT_EQ(tree.token(), token);
            tree.unlock();
            EXPECT_EQ(tree.token(), token);
            tree.unlock();
            EXPECT_EQ(errorOf([&] { tree.token(); }), errc::not_held);
            last = token;
        });
    }
}

// Two readers at once have tokens of their own, the later the higher; a writer after them a
// higher one still; a NamedMutex on the same name follows the same count.
TEST_F(TokenTest, SharesHeldAtOnceHaveDifferentTokens) {
    tree.lock_shared();
    const std::uint64_t mine = tree.token();
    const std::uint64_t theirs = onOtherThread([&] {
        tree.lock_shared();
        const std::uint64_t token = tree.token();
        tree.unlock_shared();
        return token;
    });
    EXPECT_GT(theirs, mine);
    EXPECT_EQ(tree.token(), mine);
    tree.unlock_shared();
    NamedMutex plain(server.pipeName(), "tree");
    std::scoped_lock hold(plain);
    EXPECT_GT(plain.token(), theirs);
}

// Holding nothing, token() is not_held, before and after a hold, whatever the server.
TEST_F(TokenTest, NothingHeldIsNotHeld) {
    NamedMutex never(uniquePipeName("nm-token-none"), "door");
    EXPECT_EQ(errorOf([&] { never.token(); }), errc::not_held);
    EXPECT_EQ(errorOf([&] { tree.token(); }), errc::not_held);
    ASSERT_TRUE(tree.try_lock());
    tree.unlock();
    try {
        tree.token();
        ADD_FAILURE() << "token() without a hold returned";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
        EXPECT_NE(std::string(error.what()).find("holds no hold of tree"), std::string::npos)
            << error.what();
    }
}

// The server goes while the thread holds: token() says the hold is gone, once, and the thread
// holds nothing after it.
TEST(TokenLossTest, ALostHoldHasNoToken) {
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "exclusive");
        std::optional<ServerProcess> server(std::in_place, "nm-token-lost");
        NamedSharedMutex tree(server->pipeName(), "tree");
        shared ? tree.lock_shared() : tree.lock();
        EXPECT_NE(tree.token(), 0u);
        server->process().kill();
        ASSERT_TRUE(pollUntil([&] { return tree.lost(); }));
        EXPECT_EQ(errorOf([&] { tree.token(); }), errc::connection_lost);
        EXPECT_EQ(tree.holds(), 0u);
        EXPECT_EQ(errorOf([&] { tree.token(); }), errc::not_held);
    }
}

// Servers of protocol 1, 2 and 3 grant the lock but give no token: server_too_old, and the
// hold stays (nothing was sent that such a server would leave unanswered).
TEST(TokenErrorTest, AServerWithoutTokensIsServerTooOld) {
    for (const std::uint32_t version : {1u, 2u, 3u}) {
        SCOPED_TRACE("version " + std::to_string(version));
        OlderLockServer older(version);
        NamedSharedMutex tree(older.pipeName(), "tree");
        struct Case {
            const char* label;
            std::function<void()> take;
            std::uint32_t since;
        };
        for (const Case& c : {Case{"lock", [&] { tree.lock(); }, 1},
                              Case{"try_lock", [&] { ASSERT_TRUE(tree.try_lock()); }, 2},
                              Case{"lock_shared", [&] { tree.lock_shared(); }, 3}}) {
            if (c.since > version) {
                continue;
            }
            SCOPED_TRACE(c.label);
            c.take();
            try {
                tree.token();
                ADD_FAILURE() << "token() on a server without tokens returned";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code(), errc::server_too_old);
                EXPECT_NE(std::string(error.what()).find("protocol version 4"), std::string::npos)
                    << error.what();
            }
            EXPECT_EQ(tree.holds(), 1u);
            EXPECT_FALSE(tree.lost());
            tree.unlock();
        }
        EXPECT_GE(older.opened(), 1);
    }
}

// A server that predates shared locks: the shared calls are server_too_old; nothing is sent.
TEST(NamedSharedMutexErrorTest, SharedCallsOnAnOldServerAreServerTooOld) {
    OldServer old;
    NamedSharedMutex tree(old.pipeName(), "tree");
    struct Case {
        const char* label;
        std::function<void()> call;
    };
    for (const Case& c : {Case{"lock_shared", [&] { tree.lock_shared(); }},
                          Case{"try_lock_shared", [&] { tree.try_lock_shared(); }},
                          Case{"try_lock_shared_for", [&] { tree.try_lock_shared_for(1s); }},
                          Case{"shared_lock", [&] { std::shared_lock read(tree); }}}) {
        SCOPED_TRACE(c.label);
        try {
            c.call();
            ADD_FAILURE() << "a shared call on an old server returned";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), errc::server_too_old);
            EXPECT_NE(std::string(error.what()).find("does not serve shared locks"),
                      std::string::npos)
                << error.what();
        }
        EXPECT_EQ(tree.holds(), 0u);
    }
}

TEST(NamedSharedMutexErrorTest, WouldDeadlockIsTheStandardsResourceDeadlock) {
    const std::error_code code = errc::would_deadlock;
    EXPECT_EQ(code.category(), latch::category());
    EXPECT_EQ(code, std::errc::resource_deadlock_would_occur);
    EXPECT_EQ(code.default_error_condition(),
              std::make_error_condition(std::errc::resource_deadlock_would_occur));
    EXPECT_FALSE(code.message().empty());
    // The other codes have no standard condition, and are none of that one.
    for (const errc other : {errc::server_not_found, errc::connection_lost, errc::protocol_error}) {
        const std::error_code otherCode = other;
        EXPECT_NE(otherCode, std::errc::resource_deadlock_would_occur);
        EXPECT_EQ(otherCode.default_error_condition().category(), latch::category());
    }
}

TEST(NamedSharedMutexErrorTest, NamesAreCheckedAsNamedMutexChecksThem) {
    EXPECT_EQ(errorOf([] { NamedSharedMutex m("p", "tree"); }), std::nullopt);
    EXPECT_EQ(errorOf([] { NamedSharedMutex m("p", ""); }), errc::invalid_name);
    EXPECT_EQ(errorOf([] { NamedSharedMutex m("p", std::string(256, 'n')); }), errc::invalid_name);
    EXPECT_EQ(errorOf([] { NamedSharedMutex m("p\xFF", "tree"); }), errc::invalid_name);
    EXPECT_EQ(errorOf([] { NamedSharedMutex m(u"p", u"a\xD800z"); }), errc::invalid_name);
    NamedSharedMutex euro(u"p", u"\u20AC");
    EXPECT_EQ(euro.lock_name(), "\xE2\x82\xAC");
    EXPECT_EQ(euro.pipe_name(), "p");
    EXPECT_EQ(NamedSharedMutex::max_name_units, NamedMutex::max_name_units);
}

}  // namespace
}  // namespace latch::test
