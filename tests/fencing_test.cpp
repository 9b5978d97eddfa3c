// Fencing tokens at work: the recipe of docs/fencing.md for a file, the document's quote of it,
// and a holder that was paused while its lock passed on through a restart of the server.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "latch/named_mutex.h"
#include "protocol/lock_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fenced_file.h"
#include "tests/support/pause_process.h"

namespace {

using namespace latch;
using namespace latch::test;

// ---- The recipe alone --------------------------------------------------------------------

// The parts of a fenced file: the last token it accepted, and the data written with it.
std::uint64_t lastTokenOf(const std::string& path) {
    return std::strtoull(readFile(path).substr(0, 20).c_str(), nullptr, 10);
}

std::string dataOf(const std::string& path) {
    const std::string text = readFile(path);
    return text.size() < 21 ? std::string() : text.substr(21);
}

struct Write {
    std::uint64_t token;
    std::string data;
    bool accepted;
};

struct RecipeCase {
    const char* label;
    bool fileExistsEmpty;  // made empty by someone else before the first write
    std::vector<Write> writes;
    std::uint64_t lastToken;
    std::string data;
};

void PrintTo(const RecipeCase& c, std::ostream* out) {
    *out << c.label;
}

class FencedFileTest : public ::testing::TestWithParam<RecipeCase> {};

constexpr std::uint64_t kHighest = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Writes, FencedFileTest,
    ::testing::Values(
        RecipeCase{"first write on a fresh resource", false, {{7, "a", true}}, 7, "a"},
        RecipeCase{"first write on an empty resource", true, {{7, "a", true}}, 7, "a"},
        RecipeCase{"higher accepted", false, {{7, "a", true}, {8, "b", true}}, 8, "b"},
        RecipeCase{"equal accepted: the same holder again",
                   false,
                   {{7, "a", true}, {7, "b", true}},
                   7,
                   "b"},
        RecipeCase{"lower refused", false, {{8, "a", true}, {7, "b", false}}, 8, "a"},
        RecipeCase{"lower refused after a refusal too",
                   false,
                   {{9, "a", true}, {7, "b", false}, {8, "c", false}, {9, "d", true}},
                   9,
                   "d"},
        RecipeCase{"tokens of the wall clock's size, one apart",
                   false,
                   {{1766656141123456789u, "a", true}, {1766656141123456788u, "b", false}},
                   1766656141123456789u,
                   "a"},
        RecipeCase{"twenty digits: the highest token",
                   false,
                   {{kHighest - 1, "a", true}, {kHighest, "b", true}, {kHighest - 1, "c", false}},
                   kHighest,
                   "b"},
        RecipeCase{"shorter data leaves nothing of the longer",
                   false,
                   {{1, "a long first write\nof two lines", true}, {2, "b", true}},
                   2,
                   "b"},
        RecipeCase{"empty data", false, {{3, "a", true}, {4, "", true}}, 4, ""}));

TEST_P(FencedFileTest, KeepsTheHighestTokenAndRefusesLowerOnes) {
    const RecipeCase& c = GetParam();
    const std::string path = tempPath("fenced");
    if (c.fileExistsEmpty) {
        std::ofstream(path).close();
        ASSERT_TRUE(std::filesystem::exists(path));
    }
    for (const Write& write : c.writes) {
        EXPECT_EQ(fencedWrite(path, write.token, write.data), write.accepted)
            << "token " << write.token << ", data \"" << write.data << "\"";
    }
    EXPECT_EQ(lastTokenOf(path), c.lastToken);
    EXPECT_EQ(dataOf(path), c.data);
    EXPECT_EQ(readFile(path).substr(0, 21).size(), 21u) << "the token line is 20 digits wide";
}

// Writers with tokens 1 to 24 at once, in no order: whichever comes last, the file ends with the
// highest token and its data. Without the file's own lock a lower token read before the
// highest was written could overwrite it; a few rounds make that likely to show.
TEST(FencedFileRaceTest, TheHighestTokenWinsWhateverTheOrder) {
    constexpr std::uint64_t writers = 24;
    const std::string highest = "data of " + std::to_string(writers);
    for (int round = 0; round < 20; ++round) {
        const std::string path = tempPath("fenced-race");
        std::vector<std::thread> threads;
        std::mutex errorsGuard;
        std::vector<std::string> errors;
        std::latch start(writers);  // all begin together, so their steps interleave
        for (std::uint64_t token = 1; token <= writers; ++token) {
            threads.emplace_back([&, token] {
                start.arrive_and_wait();
                try {
                    fencedWrite(path, token, "data of " + std::to_string(token));
                } catch (const std::exception& error) {
                    const std::scoped_lock guard(errorsGuard);
                    errors.push_back(error.what());
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(errors, std::vector<std::string>());
        ASSERT_EQ(lastTokenOf(path), writers) << "round " << round;
        ASSERT_EQ(dataOf(path), highest) << "round " << round;
        EXPECT_FALSE(fencedWrite(path, writers - 1, "late"));
        EXPECT_EQ(dataOf(path), highest);
    }
}

// A file that cannot be opened is a failure, never a refusal: the caller must not take it for
// a stale token.
TEST(FencedFileErrorTest, AFileThatCannotBeOpenedThrows) {
    const std::string folder = tempPath("fenced-missing");
    EXPECT_THROW(fencedWrite(folder + "/no-such-folder/file", 1, "a"), std::system_error);
}

// ---- The document ------------------------------------------------------------------------

// docs/fencing.md quotes the recipe in the ```cpp block after its "<!-- recipe -->" line;
// the block is exactly what fenced_file_linux.cpp holds inside its namespace.
TEST(FencingDocTest, TheDocumentQuotesTheRecipeAsItRuns) {
    const std::string doc = readFile(LATCH_SOURCE_DIR "/docs/fencing.md");
    const std::string marker = "<!-- recipe -->\n```cpp\n";
    const auto at = doc.find(marker);
    ASSERT_NE(at, std::string::npos) << "docs/fencing.md has no recipe";
    EXPECT_EQ(doc.find(marker, at + 1), std::string::npos) << "docs/fencing.md has two recipes";
    const auto start = at + marker.size();
    const auto end = doc.find("```\n", start);
    ASSERT_NE(end, std::string::npos) << "the recipe's block is not closed";
    const std::string quoted = doc.substr(start, end - start);

    const std::string source = readFile(LATCH_SOURCE_DIR "/tests/support/fenced_file_linux.cpp");
    const std::string open = "\nnamespace latch::test {\n\n";
    const std::string close = "\n}  // namespace latch::test\n";
    const auto opened = source.find(open);
    ASSERT_NE(opened, std::string::npos);
    ASSERT_TRUE(source.ends_with(close));
    const auto body = opened + open.size();
    ASSERT_LE(body, source.size() - close.size());
    const std::string runs = source.substr(body, source.size() - close.size() - body);
    EXPECT_EQ(quoted, runs);
    EXPECT_NE(runs.find("bool fencedWrite("), std::string::npos) << runs;
}

// ---- A paused holder ---------------------------------------------------------------------

ChildProcess serve(const std::string& pipe, const std::string& errors) {
    ChildProcess server = ChildProcess::start(
        {.args = {programPath("latchyard"), pipe}, .stdoutPath = "", .stderrPath = errors});
    if (!pollUntil([&] { return LockClient::served(fromUtf8(pipe)); })) {
        ADD_FAILURE() << "latchyard did not serve " << pipe << ": " << readFile(errors);
    }
    return server;
}

// The token in the helper's "token T" line, once it has printed it.
std::optional<std::uint64_t> reportedToken(const std::string& out) {
    const std::string text = readFile(out);
    const auto end = text.find('\n');
    if (!text.starts_with("token ") || end == std::string::npos) {
        return std::nullopt;
    }
    return std::strtoull(text.substr(6, end - 6).c_str(), nullptr, 10);
}

// The holder takes the lock and its token, and is stopped where it stands. Its server goes
// away (the lock with it) and a new server on the same pipe grants the lock to another
// client, whose token is higher and whose write the file accepts. Then the first holder goes
// on as if nothing had happened and writes with its token: the file refuses it and keeps the
// second holder's data.
TEST(FencingTest, APausedHoldersWriteAfterTheLockPassedOnIsRefused) {
    if (!processesCanBePaused()) {
        GTEST_SKIP() << "Windows has no SIGSTOP: the test cannot stop the holder where it stands";
    }
    const std::string pipe = uniquePipeName("fence");
    const std::string resource = tempPath("fence-resource");
    const std::string firstErrors = tempPath("fence-first-err");
    const std::string secondErrors = tempPath("fence-second-err");
    const std::string holderOut = tempPath("fence-holder-out");
    const std::string holderErrors = tempPath("fence-holder-err");

    std::optional<ChildProcess> first(serve(pipe, firstErrors));
    ChildProcess holder =
        ChildProcess::start({.args = {programPath("fencing_helper"), pipe, "ledger", resource,
                                      "from the paused holder"},
                             .stdoutPath = holderOut,
                             .stderrPath = holderErrors,
                             .pipeStdin = true});
    ASSERT_TRUE(
        pollUntil([&] { return reportedToken(holderOut).has_value() || !holder.running(); }));
    const std::optional<std::uint64_t> earlier = reportedToken(holderOut);
    ASSERT_TRUE(earlier.has_value()) << readFile(holderOut) << readFile(holderErrors);
    EXPECT_NE(*earlier, 0u);
    ASSERT_TRUE(pauseProcess(holder.pid(), 20s));

    first->kill();
    first.reset();
    ASSERT_TRUE(pollUntil([&] { return !LockClient::served(fromUtf8(pipe)); }));
    ChildProcess second = serve(pipe, secondErrors);

    NamedMutex ledger(pipe, "ledger", 20s);
    std::unique_lock hold(ledger, 20s);  // lets go also when an assertion ends the test
    ASSERT_TRUE(hold.owns_lock());
    const std::uint64_t later = ledger.token();
    EXPECT_GT(later, *earlier);
    EXPECT_TRUE(fencedWrite(resource, later, "from the new holder"));

    ASSERT_TRUE(resumeProcess(holder.pid()));
    ASSERT_TRUE(holder.writeStdin("go\n"));
    EXPECT_EQ(holder.wait(20s), 0) << readFile(holderErrors);
    EXPECT_EQ(readFile(holderOut), "token " + std::to_string(*earlier) + "\nrefused\n");
    EXPECT_EQ(lastTokenOf(resource), later);
    EXPECT_EQ(dataOf(resource), "from the new holder");

    // The new holder writes again with its token, and a later holder with a higher one.
    EXPECT_TRUE(fencedWrite(resource, later, "again from the new holder"));
    hold.unlock();
    ASSERT_TRUE(hold.try_lock_for(20s));
    const std::uint64_t latest = ledger.token();
    EXPECT_GT(latest, later);
    EXPECT_TRUE(fencedWrite(resource, latest, "from the latest holder"));
    hold.unlock();
    EXPECT_EQ(dataOf(resource), "from the latest holder");

    EXPECT_TRUE(second.running());
    EXPECT_EQ(readFile(secondErrors), "");
    EXPECT_EQ(readFile(firstErrors), "");
}

}  // namespace
