// latchrun end to end: the real program against a real latchyard, running latchrun_helper as
// its command, so the same tests run on Linux and under wine.
//
// A command that must be seen to have ended (killed with latchrun, or ended when the server
// went away) holds a second lock, the witness, on a server of its own; the witness passes to
// the test only once the command's process is gone, whoever reaps it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/request.h"
#include "common/text.h"
#include "tests/stop_request.h"
#include "tests/support/child_process.h"
#include "tests/support/server_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

constexpr int kTimedOut = 1;
constexpr int kUsage = 2;
constexpr int kNoServer = 3;
constexpr int kCannotStart = 127;

std::string helper() {
    return programPath("latchrun_helper");
}

// The lines of a text; latchrun's own end in "\r\n" on Windows.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

void removeFile(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// One latchrun process with its output and errors in files of its own.
class Latchrun {
  public:
    explicit Latchrun(std::vector<std::string> args)
        : stdoutPath_(tempPath("run-out")), stderrPath_(tempPath("run-err")) {
        args.insert(args.begin(), programPath("latchrun"));
        process_ = ChildProcess::start(
            {.args = std::move(args), .stdoutPath = stdoutPath_, .stderrPath = stderrPath_});
    }
    ~Latchrun() {
        process_ = ChildProcess();  // kills and reaps it before its files go
        removeFile(stdoutPath_);
        removeFile(stderrPath_);
    }
    Latchrun(const Latchrun&) = delete;
    Latchrun& operator=(const Latchrun&) = delete;

    std::string out() const { return readFile(stdoutPath_); }
    std::string err() const { return readFile(stderrPath_); }
    ChildProcess& process() { return process_; }
    std::optional<int> wait() { return process_.wait(); }

  private:
    std::string stdoutPath_;
    std::string stderrPath_;
    ChildProcess process_;
};

class LatchrunTest : public ::testing::Test {
  protected:
    ~LatchrunTest() override { removeFile(log); }

    // latchrun's arguments for running the helper under `name` of the test's server.
    std::vector<std::string> under(const std::string& name, std::vector<std::string> helperArgs,
                                   std::vector<std::string> options = {}) const {
        std::vector<std::string> args{server.pipeName(), name};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(helper());
        args.insert(args.end(), helperArgs.begin(), helperArgs.end());
        return args;
    }

    // The helper holding `name` until ended, and the witness lock of `witnesses`.
    std::vector<std::string> holding(const std::string& name, const ServerProcess& witnesses) {
        return under(name, {"hold", log, witnesses.pipeName(), "witness"});
    }

    bool logShows(const std::string& line) {
        return pollUntil([&] {
            const auto lines = linesOf(readFile(log));
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    // True once the witness lock of `witnesses` is granted to the test, that is, once the
    // helper that held it has ended.
    static bool witnessReleased(const ServerProcess& witnesses) {
        TestClient client(witnesses.pipeName());
        if (!client.connected() || !client.send(Open, u"witness") || !client.send(Lock)) {
            return false;
        }
        auto echo = client.receive();
        return readyWithin(echo, 20s) && echo.get().has_value();
    }

    ServerProcess server{"run"};
    std::string log = tempPath("run-log");
};

struct UsageCase {
    const char* label;
    std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* out) {
    *out << c.label;
}

class LatchrunUsageTest : public ::testing::TestWithParam<UsageCase> {};

// No server serves this pipe name: a status of 2 shows the arguments were refused before any
// attempt to connect, which would give 3.
TEST_P(LatchrunUsageTest, WrongArgumentsGiveTheUsageAndStatusTwo) {
    const std::string pipe = uniquePipeName("usage");
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args) {
        args.push_back(arg == "PIPE" ? pipe : arg == "HELPER" ? helper() : arg);
    }
    Latchrun run(args);
    EXPECT_EQ(run.wait(), kUsage);
    const auto lines = linesOf(run.err());
    ASSERT_EQ(lines.size(), 3u) << run.err();
    EXPECT_TRUE(lines[0].starts_with("latchrun: ")) << lines[0];
    EXPECT_EQ(lines[1], "Usage: latchrun PIPE NAME [-w SECONDS] [--] COMMAND [ARG...]");
    EXPECT_EQ(run.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatchrunUsageTest,
    ::testing::Values(UsageCase{"NoArguments", {}}, UsageCase{"PipeOnly", {"PIPE"}},
                      UsageCase{"NoCommand", {"PIPE", "job"}},
                      UsageCase{"OnlyOptionsAfterName", {"PIPE", "job", "-w", "1", "--"}},
                      UsageCase{"WaitWithoutSeconds", {"PIPE", "job", "-w"}},
                      UsageCase{"WaitNotANumber", {"PIPE", "job", "-w", "soon", "HELPER"}},
                      UsageCase{"WaitNegative", {"PIPE", "job", "-w", "-1", "HELPER"}},
                      UsageCase{"WaitTwoPoints", {"PIPE", "job", "-w", "1.2.3", "HELPER"}},
                      UsageCase{"UnknownOption", {"PIPE", "job", "-x", "HELPER"}},
                      UsageCase{"NameTooLong", {"PIPE", std::string(256, 'n'), "HELPER"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LatchrunHelpTest, HelpPrintsTheUsageWithStatusZero) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"pipe", "job", "-h"}}) {
        Latchrun run(args);
        EXPECT_EQ(run.wait(), 0);
        const std::string out = run.out();
        EXPECT_TRUE(out.starts_with("Usage: latchrun PIPE NAME")) << out;
        // The statuses a caller has to tell apart are all named.
        for (const char* status : {"  1 ", "  2 ", "  3 ", "  127 "}) {
            EXPECT_NE(out.find(status), std::string::npos) << status;
        }
        EXPECT_EQ(run.err(), "");
    }
}

TEST(LatchrunServerTest, MissingServerGivesStatusThreeAndRunsNothing) {
    const std::string pipe = uniquePipeName("absent");
    const std::string log = tempPath("absent-log");
    Latchrun run({pipe, "job", helper(), "record", log, "a", "0"});
    EXPECT_EQ(run.wait(), kNoServer);
    const auto lines = linesOf(run.err());
    ASSERT_EQ(lines.size(), 1u) << run.err();
    EXPECT_TRUE(lines[0].starts_with("latchrun: cannot connect to " +
                                     toUtf8(pipePath(fromUtf8(pipe))) + ": "))
        << lines[0];
    EXPECT_EQ(readFile(log), "");
}

TEST_F(LatchrunTest, CommandStatusComesBack) {
    struct Case {
        std::vector<std::string> helperArgs;
        int status;
    };
    for (const Case& c : {Case{{"exit", "0"}, 0}, Case{{"exit", "7"}, 7},
                          Case{{"exit", "126"}, 126}, Case{{"exit", "255"}, 255}}) {
        SCOPED_TRACE(c.helperArgs.back());
        Latchrun run(under("job", c.helperArgs));
        EXPECT_EQ(run.wait(), c.status);
        EXPECT_EQ(run.err(), "");
    }
}

TEST_F(LatchrunTest, CommandThatCannotStartGivesStatus127AndFreesTheLock) {
    const std::string missing = programPath("no-such-latchrun-command");
    Latchrun run({server.pipeName(), "job", missing, "arg"});
    EXPECT_EQ(run.wait(), kCannotStart);
    const auto lines = linesOf(run.err());
    ASSERT_EQ(lines.size(), 1u) << run.err();
    EXPECT_TRUE(lines[0].starts_with("latchrun: cannot run " + missing + ": ")) << lines[0];

    Latchrun next(under("job", {"exit", "0"}, {"-w", "10"}));
    EXPECT_EQ(next.wait(), 0) << next.err();
}

// The command's arguments arrive as given, options included once the command has begun, and
// the pipe and lock names come in the environment.
TEST_F(LatchrunTest, CommandGetsItsArgumentsAndTheNamesInItsEnvironment) {
    const std::vector<std::string> passed{"-w",         "two words",         "",  "quote\"inside",
                                          "trailing\\", "back\\\\\"slashes", "--"};
    std::vector<std::string> helperArgs{"env", log};
    helperArgs.insert(helperArgs.end(), passed.begin(), passed.end());
    Latchrun run(under("the job", helperArgs, {"--"}));
    ASSERT_EQ(run.wait(), 0) << run.err();

    std::vector<std::string> expected{server.pipeName(), "the job"};
    expected.insert(expected.end(), passed.begin(), passed.end());
    EXPECT_EQ(linesOf(readFile(log)), expected);
}

TEST_F(LatchrunTest, TwoRunsOnOneNameNeverInterleave) {
    Latchrun first(under("job", {"record", log, "first", "300"}));
    ASSERT_TRUE(logShows("start first"));
    // The second asks while the first command pauses inside the lock.
    Latchrun second(under("job", {"record", log, "second", "0"}));
    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_EQ(second.wait(), 0) << second.err();
    EXPECT_EQ(linesOf(readFile(log)),
              (std::vector<std::string>{"start first", "end first", "start second", "end second"}));
}

TEST_F(LatchrunTest, WaitGivesUpWithStatusOneWhileAnotherHolds) {
    ServerProcess witnesses("run-witness");
    Latchrun holder(holding("job", witnesses));
    ASSERT_TRUE(logShows("holding"));

    const auto asked = std::chrono::steady_clock::now();
    Latchrun impatient(under("job", {"record", log, "impatient", "0"}, {"-w", "0.4"}));
    EXPECT_EQ(impatient.wait(), kTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 400ms);
    EXPECT_EQ(linesOf(impatient.err()),
              std::vector<std::string>{"latchrun: gave up waiting for job after 0.4 s"});
    EXPECT_TRUE(holder.process().running());

    // The lock it gave up on is not lost: once the holder goes, the next one is served.
    holder.process().kill();
    Latchrun next(under("job", {"exit", "0"}, {"-w", "10"}));
    EXPECT_EQ(next.wait(), 0) << next.err();
    EXPECT_EQ(linesOf(readFile(log)), std::vector<std::string>{"holding"});
}

TEST_F(LatchrunTest, KillingLatchrunEndsItsCommandAndPassesTheLockOn) {
    ServerProcess witnesses("run-witness");
    Latchrun holder(holding("job", witnesses));
    ASSERT_TRUE(logShows("holding"));
    Latchrun waiter(under("job", {"record", log, "waiter", "0"}));

    holder.process().kill();
    EXPECT_TRUE(witnessReleased(witnesses)) << "the holder's command outlived it";
    EXPECT_EQ(waiter.wait(), 0) << waiter.err();
    EXPECT_EQ(linesOf(readFile(log)),
              (std::vector<std::string>{"holding", "start waiter", "end waiter"}));
}

TEST_F(LatchrunTest, LostServerEndsTheCommandWithStatusThree) {
    ServerProcess witnesses("run-witness");
    Latchrun holder(holding("job", witnesses));
    ASSERT_TRUE(logShows("holding"));

    server.process().kill();
    EXPECT_EQ(holder.wait(), kNoServer);
    EXPECT_TRUE(witnessReleased(witnesses)) << "the command outlived the lock";
    const auto lines = linesOf(holder.err());
    ASSERT_EQ(lines.size(), 1u) << holder.err();
    EXPECT_TRUE(lines[0].starts_with("latchrun: lost the connection to ")) << lines[0];
}

// SIGTERM to latchrun goes to the command, which decides; latchrun waits for it, releases the
// lock and gives back how it ended.
TEST_F(LatchrunTest, StopRequestReachesTheCommandAndItsSignalStatusComesBack) {
    ServerProcess witnesses("run-witness");
    Latchrun holder(holding("job", witnesses));
    ASSERT_TRUE(logShows("holding"));
    if (!sendStopRequest(holder.process().pid())) {
        GTEST_SKIP() << "no stop request to send on this OS";
    }
    EXPECT_EQ(holder.wait(), 128 + 15);  // SIGTERM
    EXPECT_EQ(linesOf(readFile(log)), (std::vector<std::string>{"holding", "stopped"}));
    EXPECT_EQ(holder.err(), "");

    Latchrun next(under("job", {"exit", "0"}, {"-w", "10"}));
    EXPECT_EQ(next.wait(), 0) << next.err();
}

}  // namespace
}  // namespace latch::test
