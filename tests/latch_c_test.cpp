// The C interface (latch/latch.h), linked from the shared library as a C program links it:
// every error path returns its code (under the sanitizers too), the lock works against a real
// latchyard, and the Python ctypes example of docs/ runs against one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "latch/latch.h"
#include "tests/support/child_process.h"
#include "tests/support/old_server.h"
#include "tests/support/server_process.h"
#include "tests/support/stand_in_server.h"

namespace latch::test {
namespace {

// Runs `call` on a thread of its own (a client of its own) and gives its result.
template <typename Call>
auto onOtherThread(Call call) {
    return std::async(std::launch::async, call).get();
}

std::string lastError() {
    return latch_last_error();
}

TEST(LatchCTest, NullHandlesAndArgumentsAreErrorCodes) {
    EXPECT_EQ(latch_open("p", "door", nullptr), LATCH_EINVALIDARGUMENT);
    latch_t* handle = reinterpret_cast<latch_t*>(0x1);  // latch_open clears it on failure
    EXPECT_EQ(latch_open(nullptr, "door", &handle), LATCH_EINVALIDARGUMENT);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(latch_open("p", nullptr, &handle), LATCH_EINVALIDARGUMENT);
    EXPECT_EQ(handle, nullptr);

    EXPECT_EQ(latch_lock(nullptr, -1), LATCH_EBADHANDLE);
    EXPECT_EQ(latch_lock(nullptr, 10), LATCH_EBADHANDLE);
    EXPECT_EQ(latch_trylock(nullptr), LATCH_EBADHANDLE);
    EXPECT_EQ(latch_lock_shared(nullptr, -1), LATCH_EBADHANDLE);
    EXPECT_EQ(latch_lock_shared(nullptr, 10), LATCH_EBADHANDLE);
    EXPECT_EQ(latch_trylock_shared(nullptr), LATCH_EBADHANDLE);
    EXPECT_EQ(latch_unlock(nullptr), LATCH_EBADHANDLE);
    std::uint64_t token = 7;
    EXPECT_EQ(latch_token(nullptr, &token), LATCH_EBADHANDLE);
    EXPECT_EQ(latch_token(nullptr, nullptr), LATCH_EBADHANDLE);
    EXPECT_EQ(token, 7u);
    EXPECT_EQ(latch_close(nullptr), LATCH_EBADHANDLE);
    latch_t* never = nullptr;
    EXPECT_EQ(latch_close(&never), LATCH_EBADHANDLE);
    EXPECT_NE(lastError(), "");
}

TEST(LatchCTest, CloseClearsTheHandleSoASecondCloseIsAnErrorCode) {
    latch_t* handle = nullptr;
    ASSERT_EQ(latch_open("p", "door", &handle), LATCH_OK);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(latch_close(&handle), LATCH_OK);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(latch_close(&handle), LATCH_EBADHANDLE);
    EXPECT_EQ(latch_lock(handle, -1), LATCH_EBADHANDLE);
    EXPECT_EQ(latch_lock_shared(handle, -1), LATCH_EBADHANDLE);
    EXPECT_EQ(latch_trylock_shared(handle), LATCH_EBADHANDLE);
}

TEST(LatchCTest, BadNamesAndTimeoutsAreRefused) {
    struct Case {
        const char* label;
        std::string pipe;
        std::string name;
    };
    for (const Case& c : {Case{"256 units", "p", std::string(256, 'n')},
                          Case{"not UTF-8", "p", "do\xFFor"}, Case{"empty pipe", "", "door"},
                          Case{"empty name", "p", ""}}) {
        SCOPED_TRACE(c.label);
        latch_t* handle = nullptr;
        EXPECT_EQ(latch_open(c.pipe.c_str(), c.name.c_str(), &handle), LATCH_EINVALIDNAME);
        EXPECT_EQ(handle, nullptr);
        EXPECT_NE(lastError(), "");
    }
    latch_t* handle = nullptr;
    ASSERT_EQ(latch_open("p", "door", &handle), LATCH_OK);
    EXPECT_EQ(latch_lock(handle, -2), LATCH_EINVALIDARGUMENT);
    EXPECT_EQ(latch_lock_shared(handle, -2), LATCH_EINVALIDARGUMENT);
    EXPECT_NE(lastError().find("latch_lock_shared"), std::string::npos) << lastError();
    EXPECT_EQ(latch_unlock(handle), LATCH_ENOTHELD);
    EXPECT_EQ(latch_close(&handle), LATCH_OK);
}

TEST(LatchCTest, ServerFailuresAreCodesWithDetails) {
    latch_t* handle = nullptr;
    ASSERT_EQ(latch_open(uniquePipeName("c-none").c_str(), "door", &handle), LATCH_OK);
    EXPECT_EQ(latch_lock(handle, -1), LATCH_ENOTFOUND);
    EXPECT_NE(lastError().find("no server serves this name"), std::string::npos) << lastError();
    EXPECT_EQ(latch_trylock(handle), LATCH_ENOTFOUND);
    EXPECT_EQ(latch_lock(handle, 50), LATCH_ENOTFOUND);
    EXPECT_EQ(latch_close(&handle), LATCH_OK);

    OldServer old;
    ASSERT_EQ(latch_open(old.pipeName().c_str(), "door", &handle), LATCH_OK);
    EXPECT_EQ(latch_trylock(handle), LATCH_ETOOOLD);
    EXPECT_NE(lastError().find("too old"), std::string::npos) << lastError();
    for (const long timeout : {-1L, 0L, 50L}) {
        EXPECT_EQ(latch_lock_shared(handle, timeout), LATCH_ETOOOLD) << timeout;
        EXPECT_NE(lastError().find("does not serve shared locks"), std::string::npos)
            << lastError();
    }
    EXPECT_EQ(latch_trylock_shared(handle), LATCH_ETOOOLD);
    EXPECT_EQ(latch_unlock(handle), LATCH_ENOTHELD);
    EXPECT_EQ(latch_close(&handle), LATCH_OK);
}

TEST(LatchCTest, EveryStatusHasItsOwnText) {
    std::set<std::string> texts;
    for (int status = LATCH_OK; status <= LATCH_EDEADLK; ++status) {
        const char* text = latch_strerror(status);
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(texts.insert(text).second) << status << ": " << text;
    }
    EXPECT_STREQ(latch_strerror(-1), "unknown status");
    EXPECT_STREQ(latch_strerror(1000), "unknown status");
}

TEST(LatchCTest, LocksAgainstARealServer) {
    ServerProcess server("c");
    latch_t* handle = nullptr;
    ASSERT_EQ(latch_open(server.pipeName().c_str(), "door", &handle), LATCH_OK);
    ASSERT_EQ(latch_lock(handle, -1), LATCH_OK) << lastError();
    EXPECT_EQ(latch_trylock(handle), LATCH_OK);  // recursive within the thread
    EXPECT_EQ(onOtherThread([&] { return latch_trylock(handle); }), LATCH_BUSY);
    EXPECT_EQ(onOtherThread([&] { return latch_lock(handle, 100); }), LATCH_TIMEDOUT);
    EXPECT_EQ(onOtherThread([&] { return latch_lock(handle, 0); }), LATCH_TIMEDOUT);
    EXPECT_EQ(onOtherThread([&] { return latch_unlock(handle); }), LATCH_ENOTHELD);
    EXPECT_EQ(latch_unlock(handle), LATCH_OK);
    EXPECT_EQ(onOtherThread([&] { return latch_trylock(handle); }), LATCH_BUSY);
    EXPECT_EQ(latch_unlock(handle), LATCH_OK);
    EXPECT_EQ(latch_unlock(handle), LATCH_ENOTHELD);
    EXPECT_EQ(onOtherThread([&] {
                  const int got = latch_lock(handle, 5000);
                  return got == LATCH_OK ? latch_unlock(handle) : got;
              }),
              LATCH_OK);

    // The server goes away while this thread holds the lock.
    ASSERT_EQ(latch_lock(handle, -1), LATCH_OK);
    server.process().kill();
    EXPECT_EQ(latch_unlock(handle), LATCH_ELOST);
    EXPECT_EQ(latch_lock(handle, -1), LATCH_ELOST);
    EXPECT_EQ(latch_lock(handle, -1), LATCH_ENOTFOUND);
    EXPECT_EQ(latch_close(&handle), LATCH_OK);
}

// Shares: several clients hold one at once, an exclusive lock and a share keep each other out,
// an exclusive request of a share's holder is LATCH_EDEADLK with the share kept, and
// latch_unlock gives back a hold of either mode.
TEST(LatchCTest, SharedLocksAgainstARealServer) {
    ServerProcess server("c-shared");
    latch_t* handle = nullptr;
    ASSERT_EQ(latch_open(server.pipeName().c_str(), "tree", &handle), LATCH_OK);
    // latch_lock_shared with `timeout`, or latch_trylock_shared without; a share got is given
    // back at once.
    const auto shareAndGiveBack = [&](std::optional<long> timeout) {
        const int got = timeout ? latch_lock_shared(handle, *timeout) : latch_trylock_shared(handle);
        return got == LATCH_OK ? latch_unlock(handle) : got;
    };

    ASSERT_EQ(latch_lock_shared(handle, -1), LATCH_OK) << lastError();
    EXPECT_EQ(onOtherThread([&] { return shareAndGiveBack(std::nullopt); }), LATCH_OK);
    EXPECT_EQ(onOtherThread([&] { return shareAndGiveBack(0); }), LATCH_OK);
    EXPECT_EQ(onOtherThread([&] { return shareAndGiveBack(5000); }), LATCH_OK);
    EXPECT_EQ(onOtherThread([&] { return latch_trylock(handle); }), LATCH_BUSY);
    EXPECT_EQ(onOtherThread([&] { return latch_lock(handle, 100); }), LATCH_TIMEDOUT);
    // The upgrade: refused at once, whatever the timeout, and the share stays.
    for (const long timeout : {-1L, 0L, 100L}) {
        EXPECT_EQ(latch_lock(handle, timeout), LATCH_EDEADLK) << timeout;
        EXPECT_NE(lastError().find("holds a share"), std::string::npos) << lastError();
    }
    EXPECT_EQ(latch_trylock(handle), LATCH_EDEADLK);
    EXPECT_EQ(latch_trylock_shared(handle), LATCH_OK);  // recursive: two shares now
    EXPECT_EQ(latch_unlock(handle), LATCH_OK);
    EXPECT_EQ(onOtherThread([&] { return latch_trylock(handle); }), LATCH_BUSY);
    EXPECT_EQ(latch_unlock(handle), LATCH_OK);
    EXPECT_EQ(latch_unlock(handle), LATCH_ENOTHELD);

    // Held exclusively, the shares wait; the holder's own shared request is one more hold.
    ASSERT_EQ(latch_lock(handle, 5000), LATCH_OK) << lastError();
    EXPECT_EQ(onOtherThread([&] { return latch_trylock_shared(handle); }), LATCH_BUSY);
    EXPECT_EQ(onOtherThread([&] { return latch_lock_shared(handle, 0); }), LATCH_TIMEDOUT);
    EXPECT_EQ(onOtherThread([&] { return latch_lock_shared(handle, 100); }), LATCH_TIMEDOUT);
    EXPECT_EQ(latch_lock_shared(handle, 0), LATCH_OK);
    EXPECT_EQ(latch_unlock(handle), LATCH_OK);
    EXPECT_EQ(onOtherThread([&] { return latch_trylock_shared(handle); }), LATCH_BUSY);
    EXPECT_EQ(latch_unlock(handle), LATCH_OK);
    // The Unlock may still be on its way.
    EXPECT_TRUE(onOtherThread(
        [&] { return pollUntil([&] { return shareAndGiveBack(std::nullopt) == LATCH_OK; }); }));
    EXPECT_EQ(latch_close(&handle), LATCH_OK);
}

// latch_token: the token of the calling thread's hold of either mode, kept by count-ups,
// higher for each new holder; its failures as codes.
TEST(LatchCTest, TokensAgainstARealServer) {
    ServerProcess server("c-token");
    latch_t* handle = nullptr;
    ASSERT_EQ(latch_open(server.pipeName().c_str(), "door", &handle), LATCH_OK);
    std::uint64_t token = 7;
    EXPECT_EQ(latch_token(handle, &token), LATCH_ENOTHELD);
    EXPECT_NE(lastError().find("no token"), std::string::npos) << lastError();
    EXPECT_EQ(token, 7u);
    ASSERT_EQ(latch_lock(handle, -1), LATCH_OK) << lastError();
    EXPECT_EQ(latch_token(handle, nullptr), LATCH_EINVALIDARGUMENT);
    ASSERT_EQ(latch_token(handle, &token), LATCH_OK) << lastError();
    EXPECT_NE(token, 0u);
    std::uint64_t again = 0;
    EXPECT_EQ(latch_lock_shared(handle, 0), LATCH_OK);  // one more exclusive hold
    EXPECT_EQ(latch_token(handle, &again), LATCH_OK);
    EXPECT_EQ(again, token);
    EXPECT_EQ(latch_unlock(handle), LATCH_OK);
    EXPECT_EQ(latch_unlock(handle), LATCH_OK);
    EXPECT_EQ(latch_token(handle, &again), LATCH_ENOTHELD);
    // Two shares at once, on two threads: each its own token, both above the writer's.
    ASSERT_EQ(latch_lock_shared(handle, -1), LATCH_OK);
    std::uint64_t mine = 0;
    EXPECT_EQ(latch_token(handle, &mine), LATCH_OK);
    const std::uint64_t theirs = onOtherThread([&] {
        std::uint64_t got = 0;
        if (latch_trylock_shared(handle) == LATCH_OK) {
            latch_token(handle, &got);
            latch_unlock(handle);
        }
        return got;
    });
    EXPECT_GT(mine, token);
    EXPECT_GT(theirs, mine);
    // The server goes while the share is held: LATCH_ELOST once, then nothing is held.
    server.process().kill();
    EXPECT_EQ(latch_token(handle, &again), LATCH_ELOST);
    EXPECT_EQ(latch_token(handle, &again), LATCH_ENOTHELD);
    EXPECT_EQ(latch_close(&handle), LATCH_OK);
}

// Servers without tokens (protocol 1, 2, 3): LATCH_ETOOOLD, the hold kept.
TEST(LatchCTest, TokenFromAServerWithoutTokensIsTooOld) {
    for (const std::uint32_t version : {1u, 2u, 3u}) {
        SCOPED_TRACE("version " + std::to_string(version));
        OlderLockServer older(version);
        latch_t* handle = nullptr;
        ASSERT_EQ(latch_open(older.pipeName().c_str(), "door", &handle), LATCH_OK);
        ASSERT_EQ(latch_lock(handle, -1), LATCH_OK) << lastError();
        std::uint64_t token = 7;
        EXPECT_EQ(latch_token(handle, &token), LATCH_ETOOOLD);
        EXPECT_NE(lastError().find("gives no fencing tokens"), std::string::npos) << lastError();
        EXPECT_EQ(token, 7u);
        EXPECT_EQ(latch_unlock(handle), LATCH_OK);
        EXPECT_EQ(latch_close(&handle), LATCH_OK);
    }
}

// A program on the PATH, or nullopt.
std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path == nullptr ? "" : path;
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (end > start && std::filesystem::exists(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// docs/latch_ctypes.py, run as written against the shared library and a real server.
// LATCH_SOURCE_DIR, LATCH_SHARED_LIBRARY and LATCH_SANITIZER_RUNTIME come from the build.
TEST(LatchCtypesExampleTest, RunsAgainstARealServer) {
    if (runningUnderWine()) {
        GTEST_SKIP() << "the ctypes example runs on Linux and Windows itself, not under wine";
    }
    const std::optional<std::string> python = onPath("python3");
    if (!python) {
        GTEST_SKIP() << "python3 is not on the PATH";
    }
    ServerProcess server("ctypes");
    std::vector<std::string> args;
    const std::string runtime = LATCH_SANITIZER_RUNTIME;
    if (!runtime.empty()) {
        // Python itself is not instrumented: the sanitizer's runtime must be loaded first, and
        // the C++ runtime with it, for the interceptor of throw to find the real one.
        args = {"/usr/bin/env", "LD_PRELOAD=" + runtime + ":libstdc++.so.6",
                "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
    }
    args.insert(args.end(), {*python, std::string(LATCH_SOURCE_DIR) + "/docs/latch_ctypes.py",
                             LATCH_SHARED_LIBRARY, server.pipeName(), "door"});
    const std::string out = tempPath("ctypes-out");
    const std::string err = tempPath("ctypes-err");
    ChildProcess run = ChildProcess::start({args, out, err, false});
    ASSERT_EQ(run.wait(60s), 0) << readFile(out) << readFile(err);
    EXPECT_EQ(readFile(out),
              "held\n"
              "another thread: busy and timed out\n"
              "released\n"
              "another thread: got it\n"
              "shared, with a token above the first hold's\n"
              "another thread: shares it but cannot hold it alone\n"
              "upgrade refused: the calling thread holds a share: an exclusive lock would wait "
              "for itself\n"
              "released\n"
              "no token: the calling thread does not hold the lock\n"
              "refused: invalid name: the lock name has 256 UTF-16 code units, more than the 255 "
              "a lock name may have\n"
              "close: success\n"
              "close again: the handle is NULL or closed\n");
}

}  // namespace
}  // namespace latch::test
