// latchrun end to end: the real program against a real latchyard, running latchrun_helper as
// its command, so the same tests run on Linux and under wine.
//
// A command that must be seen to have ended (killed with latchrun, or ended when the server
// went away) holds a second lock, the witness, on a server of its own; the witness passes to
// the test only once the command's process is gone, whoever reaps it. A command that must never
// overlap the next holder ticks into the log while it lives: no tick may follow the next
// holder's first line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/supervisor.h"
#include "common/text.h"
#include "common/version.h"
#include "platform/listener.h"
#include "platform/pipe.h"
#include "protocol/protocol.h"
#include "protocol/protocol_client.h"
#include "protocol/request.h"
#include "tests/support/child_process.h"
#include "tests/support/old_server.h"
#include "tests/support/server_process.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/stop_request.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

constexpr int kTimedOut = 1;
constexpr int kUsage = 2;
constexpr int kNoServer = 3;
constexpr int kNotExecutable = 126;
constexpr int kCannotStart = 127;

const std::string kSynopsis = "Usage: latchrun [OPTION...] PIPE NAME [--] COMMAND [ARG...]";

// The programs end their lines with "\r\n" exactly on Windows.
bool onWindows() {
    return linesEndWithCarriageReturn();
}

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
        : stdoutPath(tempPath("run-out")), stderrPath(tempPath("run-err")) {
        args.insert(args.begin(), programPath("latchrun"));
        child = ChildProcess::start(
            {.args = std::move(args), .stdoutPath = stdoutPath, .stderrPath = stderrPath});
    }
    ~Latchrun() {
        child = ChildProcess();  // kills and reaps it before its files go
        removeFile(stdoutPath);
        removeFile(stderrPath);
    }
    Latchrun(const Latchrun&) = delete;
    Latchrun& operator=(const Latchrun&) = delete;

    std::string out() const { return readFile(stdoutPath); }
    std::string err() const { return readFile(stderrPath); }
    ChildProcess& process() { return child; }
    std::optional<int> wait() { return child.wait(); }

  private:
    std::string stdoutPath;
    std::string stderrPath;
    ChildProcess child;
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

    // True once the witness lock `name` of `witnesses` is granted to the test, that is, once
    // the helper that held it has ended.
    static bool witnessReleased(const ServerProcess& witnesses,
                                const std::string& name = "witness") {
        TestClient client(witnesses.pipeName());
        if (!client.connected() || !client.send(protocol::Open, fromUtf8(name)) || !client.send(protocol::Lock)) {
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
    std::string says;  // the first line after "latchrun: ", when it matters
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
    ASSERT_EQ(lines.size(), 4u) << run.err();
    EXPECT_TRUE(lines[0].starts_with("latchrun: ")) << lines[0];
    if (!GetParam().says.empty()) {
        EXPECT_EQ(lines[0], "latchrun: " + GetParam().says);
    }
    EXPECT_EQ(lines[1], kSynopsis);
    EXPECT_EQ(run.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatchrunUsageTest,
    ::testing::Values(
        UsageCase{"NoArguments", {}, ""}, UsageCase{"PipeOnly", {"PIPE"}, ""},
        UsageCase{"NoCommand", {"PIPE", "job"}, "no COMMAND given"},
        UsageCase{"OnlyOptionsAfterName", {"PIPE", "job", "-w", "1", "--"}, ""},
        UsageCase{"WaitWithoutSeconds", {"PIPE", "job", "-w"}, "-w needs a value"},
        UsageCase{"WaitNotANumber",
                  {"PIPE", "job", "-w", "soon", "HELPER"},
                  "-w takes a number of seconds, such as 10 or 0.5, not \"soon\""},
        UsageCase{"WaitNegative", {"PIPE", "job", "-w", "-1", "HELPER"}, ""},
        UsageCase{"WaitTwoPoints", {"PIPE", "job", "-w", "1.2.3", "HELPER"}, ""},
        UsageCase{"WaitOnlyAPoint", {"PIPE", "job", "-w", ".", "HELPER"}, ""},
        UsageCase{"WaitExponent", {"PIPE", "job", "-w", "1e3", "HELPER"}, ""},
        UsageCase{"WaitEmptyAttached", {"PIPE", "job", "--wait=", "HELPER"}, ""},
        UsageCase{"TimeoutNotANumber", {"PIPE", "job", "--timeout", "x", "HELPER"}, ""},
        UsageCase{"ConflictCodeTooLarge",
                  {"PIPE", "job", "-E", "256", "HELPER"},
                  "-E takes an exit status from 0 to 255, not \"256\""},
        UsageCase{"ConflictCodeNegative", {"PIPE", "job", "-E", "-1", "HELPER"}, ""},
        UsageCase{
            "ConflictCodeNotANumber", {"PIPE", "job", "--conflict-exit-code=x", "HELPER"}, ""},
        UsageCase{"ConflictCodeWithoutValue", {"PIPE", "job", "-E"}, ""},
        UsageCase{"CommandWithoutString", {"PIPE", "job", "-c"}, "-c needs a value"},
        UsageCase{"CommandAndArguments",
                  {"PIPE", "job", "-c", "exit 0", "HELPER"},
                  "-c takes the whole command as one STRING: nothing may follow NAME"},
        UsageCase{
            "ConnectTimeoutNotANumber", {"PIPE", "job", "--connect-timeout", "x", "HELPER"}, ""},
        UsageCase{"FlagWithValue", {"PIPE", "job", "--verbose=1", "HELPER"}, ""},
        UsageCase{"UnknownOption", {"PIPE", "job", "-q", "HELPER"}, "unknown option -q"},
        UsageCase{"UnknownLongOption", {"PIPE", "job", "--wiat", "5", "HELPER"}, ""},
        UsageCase{"UnknownInCluster", {"PIPE", "job", "-vq", "HELPER"}, ""},
        UsageCase{"AmbiguousPrefix",
                  {"PIPE", "job", "--co", "5", "HELPER"},
                  "--co is ambiguous: --conflict-exit-code, --command, --connect-timeout"},
        UsageCase{"NoForkWithClose",
                  {"PIPE", "job", "-F", "-o", "HELPER"},
                  "-F and -o exclude each other: with -F, the command holds the lock itself"},
        UsageCase{"NonblockTakesNoValue", {"PIPE", "job", "--nonblock=1", "HELPER"},
                  "--nonblock takes no value"},
        UsageCase{"NameTooLong",
                  {"PIPE", std::string(256, 'n'), "HELPER"},
                  "NAME is longer than 255 UTF-16 code units"},
        // No server can serve an empty pipe name, and an empty lock name names nothing.
        UsageCase{"PipeEmpty", {"", "job", "HELPER"}, "PIPE is empty"},
        UsageCase{"PipeEmptyAfterOptions", {"-w", "1", "--", "", "job", "HELPER"},
                  "PIPE is empty"},
        UsageCase{"NameEmpty", {"PIPE", "", "HELPER"}, "NAME is empty"},
        UsageCase{"NameEmptyWithString", {"PIPE", "", "-c", "exit 0"}, "NAME is empty"}),
    [](const auto& info) { return std::string(info.param.label); });

// Names are compared as UTF-16 code units, so a name whose bytes are not UTF-8 would read as
// U+FFFD, and two different such names would become one lock.
TEST(LatchrunNameTest, NameThatIsNotUtf8IsRefused) {
    if (onWindows()) {
        GTEST_SKIP() << "Windows passes arguments as UTF-16";
    }
    for (const std::string& name :
         {std::string("\xff"), std::string("caf\xc3"), std::string("\xed\xa0\x80")}) {
        Latchrun run({uniquePipeName("bytes"), name, helper(), "exit", "0"});
        EXPECT_EQ(run.wait(), kUsage);
        const auto lines = linesOf(run.err());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "latchrun: NAME is not valid UTF-8");
    }
}

TEST(LatchrunVersionTest, VersionNamesTheProgramAndItsVersion) {
    for (const char* option : {"--version", "-V"}) {
        Latchrun run({option});
        EXPECT_EQ(run.wait(), 0);
        EXPECT_EQ(run.out(), "latchrun " + toUtf8(kVersion) + "\n");
        EXPECT_EQ(run.err(), "");
    }
}

TEST(LatchrunHelpTest, HelpPrintsTheUsageWithStatusZero) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"pipe", "job", "-h"}}) {
        Latchrun run(args);
        EXPECT_EQ(run.wait(), 0);
        const std::string out = run.out();
        EXPECT_TRUE(out.starts_with(kSynopsis)) << out;
        // The statuses a caller has to tell apart are all named, and every option.
        for (const char* status :
             {"  1 ", "  2 ", "  3 ", "  126 ", "  127 ", "--wait", "--timeout",
              "--conflict-exit-code", "--command", "--connect-timeout", "--verbose", "--version",
              "--shared", "--exclusive", "--nonblock", "--nb", "--close", "--no-fork"}) {
            EXPECT_NE(out.find(status), std::string::npos) << status;
        }
        EXPECT_EQ(run.err(), "");
    }
}

// The options' table of --help: every description, and every line that goes on with one,
// starts in one column.
TEST(LatchrunHelpTest, HelpColumnsAreAligned) {
    Latchrun run({"--help"});
    EXPECT_EQ(run.wait(), 0);
    std::vector<std::size_t> columns;
    bool inTable = false;
    for (const std::string& line : linesOf(run.out())) {
        const std::size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && first >= 2 && line[first] == '-') {
            inTable = true;
            const std::size_t gap = line.find("  ", first);
            if (gap != std::string::npos) {
                columns.push_back(line.find_first_not_of(' ', gap));
            }
        } else if (inTable && line.starts_with("  ")) {
            columns.push_back(line.find_first_not_of(' '));
        } else if (inTable) {
            break;  // the table ends at its first line of another kind
        }
    }
    ASSERT_GE(columns.size(), 10u) << run.out();
    for (const std::size_t column : columns) {
        EXPECT_EQ(column, columns.front()) << run.out();
    }
}

TEST(LatchrunServerTest, MissingServerGivesStatusThreeAndRunsNothing) {
    const std::string pipe = uniquePipeName("absent");
    const std::string log = tempPath("absent-log");
    Latchrun run({pipe, "job", helper(), "record", log, "a", "0"});
    EXPECT_EQ(run.wait(), kNoServer);
    const auto lines = linesOf(run.err());
    ASSERT_EQ(lines.size(), 1u) << run.err();
    EXPECT_EQ(lines[0], "latchrun: cannot connect to " + toUtf8(pipePath(fromUtf8(pipe))) +
                            ": no server serves this name (waited 5 s)");
    EXPECT_EQ(readFile(log), "");
}

TEST(LatchrunServerTest, ConnectTimeoutSaysHowLongItWaited) {
    const std::string pipe = uniquePipeName("absent");
    Latchrun run({"--connect-timeout", "0.25", pipe, "job", helper(), "exit", "0"});
    EXPECT_EQ(run.wait(), kNoServer);
    EXPECT_EQ(
        linesOf(run.err()),
        std::vector<std::string>{"latchrun: cannot connect to " + toUtf8(pipePath(fromUtf8(pipe))) +
                                 ": no server serves this name (waited 0.25 s)"});
}

// A person at a terminal is told, after a second, what latchrun waits for; a script's stderr
// (a file, as in the tests above) hears only the outcome. script(1) gives latchrun a terminal.
TEST(LatchrunServerTest, WaitForTheServerIsToldAtATerminal) {
    if (onWindows() || !std::filesystem::exists("/usr/bin/script")) {
        GTEST_SKIP() << "needs script(1) for a terminal";
    }
    const std::string pipe = uniquePipeName("absent");
    const std::string out = tempPath("tty-out");
    ChildProcess run = ChildProcess::start(
        {.args = {"/usr/bin/script", "-qefc",
                  "'" + programPath("latchrun") + "' --connect-timeout 1.5 " + pipe +
                      " job -c 'exit 0'",
                  "/dev/null"},
         .stdoutPath = out,
         .stderrPath = ""});
    EXPECT_EQ(run.wait(), kNoServer);
    EXPECT_EQ(linesOf(readFile(out)),
              (std::vector<std::string>{
                  "latchrun: waiting for a latchyard to serve " + pipe + " (at most 1.5 s)",
                  "latchrun: cannot connect to " + toUtf8(pipePath(fromUtf8(pipe))) +
                      ": no server serves this name (waited 1.5 s)"}));
    removeFile(out);
}

// `latchyard NAME &` followed at once by latchrun: the name may not be served yet when latchrun
// starts, and latchrun waits for it.
TEST(LatchrunServerTest, ServerStartedJustBeforeIsWaitedFor) {
    const std::string log = tempPath("race-log");
    for (int attempt = 0; attempt < 50; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string pipe = uniquePipeName("race");
        ChildProcess server = ChildProcess::start(
            {.args = {programPath("latchyard"), pipe}, .stdoutPath = "", .stderrPath = ""});
        Latchrun run({pipe, "job", helper(), "exit", "0"});
        ASSERT_EQ(run.wait(), 0) << run.err();
    }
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

struct OptionCase {
    const char* label;
    std::vector<std::string> before;  // options before PIPE
    std::vector<std::string> after;   // options after NAME
    std::string firstError;           // the start of the first line on stderr; "" for none
};

void PrintTo(const OptionCase& c, std::ostream* out) {
    *out << c.label;
}

class LatchrunOptionTest : public LatchrunTest, public ::testing::WithParamInterface<OptionCase> {};

// Every spelling of every option is taken, and none of them changes the command's status.
TEST_P(LatchrunOptionTest, OptionIsTakenAndTheCommandRuns) {
    std::vector<std::string> args = GetParam().before;
    for (const std::string& arg : under("job", {"exit", "4"}, GetParam().after)) {
        args.push_back(arg);
    }
    Latchrun run(args);
    EXPECT_EQ(run.wait(), 4) << run.err();
    if (GetParam().firstError.empty()) {
        EXPECT_EQ(run.err(), "");
    } else {
        EXPECT_TRUE(run.err().starts_with(GetParam().firstError)) << run.err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatchrunOptionTest,
    ::testing::Values(OptionCase{"WaitAttached", {}, {"-w5"}, ""},
                      OptionCase{"WaitSeparate", {}, {"-w", "5"}, ""},
                      OptionCase{"WaitLongEquals", {}, {"--wait=5"}, ""},
                      OptionCase{"WaitLongSeparate", {}, {"--wait", "5"}, ""},
                      OptionCase{"TimeoutLong", {}, {"--timeout", "2.5"}, ""},
                      OptionCase{"WaitFractionOnly", {}, {"-w", ".5"}, ""},
                      OptionCase{"WaitTrailingPoint", {}, {"-w", "5."}, ""},
                      OptionCase{"WaitZero", {}, {"-w", "0"}, ""},
                      OptionCase{"WaitFinerThanMilliseconds", {}, {"-w", "0.0000001"}, ""},
                      OptionCase{"WaitAYear", {}, {"-w", "31536000"}, ""},
                      OptionCase{"WaitClamped", {}, {"-w", "99999999999999999999999999999.9"}, ""},
                      OptionCase{"ConflictCode", {}, {"-E", "7"}, ""},
                      OptionCase{"ConflictCodeAttached", {}, {"-E255"}, ""},
                      OptionCase{"ConflictCodeLong", {}, {"--conflict-exit-code=0"}, ""},
                      OptionCase{"ConnectTimeout", {}, {"--connect-timeout", "0"}, ""},
                      OptionCase{"ConnectTimeoutEquals", {}, {"--connect-timeout=2.5"}, ""},
                      OptionCase{"OptionsBeforePipe", {"-w", "5", "-E", "9"}, {}, ""},
                      OptionCase{"EndOfOptions", {}, {"-w5", "--"}, ""},
                      OptionCase{"Verbose", {}, {"-v"}, "latchrun: got job after "},
                      OptionCase{"VerboseLong", {}, {"--verbose"}, "latchrun: got job after "},
                      OptionCase{"Cluster", {}, {"-vw5"}, "latchrun: got job after "},
                      OptionCase{
                          "ClusterSeparateValue", {}, {"-vE", "3"}, "latchrun: got job after "}),
    [](const auto& info) { return std::string(info.param.label); });

// -c runs its STRING through the system's shell; "exit N" means the same to sh and cmd.
TEST_F(LatchrunTest, CommandStringRunsThroughTheShell) {
    struct Case {
        std::vector<std::string> options;
        int status;
    };
    for (const Case& c : {Case{{"-c", "exit 3"}, 3}, Case{{"--command", "exit 5"}, 5},
                          Case{{"--command=exit 6"}, 6}, Case{{"-cexit 0"}, 0}}) {
        SCOPED_TRACE(c.options.front());
        std::vector<std::string> args{server.pipeName(), "job"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Latchrun run(args);
        EXPECT_EQ(run.wait(), c.status) << run.err();
        EXPECT_EQ(run.err(), "");
    }
}

// A lock not granted ends with the conflict status and says nothing, as flock(1) does; -v
// says why.
TEST_F(LatchrunTest, ConflictCodeIsGivenWhenTheWaitRunsOut) {
    ServerProcess witnesses("run-witness");
    Latchrun holder(holding("job", witnesses));
    ASSERT_TRUE(logShows("holding"));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-w", "0.2", "-E", "42"},
          std::vector<std::string>{"--conflict-exit-code=42", "--timeout=0.2"}}) {
        Latchrun impatient(under("job", {"exit", "0"}, options));
        EXPECT_EQ(impatient.wait(), 42);
        EXPECT_EQ(impatient.err(), "");
    }
    Latchrun told(under("job", {"exit", "0"}, {"-v", "-w", "0.2", "-E", "42"}));
    EXPECT_EQ(told.wait(), 42);
    EXPECT_EQ(linesOf(told.err()),
              std::vector<std::string>{"latchrun: gave up waiting for job after 0.2 s"});
}

// -n asks the server's try-lock: a held lock gives the conflict status at once and runs
// nothing, a free one runs the command, and -E sets the status.
TEST_F(LatchrunTest, NonblockGivesTheConflictCodeAtOnceWhileAnotherHolds) {
    {
        Latchrun free(under("job", {"exit", "7"}, {"-n"}));
        EXPECT_EQ(free.wait(), 7) << free.err();
        EXPECT_EQ(free.err(), "");
    }
    ServerProcess witnesses("run-witness");
    Latchrun holder(holding("job", witnesses));
    ASSERT_TRUE(logShows("holding"));
    struct Case {
        std::vector<std::string> options;
        int status;
    };
    struct Told {
        std::vector<std::string> options;
        int status;
        std::string says;  // "" for nothing at all
    };
    for (const Told& c :
         {Told{{"-n"}, kTimedOut, ""}, Told{{"--nonblock", "-E", "42"}, 42, ""},
          Told{{"-vn", "--conflict-exit-code=0"}, 0, "latchrun: job is held by another client"}}) {
        SCOPED_TRACE(c.options.front());
        Latchrun busy(under("job", {"record", log, "busy", "0"}, c.options));
        EXPECT_EQ(busy.wait(), c.status);
        if (c.says.empty()) {
            EXPECT_EQ(busy.err(), "");
        } else {
            EXPECT_EQ(linesOf(busy.err()), std::vector<std::string>{c.says});
        }
    }
    EXPECT_TRUE(holder.process().running());
    EXPECT_EQ(linesOf(readFile(log)), std::vector<std::string>{"holding"});

    // Once the holder has gone, -n gets the lock.
    holder.process().kill();
    std::optional<int> status;
    EXPECT_TRUE(pollUntil([&] {
        Latchrun next(under("job", {"exit", "5"}, {"-n"}));
        status = next.wait();
        return status == 5;
    })) << status.value_or(-1);
}

// A server that predates try-lock cannot answer -n or -w 0 without a wait, nor -s at all:
// latchrun says so, status 3, and runs nothing.
TEST(LatchrunOldServerTest, NonblockOnAServerTooOldGivesStatusThree) {
    OldServer old;
    const std::string log = tempPath("old-log");
    struct Case {
        std::vector<std::string> options;
        std::string says;
    };
    for (const Case& c : {Case{{"-n"}, "(-n needs try-lock)"},
                          Case{{"-w", "0"}, "(-w 0 needs try-lock)"},
                          Case{{"-s"}, "does not offer shared locks"},
                          Case{{"-s", "-w", "5"}, "does not offer shared locks"}}) {
        SCOPED_TRACE(c.options.front());
        std::vector<std::string> args{old.pipeName(), "job"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        for (const std::string& word : {helper(), std::string("record"), log, std::string("x"),
                                        std::string("0")}) {
            args.push_back(word);
        }
        Latchrun run(args);
        EXPECT_EQ(run.wait(), kNoServer);
        const auto lines = linesOf(run.err());
        ASSERT_EQ(lines.size(), 1u) << run.err();
        EXPECT_NE(lines[0].find("too old"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    }
    EXPECT_EQ(readFile(log), "");
}

// A stand-in for a latchyard of protocol version 3 that notes the code of every record each
// client sends: it answers Hello, TryLock and TrySharedLock (Busy: someone holds the lock) and
// Cancel (Cancelled), and leaves every Lock waiting. So a test sees how latchrun asked.
class ScriptedServer {
  public:
    ScriptedServer()
        : name(uniquePipeName("scripted")),
          listener(platform::PipeListener::create(pipePath(fromUtf8(name)))),
          thread([this] { serve(); }) {}
    ~ScriptedServer() {
        listener.stop();
        thread.join();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    const std::string& pipeName() const { return name; }
    // The codes of each session that has ended, in order.
    std::vector<std::vector<std::uint32_t>> sessions() {
        const std::lock_guard hold(guard);
        return ended;
    }

  private:
    void serve() {
        while (!listener.stopped()) {
            platform::PipeConnection connection;
            try {
                connection = listener.accept();
            } catch (const platform::SystemError&) {
                continue;
            }
            std::vector<std::uint32_t> codes;
            Request request;
            while (connection.read(request.bytes()) == kRequestSize) {
                codes.push_back(request.command);
                Request answer = request;
                switch (request.command) {
                    case protocol::Hello:
                        answer = protocol::helloRecord(
                            0, protocol::HelloReply,
                            protocol::HelloFields{protocol::kVersion, protocol::kAllFeatures});
                        break;
                    case protocol::TryLock:
                    case protocol::TrySharedLock:
                        answer.command = protocol::Busy;
                        break;
                    case protocol::Cancel:
                        answer.command = protocol::Cancelled;
                        break;
                    default:
                        continue;
                }
                connection.write(answer.bytes());
            }
            const std::lock_guard hold(guard);
            ended.push_back(codes);
        }
    }

    std::string name;
    platform::PipeListener listener;
    std::mutex guard;
    std::vector<std::vector<std::uint32_t>> ended;
    std::thread thread;
};

// -w 0, --timeout 0 and any -w that rounds to 0 ms try once, as -n does, and -n beside -w
// wins: the server sees a try-lock and no Lock. Any other -w is a Lock, withdrawn with Cancel.
TEST(LatchrunTryOnceTest, ZeroWaitAndNonblockAskTheServersTryLock) {
    using protocol::Hello;
    using protocol::Open;
    struct Case {
        std::vector<std::string> options;
        std::vector<std::uint32_t> codes;
    };
    const std::vector<Case> cases{
        {{"-n"}, {Hello, Open, protocol::TryLock}},
        {{"--nb"}, {Hello, Open, protocol::TryLock}},
        {{"-w", "0"}, {Hello, Open, protocol::TryLock}},
        {{"--timeout", "0"}, {Hello, Open, protocol::TryLock}},
        {{"--wait=0.0009"}, {Hello, Open, protocol::TryLock}},
        {{"-n", "-w", "60"}, {Hello, Open, protocol::TryLock}},
        {{"-w", "60", "--nonblocking"}, {Hello, Open, protocol::TryLock}},
        {{"-s", "-w", "0"}, {Hello, Open, protocol::TrySharedLock}},
        {{"-sn"}, {Hello, Open, protocol::TrySharedLock}},
        {{"-s", "-x", "-n"}, {Hello, Open, protocol::TryLock}},
        {{"-w", "0.001"}, {Hello, Open, protocol::Lock, protocol::Cancel}},
        {{"-s", "-w", "0.2"}, {Hello, Open, protocol::SharedLock, protocol::Cancel}},
    };
    ScriptedServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.front() + " " + c.options.back());
        std::vector<std::string> args = c.options;
        for (const std::string& word : {server.pipeName(), std::string("job"), helper(),
                                        std::string("exit"), std::string("0")}) {
            args.push_back(word);
        }
        const std::size_t before = server.sessions().size();
        Latchrun run(args);
        EXPECT_EQ(run.wait(), kTimedOut);
        EXPECT_EQ(run.err(), "");
        ASSERT_TRUE(pollUntil([&] { return server.sessions().size() > before; }));
        EXPECT_EQ(server.sessions().back(), c.codes);
    }
}

// A lock held by another, through the real server: the test's own client holds it.
class LatchrunHeldTest : public LatchrunTest {
  protected:
    void holdJob() {
        holder.emplace(server.pipeName());
        ASSERT_TRUE(holder->connected());
        ASSERT_TRUE(holder->send(protocol::Open, u"job"));
        ASSERT_TRUE(holder->send(protocol::Lock));
        auto granted = holder->receive();
        ASSERT_TRUE(readyWithin(granted, 20s));
        ASSERT_TRUE(granted.get().has_value());
    }

    std::optional<TestClient> holder;
};

struct FlockCase {
    const char* label;
    std::vector<std::string> options;  // after NAME
    bool held;                         // another client holds the lock exclusively
    int status;                        // 4: the command ran
    std::string says;  // the first line on stderr ("" for none at all), or its start with "..."
};

void PrintTo(const FlockCase& c, std::ostream* out) {
    *out << c.label;
}

class LatchrunFlockTest : public LatchrunHeldTest,
                          public ::testing::WithParamInterface<FlockCase> {};

// flock(1)'s forms of every option latchrun takes, on a free lock and on a held one: the
// status, and nothing on stderr unless -v asks.
TEST_P(LatchrunFlockTest, FlockFormGivesItsStatusQuietly) {
    if (GetParam().held) {
        holdJob();
    }
    Latchrun run(under("job", {"exit", "4"}, GetParam().options));
    EXPECT_EQ(run.wait(), GetParam().status) << run.err();
    const std::string& says = GetParam().says;
    if (says.empty()) {
        EXPECT_EQ(run.err(), "");
    } else if (says.ends_with("...")) {
        EXPECT_TRUE(run.err().starts_with(says.substr(0, says.size() - 3))) << run.err();
    } else {
        EXPECT_EQ(linesOf(run.err()), std::vector<std::string>{says});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatchrunFlockTest,
    ::testing::Values(
        FlockCase{"Shared", {"-s"}, false, 4, ""},
        FlockCase{"SharedLong", {"--shared"}, false, 4, ""},
        FlockCase{"SharedShortened", {"--sh"}, false, 4, ""},
        FlockCase{"Exclusive", {"-x"}, false, 4, ""},
        FlockCase{"ExclusiveE", {"-e"}, false, 4, ""},
        FlockCase{"ExclusiveLong", {"--exclusive"}, false, 4, ""},
        FlockCase{"SharedThenExclusive", {"-s", "-x"}, false, 4, ""},
        FlockCase{"ExclusiveThenShared", {"-es"}, false, 4, ""},
        FlockCase{"Nb", {"--nb"}, false, 4, ""},
        FlockCase{"Nonblocking", {"--nonblocking"}, false, 4, ""},
        FlockCase{"NonblockShortened", {"--nonb"}, false, 4, ""},
        FlockCase{"WaitZero", {"-w", "0"}, false, 4, ""},
        FlockCase{"TimeoutZero", {"--timeout", "0"}, false, 4, ""},
        FlockCase{"WaitRoundsToZero", {"-w", "0.0004"}, false, 4, ""},
        FlockCase{"SharedWaitZero", {"-s", "-w", "0"}, false, 4, ""},
        FlockCase{"SharedNonblock", {"-sn"}, false, 4, ""},
        FlockCase{"NonblockWithWait", {"-n", "-w", "5"}, false, 4, ""},
        FlockCase{"TimeShortened", {"--time", "5"}, false, 4, ""},
        FlockCase{"Close", {"-o"}, false, 4, ""},
        FlockCase{"CloseLong", {"--close"}, false, 4, ""},
        FlockCase{"VerboseShortened", {"--verb"}, false, 4, "latchrun: got job after ..."},
        FlockCase{"VerboseShared", {"-sv"}, false, 4, "latchrun: got a share of job after ..."},
        FlockCase{"HeldNonblock", {"-n"}, true, 1, ""},
        FlockCase{"HeldNb", {"--nb"}, true, 1, ""},
        FlockCase{"HeldNonblockingWithCode", {"--nonblocking", "-E", "7"}, true, 7, ""},
        FlockCase{"HeldWaitZero", {"-w", "0"}, true, 1, ""},
        FlockCase{"HeldTimeoutZero", {"--timeout=0"}, true, 1, ""},
        FlockCase{"HeldWaitRoundsToZero", {"-w", "0.0009"}, true, 1, ""},
        // -n wins: without it, these would wait a minute.
        FlockCase{"HeldNonblockBeatsWait", {"-n", "-w", "60"}, true, 1, ""},
        FlockCase{"HeldWaitThenNb", {"-w", "60", "--nb"}, true, 1, ""},
        FlockCase{"HeldWaitRunsOut", {"-w", "0.2"}, true, 1, ""},
        FlockCase{"HeldShared", {"-s", "-n"}, true, 1, ""},
        FlockCase{"HeldSharedWaitRunsOut", {"-s", "-w", "0.2", "-E", "9"}, true, 9, ""},
        FlockCase{"HeldVerboseNonblock", {"-vn"}, true, 1, "latchrun: job is held by another client"},
        FlockCase{"HeldVerboseWaitZero",
                  {"--verbose", "-w", "0"},
                  true,
                  1,
                  "latchrun: job is held by another client"},
        FlockCase{"HeldVerboseWait",
                  {"-v", "-w", "0.2"},
                  true,
                  1,
                  "latchrun: gave up waiting for job after 0.2 s"},
        FlockCase{"HeldVerboseShared",
                  {"-vsn"},
                  true,
                  1,
                  "latchrun: a share of job is not to be had at once: another client holds it "
                  "exclusively, or waits to"},
        FlockCase{"HeldVerboseSharedWait",
                  {"-vs", "-w", "0.2"},
                  true,
                  1,
                  "latchrun: gave up waiting for a share of job after 0.2 s"}),
    [](const auto& info) { return std::string(info.param.label); });

// At a terminal, a wait for the lock that outlasts a second is told once, with the mode waited
// for; a shorter one is not. script(1) gives latchrun a terminal.
TEST_F(LatchrunHeldTest, ALongWaitForTheLockIsToldAtATerminal) {
    if (onWindows() || !std::filesystem::exists("/usr/bin/script")) {
        GTEST_SKIP() << "needs script(1) for a terminal";
    }
    holdJob();
    struct Case {
        std::string options;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"-w 1.5", {"latchrun: waiting for job"}},
        {"-s -w 1.5", {"latchrun: waiting for a share of job"}},
        {"-w 0.5", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string out = tempPath("tty-wait");
        ChildProcess run = ChildProcess::start(
            {.args = {"/usr/bin/script", "-qefc",
                      "'" + programPath("latchrun") + "' " + c.options + " " +
                          server.pipeName() + " job -c 'exit 0'",
                      "/dev/null"},
             .stdoutPath = out,
             .stderrPath = ""});
        EXPECT_EQ(run.wait(), kTimedOut);
        EXPECT_EQ(linesOf(readFile(out)), c.lines);
        removeFile(out);
    }
}

// The lock `name` of `server` as the server's state shows it now; nullopt while nobody has it
// open.
std::optional<protocol::LockState> stateOf(const ServerProcess& server, const std::string& name) {
    for (protocol::LockState& lock : readStatus(fromUtf8(server.pipeName()))) {
        if (lock.name == fromUtf8(name)) {
            return std::move(lock);
        }
    }
    return std::nullopt;
}

bool isFree(const ServerProcess& server, const std::string& name) {
    const auto lock = stateOf(server, name);
    return !lock || lock->mode == protocol::LockMode::Free;
}

// Readers share the lock; a writer queued behind them is granted before a reader that came
// after it, and that reader only once the writer is done.
TEST_F(LatchrunTest, SharedHoldersRunTogetherAndAWriterQueuedIsServedBeforeALaterReader) {
    ServerProcess witnesses("run-witness");
    Latchrun first(under("job", {"hold", log, witnesses.pipeName(), "first"}, {"-s"}));
    Latchrun second(under("job", {"hold", log, witnesses.pipeName(), "second"}, {"--shared"}));
    ASSERT_TRUE(pollUntil([&] {
        const auto lines = linesOf(readFile(log));
        return std::count(lines.begin(), lines.end(), "holding") == 2;
    })) << first.err() << second.err();
    const auto both = stateOf(server, "job");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->mode, protocol::LockMode::Shared);
    EXPECT_EQ(both->holders.size(), 2u);

    Latchrun writer(under("job", {"record", log, "writer", "200"}));
    ASSERT_TRUE(pollUntil([&] {
        const auto lock = stateOf(server, "job");
        return lock && lock->waiters.size() == 1;
    }));
    Latchrun reader(under("job", {"record", log, "reader", "0"}, {"-s"}));
    ASSERT_TRUE(pollUntil([&] {
        const auto lock = stateOf(server, "job");
        return lock && lock->waiters.size() == 2;
    }));
    const auto queued = stateOf(server, "job");
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->waiterModes,
              (std::vector<protocol::LockMode>{protocol::LockMode::Exclusive,
                                               protocol::LockMode::Shared}));

    first.process().kill();
    EXPECT_TRUE(witnessReleased(witnesses, "first"));
    // One share is left: the writer still waits, and the reader behind it too.
    EXPECT_TRUE(writer.process().running());
    EXPECT_TRUE(reader.process().running());
    second.process().kill();
    EXPECT_EQ(writer.wait(), 0) << writer.err();
    EXPECT_EQ(reader.wait(), 0) << reader.err();
    EXPECT_EQ(linesOf(readFile(log)),
              (std::vector<std::string>{"holding", "holding", "start writer", "end writer",
                                        "start reader", "end reader"}));
}

// -o: the lock goes when the command itself ends, while what it left running goes on, not
// ended and without the lock.
TEST_F(LatchrunTest, CloseReleasesTheLockWhenTheCommandEndsAndLeavesItsChildrenRunning) {
    ServerProcess witnesses("run-witness");
    for (const char* option : {"-o", "--close"}) {
        SCOPED_TRACE(option);
        removeFile(log);
        const std::string left = std::string("left") + option;
        Latchrun run(under("job", {"leave", log, witnesses.pipeName(), left, "1"}, {option}));
        EXPECT_EQ(run.wait(), 0) << run.err();
        EXPECT_EQ(run.err(), "");
        // The lock is free while the child the command left still runs and holds its witness.
        ASSERT_TRUE(pollUntil([&] { return isFree(server, "job"); }));
        const auto ticks = [&] {
            const auto lines = linesOf(readFile(log));
            return std::count(lines.begin(), lines.end(), left + "-0");
        };
        const auto seen = ticks();
        EXPECT_TRUE(pollUntil([&] { return ticks() > seen; })) << "the child has ended";
        Latchrun next(under("job", {"exit", "5"}, {"-n"}));
        EXPECT_EQ(next.wait(), 5) << next.err();
        // The next one's release may still be on its way.
        EXPECT_TRUE(pollUntil([&] { return isFree(server, "job"); }));
        EXPECT_TRUE(pollUntil([&] { return ticks() > seen + 5; })) << "the child has ended";
    }
    // What was left running ends once its own witness server goes.
    witnesses.process().kill();
    EXPECT_TRUE(logShows("lost left-o-0"));
    EXPECT_TRUE(logShows("lost left--close-0"));
}

// -F: latchrun becomes the command, whose process (its main thread) holds the lock: the
// server's state names the command's pid, the lock goes when the command ends, and what the
// command leaves running does not keep it.
TEST_F(LatchrunTest, NoForkMakesTheCommandTheHolder) {
    if (onWindows()) {
        GTEST_SKIP() << "-F is Linux's";
    }
    ServerProcess witnesses("run-witness");
    Latchrun holder(under("job", {"hold", log, witnesses.pipeName(), "held"}, {"-F"}));
    ASSERT_TRUE(logShows("holding")) << holder.err();
    const auto held = stateOf(server, "job");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->mode, protocol::LockMode::Exclusive);
    EXPECT_EQ(held->holderId, holder.process().pid());
    EXPECT_EQ(held->users, std::vector<std::uint32_t>{holder.process().pid()});
    holder.process().kill();
    EXPECT_TRUE(pollUntil([&] { return isFree(server, "job"); }));

    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> helperArgs;
        int status;
    };
    for (const Case& c :
         {Case{{"-F"}, {"exit", "6"}, 6}, Case{{"--no-fork", "-s"}, {"exit", "0"}, 0},
          Case{{"-F"}, {"leave", log, witnesses.pipeName(), "left", "1"}, 0}}) {
        SCOPED_TRACE(c.helperArgs.front());
        Latchrun run(under("job", c.helperArgs, c.options));
        EXPECT_EQ(run.wait(), c.status) << run.err();
        EXPECT_EQ(run.err(), "");
        EXPECT_TRUE(pollUntil([&] { return isFree(server, "job"); }));
    }
    // The child the last command left runs on, without the lock.
    Latchrun next(under("job", {"exit", "5"}, {"-n"}));
    EXPECT_EQ(next.wait(), 5);
    const auto ticks = [&] {
        const auto lines = linesOf(readFile(log));
        return std::count(lines.begin(), lines.end(), "left-0");
    };
    const auto seen = ticks();
    EXPECT_TRUE(pollUntil([&] { return ticks() > seen; })) << "the child has ended";
    witnesses.process().kill();
    EXPECT_TRUE(logShows("lost left-0"));

    // A command that cannot be run: its status, and the lock is not kept.
    Latchrun missing({server.pipeName(), "job", "-F", programPath("no-such-latchrun-command")});
    EXPECT_EQ(missing.wait(), kCannotStart);
    EXPECT_TRUE(pollUntil([&] { return isFree(server, "job"); }));
    // -v says how long the lock took, and nothing after: latchrun is gone.
    Latchrun told(under("job", {"exit", "0"}, {"-vF"}));
    EXPECT_EQ(told.wait(), 0);
    const auto said = linesOf(told.err());
    ASSERT_EQ(said.size(), 1u) << told.err();
    EXPECT_TRUE(said[0].starts_with("latchrun: got job after ")) << said[0];
}

// A wait of 2^32 ms and more is a wait of that long, not of what is left after it wraps.
TEST_F(LatchrunTest, LongWaitDoesNotWrap) {
    ServerProcess witnesses("run-witness");
    for (const char* seconds : {"4294967.296", "4294968", "99999999999999999999"}) {
        SCOPED_TRACE(seconds);
        ServerProcess own("wrap");
        const std::string held = tempPath("wrap-log");
        Latchrun holder({own.pipeName(), "job", helper(), "hold", held, witnesses.pipeName(),
                         std::string("witness-") + seconds});
        ASSERT_TRUE(pollUntil([&] { return readFile(held) == "holding\n"; }));
        Latchrun patient({own.pipeName(), "job", "-w", seconds, helper(), "exit", "0"});
        // It has asked for the lock and waits: the listing shows it beside the holder.
        ASSERT_TRUE(pollUntil([&] {
            const std::string listing = own.listing();
            return std::count(listing.begin(), listing.end(), ' ') == 4;
        })) << own.listing();
        EXPECT_FALSE(patient.process().wait(300ms).has_value()) << patient.err();
        // And it is granted once the holder goes.
        holder.process().kill();
        EXPECT_EQ(patient.wait(), 0) << patient.err();
    }
}

TEST_F(LatchrunTest, CommandThatIsNotExecutableGivesStatus126AndFreesTheLock) {
    // Not a program for any OS: on Linux it lacks the execute bit, on Windows it is no image.
    const std::string file = tempPath("not-a-program") + (onWindows() ? ".exe" : "");
    {
        std::ofstream text(file);
        text << "this is not a program\n";
    }
    Latchrun run({server.pipeName(), "job", file});
    EXPECT_EQ(run.wait(), kNotExecutable);
    const auto lines = linesOf(run.err());
    ASSERT_EQ(lines.size(), 1u) << run.err();
    EXPECT_TRUE(lines[0].starts_with("latchrun: cannot run " + file + ": ")) << lines[0];

    Latchrun next(under("job", {"exit", "0"}, {"-w", "10"}));
    EXPECT_EQ(next.wait(), 0) << next.err();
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

// The command finds the grant's token in LATCH_TOKEN, in every way of taking the lock: a
// number, higher at each run, and what -v says.
TEST_F(LatchrunTest, CommandGetsTheGrantsTokenRisingAtEachRun) {
    std::vector<std::vector<std::string>> ways = {
        {}, {"-s"}, {"-n"}, {"-sn"}, {"-w", "10"}, {"-s", "-w", "10"}, {"-o"}};
    if (!onWindows()) {
        ways.push_back({"-F"});  // the command holds the lock itself, with the token set
    }
    std::uint64_t last = 0;
    for (const std::vector<std::string>& options : ways) {
        SCOPED_TRACE(options.empty() ? std::string("(none)") : options.front());
        for (int run = 0; run < 2; ++run) {
            std::vector<std::string> verbose = options;
            verbose.push_back("-v");
            Latchrun latchrun(under("job", {"token", log}, verbose));
            ASSERT_EQ(latchrun.wait(), 0) << latchrun.err();
            const std::vector<std::string> lines = linesOf(readFile(log));
            ASSERT_FALSE(lines.empty());
            const std::string& token = lines.back();
            ASSERT_FALSE(token.empty());
            ASSERT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << token;
            EXPECT_GT(std::stoull(token), last);
            last = std::stoull(token);
            EXPECT_NE(latchrun.err().find(" s, token " + token + "; running "), std::string::npos)
                << latchrun.err();
        }
    }
}

// A latchrun inside another, against a server without tokens (protocol 1, 2 or 3): the outer
// one's LATCH_TOKEN does not reach the inner command, and -v says the server gives none.
TEST_F(LatchrunTest, TokenIsRemovedWhereTheServerGivesNone) {
    for (const std::uint32_t version : {1u, 2u, 3u}) {
        SCOPED_TRACE("version " + std::to_string(version));
        removeFile(log);
        OlderLockServer older(version);
        std::vector<std::string> inner{
            programPath("latchrun"), "-v", older.pipeName(), "inner", helper(), "token", log};
        Latchrun outer(under("outer", {"token", log}));
        ASSERT_EQ(outer.wait(), 0) << outer.err();
        std::vector<std::string> args{server.pipeName(), "outer"};
        args.insert(args.end(), inner.begin(), inner.end());
        Latchrun nested(args);
        ASSERT_EQ(nested.wait(), 0) << nested.err();
        const std::vector<std::string> lines = linesOf(readFile(log));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0], "(unset)");
        EXPECT_EQ(lines[1], "(unset)");
        EXPECT_NE(nested.err().find("latchrun: got inner after "), std::string::npos)
            << nested.err();
        EXPECT_NE(nested.err().find(", no token (the server gives none); running "),
                  std::string::npos)
            << nested.err();
        EXPECT_GE(older.opened(), 1);
    }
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
    EXPECT_EQ(impatient.err(), "");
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

// The processes below `root` whose command name (as /proc/PID/stat gives it) is `name`: a
// look at Linux's /proc, so that a test can tell what a shell has started.
std::vector<std::uint32_t> descendantsNamed(std::uint32_t root, const std::string& name) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parents;  // (pid, parent)
    std::vector<std::uint32_t> named;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string file = entry.path().filename().string();
        if (file.empty() || file.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = readFile(entry.path().string() + "/stat");
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;  // it has gone
        }
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        std::uint32_t parent = 0;
        if (!(rest >> state >> parent)) {
            continue;
        }
        const auto pid = static_cast<std::uint32_t>(std::stoul(file));
        parents.emplace_back(pid, parent);
        if (stat.substr(open + 1, close - open - 1) == name) {
            named.push_back(pid);
        }
    }
    std::vector<std::uint32_t> found;
    for (const std::uint32_t pid : named) {
        // Up the chain of parents, which ends at init or at `root`.
        for (std::uint32_t at = pid, steps = 0; at > 1 && steps < 64; ++steps) {
            const auto link = std::find_if(parents.begin(), parents.end(),
                                           [&](const auto& entry) { return entry.first == at; });
            if (link == parents.end()) {
                break;
            }
            at = link->second;
            if (at == root) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

bool processExists(std::uint32_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

struct ShellStopCase {
    const char* label;
    std::vector<std::string> command;  // what follows NAME
    int status;                        // latchrun's status after SIGTERM
    std::string says;                  // latchrun's line on stderr, "" for none
};

void PrintTo(const ShellStopCase& c, std::ostream* out) {
    *out << c.label;
}

class LatchrunShellStopTest : public LatchrunTest,
                              public ::testing::WithParamInterface<ShellStopCase> {};

// A shell waiting for its step dies of SIGTERM and leaves the step running: the signal reaches
// the step too, so latchrun ends long before the step would, and leaves nothing behind. What
// ignores the signal is ended after the grace period.
TEST_P(LatchrunShellStopTest, StopRequestEndsTheShellAndWhatItStarted) {
    if (onWindows() || !std::filesystem::exists("/bin/sh") ||
        !std::filesystem::exists("/proc/self/stat")) {
        GTEST_SKIP() << "needs a POSIX shell, kill and /proc";
    }
    std::vector<std::string> args{server.pipeName(), "job"};
    args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
    Latchrun run(args);
    std::vector<std::uint32_t> sleeping;
    ASSERT_TRUE(pollUntil([&] {
        sleeping = descendantsNamed(run.process().pid(), "sleep");
        return !sleeping.empty();
    })) << run.err();
    ASSERT_TRUE(sendStopRequest(run.process().pid()));

    // Far sooner than the step's 30 s, and than the grace period when nothing ignores it.
    const auto limit = GetParam().says.empty() ? 5s : 25s;
    const std::optional<int> status = run.process().wait(limit);
    ASSERT_TRUE(status.has_value()) << "latchrun waited for its command's step";
    EXPECT_EQ(status, GetParam().status);
    if (GetParam().says.empty()) {
        EXPECT_EQ(run.err(), "");
    } else {
        EXPECT_EQ(linesOf(run.err()), std::vector<std::string>{"latchrun: " + GetParam().says});
    }
    for (const std::uint32_t pid : sleeping) {
        EXPECT_FALSE(processExists(pid)) << "sleep " << pid << " outlived latchrun";
    }
    // The server lets the lock go once it sees latchrun's connection end, a moment after
    // latchrun's exit: the next holder waits for it, and would give up were it still held.
    Latchrun next(under("job", {"exit", "0"}, {"-w", "10"}));
    EXPECT_EQ(next.wait(), 0) << next.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatchrunShellStopTest,
    ::testing::Values(
        ShellStopCase{"String", {"-c", "sleep 30"}, 143, ""},
        ShellStopCase{"StringOfTwoSteps", {"-c", "echo x; sleep 30"}, 143, ""},
        ShellStopCase{"StringWithAStepAfter", {"-c", "sleep 30; echo after"}, 143, ""},
        ShellStopCase{"ShellAsCommand", {"--", "/bin/sh", "-c", "sleep 30; true"}, 143, ""},
        ShellStopCase{"BackgroundStepLeftRunning", {"-c", "sleep 30 & exit 0"}, 0, ""},
        ShellStopCase{"SignalIgnored",
                      {"-c", "trap '' TERM; sleep 30; true"},
                      128 + 9,
                      "a stop request did not end the command and the processes it started "
                      "within 10 s, so they have been ended"}),
    [](const auto& info) { return std::string(info.param.label); });

// True when no line of `lines` other than the next holder's own follows the first of them.
::testing::AssertionResult nothingTickedAfter(const std::vector<std::string>& lines,
                                              const std::string& first) {
    const auto start = std::find(lines.begin(), lines.end(), first);
    if (start == lines.end()) {
        return ::testing::AssertionFailure() << "no \"" << first << "\" in the log";
    }
    for (auto line = start; line != lines.end(); ++line) {
        if (!line->starts_with("start ") && !line->starts_with("end ")) {
            return ::testing::AssertionFailure()
                   << "\"" << *line << "\" ticked while the next holder ran";
        }
    }
    return ::testing::AssertionSuccess();
}

// The server goes away while the command and its children run, and a new server on the same
// name grants the lock at once to the next latchrun: by then every one of them has ended.
TEST_F(LatchrunTest, ServerRestartNeverOverlapsTheOldCommandWithTheNewHolder) {
    ServerProcess witnesses("run-witness");
    Latchrun holder(under("job", {"tree", log, witnesses.pipeName(), "old", "2"}));
    ASSERT_TRUE(logShows("old-0"));
    ASSERT_TRUE(logShows("old-1"));

    server.process().kill();
    ChildProcess restarted =
        ChildProcess::start({.args = {programPath("latchyard"), server.pipeName()},
                             .stdoutPath = "",
                             .stderrPath = ""});
    Latchrun next(under("job", {"record", log, "next", "0"}, {"--connect-timeout", "20"}));
    EXPECT_EQ(next.wait(), 0) << next.err();
    EXPECT_EQ(holder.wait(), kNoServer);
    for (const char* witness : {"old", "old-0", "old-1"}) {
        EXPECT_TRUE(witnessReleased(witnesses, witness)) << witness << " outlived the lock";
    }
    EXPECT_TRUE(nothingTickedAfter(linesOf(readFile(log)), "start next"));
    const auto lines = linesOf(holder.err());
    ASSERT_EQ(lines.size(), 1u) << holder.err();
    EXPECT_TRUE(lines[0].starts_with("latchrun: lost the connection to ")) << lines[0];
}

// latchrun killed outright: the command's children and grandchildren are ended, and the lock
// passes on only after the last of them.
TEST_F(LatchrunTest, KilledLatchrunLeavesNoGrandchildAndNoOverlap) {
    ServerProcess witnesses("run-witness");
    Latchrun holder(under("job", {"tree", log, witnesses.pipeName(), "old", "3"}));
    for (const char* started : {"old", "old-0", "old-1", "old-2"}) {
        ASSERT_TRUE(logShows(started)) << started;
    }
    Latchrun waiter(under("job", {"record", log, "waiter", "0"}));
    ASSERT_TRUE(pollUntil([&] {
        const std::string listing = server.listing();
        return std::count(listing.begin(), listing.end(), ' ') == 4;
    })) << server.listing();

    holder.process().kill();
    EXPECT_EQ(waiter.wait(), 0) << waiter.err();
    for (const char* witness : {"old", "old-0", "old-1", "old-2"}) {
        EXPECT_TRUE(witnessReleased(witnesses, witness)) << witness << " outlived latchrun";
    }
    EXPECT_TRUE(nothingTickedAfter(linesOf(readFile(log)), "start waiter"));
}

// Processes the command leaves running hold the lock as the command did, until they end.
TEST_F(LatchrunTest, LockIsHeldUntilTheProcessesTheCommandLeftHaveEnded) {
    ServerProcess witnesses("run-witness");
    Latchrun holder(under("job", {"leave", log, witnesses.pipeName(), "left", "1"}));
    ASSERT_TRUE(logShows("leaving"));
    Latchrun waiter(under("job", {"record", log, "waiter", "0"}));
    ASSERT_TRUE(pollUntil([&] {
        const std::string listing = server.listing();
        return std::count(listing.begin(), listing.end(), ' ') == 4;
    })) << server.listing();
    // The command has ended; what it started goes on, and the waiter waits.
    ASSERT_TRUE(pollUntil([&] {
        const auto lines = linesOf(readFile(log));
        return std::count(lines.begin(), lines.end(), "left-0") >= 50;
    }));
    EXPECT_EQ(linesOf(readFile(log)).back(), "left-0");
    EXPECT_TRUE(waiter.process().running());

    holder.process().kill();
    EXPECT_EQ(waiter.wait(), 0) << waiter.err();
    EXPECT_TRUE(witnessReleased(witnesses, "left-0"));
    EXPECT_TRUE(nothingTickedAfter(linesOf(readFile(log)), "start waiter"));
}

// Started with its standard streams closed, latchrun gives its command the null device on
// each, never its connection to the server.
TEST_F(LatchrunTest, ClosedStandardStreamsBecomeTheNullDevice) {
    if (onWindows() || !std::filesystem::exists("/bin/sh")) {
        GTEST_SKIP() << "needs a shell that can close a program's standard streams";
    }
    // The shell's own streams are the command's; the pipe keeps them untouched while read.
    const std::string script =
        "exec 3>'" + log + "'; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat >&3";
    ChildProcess run = ChildProcess::start(
        {.args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-", programPath("latchrun"), "-v",
                  server.pipeName(), "job", "-c", script},
         .stdoutPath = "",
         .stderrPath = ""});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(linesOf(readFile(log)),
              (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
}

// The recipes of docs/latchrun.md, run as written there: each is the indented block after its
// "<!-- recipe: NAME -->" line, with the pipe name "locks" replaced by the test server's.
class LatchrunRecipeTest : public LatchrunTest {
  protected:
    LatchrunRecipeTest() {
        std::filesystem::create_directories(root);
        // The recipes call latchrun by its name, as an installed latchrun is called.
        const char* path = std::getenv("PATH");
        const std::string programs =
            std::filesystem::path(programPath("latchrun")).parent_path().string();
        process::setEnvironment(
            u"PATH", fromUtf8(programs + (onWindows() ? ";" : ":") + (path ? path : "")));
    }

    std::string recipe(const std::string& name) const {
        const std::string doc = readFile(LATCH_SOURCE_DIR "/docs/latchrun.md");
        const std::string marker = "<!-- recipe: " + name + " -->\n";
        const std::size_t at = doc.find(marker);
        if (at == std::string::npos) {
            ADD_FAILURE() << "docs/latchrun.md has no recipe " << name;
            return {};
        }
        std::string block;
        std::istringstream rest(doc.substr(at + marker.size()));
        bool begun = false;
        for (std::string line; std::getline(rest, line);) {
            if (line.empty()) {
                if (begun) {
                    block += "\n";
                }
                continue;
            }
            if (!line.starts_with("    ")) {
                break;
            }
            begun = true;
            block += line.substr(4) + "\n";
        }
        while (block.ends_with("\n\n")) {
            block.pop_back();
        }
        for (std::size_t pos; (pos = block.find(" locks ")) != std::string::npos;) {
            block.replace(pos, 7, " " + server.pipeName() + " ");
        }
        return block;
    }

    // Writes `content` to `name` in the recipe's folder, executable when asked.
    std::string write(const std::string& name, const std::string& content,
                      bool executable = false) const {
        const std::filesystem::path path = std::filesystem::path(root) / name;
        std::filesystem::create_directories(path.parent_path());
        {
            std::ofstream file(path, std::ios::binary);
            file << content;
        }
        if (executable) {
            std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add);
        }
        return path.string();
    }

    // A shell running `script` in the recipe's folder.
    ChildProcess shell(const std::string& script, const std::string& out = "") const {
        return ChildProcess::start({.args = {"/bin/sh", "-c", "cd '" + root + "' && " + script},
                                    .stdoutPath = out,
                                    .stderrPath = out.empty() ? "" : out + ".err"});
    }

    std::string folder() const { return root; }

    static bool posixShell() { return !onWindows() && std::filesystem::exists("/bin/sh"); }

  private:
    std::string root = tempPath("recipe");
};

TEST_F(LatchrunRecipeTest, CronJob) {
    if (!posixShell()) {
        GTEST_SKIP() << "a recipe for a POSIX shell";
    }
    std::istringstream lines(recipe("cron"));
    std::string entry;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("#")) {
            entry = line;
        }
    }
    // cron runs what follows the five time fields with /bin/sh.
    std::istringstream fields(entry);
    std::string field;
    for (int i = 0; i < 5; ++i) {
        fields >> field;
    }
    std::string command;
    std::getline(fields, command);
    process::setEnvironment(u"HOME", fromUtf8(folder()));
    write("bin/backup", "#!/bin/sh\necho \"$LATCH_NAME $*\" >> \"$HOME/ran\"\n", true);

    ChildProcess run = shell(command);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(readFile(folder() + "/ran"), "backup --incremental\n");
}

TEST_F(LatchrunRecipeTest, DeployStep) {
    if (!posixShell()) {
        GTEST_SKIP() << "a recipe for a POSIX shell";
    }
    write("deploy-web.sh", recipe("deploy"), true);
    write("scripts/push-web.sh",
          "#!/bin/sh\necho \"start $1 $LATCH_NAME\" >> log\nsleep 0.2\necho \"end $1\" >> log\n",
          true);
    const std::string firstOut = tempPath("deploy-out");
    const std::string secondOut = tempPath("deploy-out");
    ChildProcess first = shell("./deploy-web.sh staging", firstOut);
    ChildProcess second = shell("./deploy-web.sh production", secondOut);
    EXPECT_EQ(first.wait(), 0) << readFile(firstOut + ".err");
    EXPECT_EQ(second.wait(), 0) << readFile(secondOut + ".err");
    EXPECT_EQ(readFile(firstOut), "deployed the web tier to staging\n");
    EXPECT_EQ(readFile(secondOut), "deployed the web tier to production\n");
    const auto log = linesOf(readFile(folder() + "/log"));
    ASSERT_EQ(log.size(), 4u) << readFile(folder() + "/log");
    // One deploy at a time, whichever came first.
    EXPECT_EQ(log[0].substr(0, 6), "start ");
    EXPECT_EQ(log[1], "end " + log[0].substr(6, log[0].find(' ', 6) - 6));
    EXPECT_TRUE(log[0].ends_with(" deploy")) << log[0];
    EXPECT_EQ(log[3], "end " + log[2].substr(6, log[2].find(' ', 6) - 6));
}

TEST_F(LatchrunRecipeTest, CriticalSectionInAShellScript) {
    if (!posixShell()) {
        GTEST_SKIP() << "a recipe for a POSIX shell";
    }
    write("count.sh", recipe("critical"), true);
    std::vector<ChildProcess> copies;
    for (int i = 0; i < 10; ++i) {
        copies.push_back(shell("sh count.sh"));
    }
    for (ChildProcess& copy : copies) {
        EXPECT_EQ(copy.wait(), 0);
    }
    EXPECT_EQ(readFile(folder() + "/counter"), "10\n");
}

// Backups beside a migration: every backup sees the tree all old or all new, never half.
TEST_F(LatchrunRecipeTest, ReadersTogetherAWriterAlone) {
    if (!posixShell()) {
        GTEST_SKIP() << "a recipe for a POSIX shell";
    }
    write("backup.sh", recipe("readers-backup"), true);
    write("migrate.sh", recipe("readers-migrate"), true);
    for (const char* file : {"tree/a", "tree/b", "tree/c"}) {
        write(file, "old\n");
    }
    std::vector<ChildProcess> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(shell("./backup.sh"));
    }
    runs.push_back(shell("./migrate.sh"));
    for (int i = 0; i < 4; ++i) {
        runs.push_back(shell("./backup.sh"));
    }
    for (ChildProcess& run : runs) {
        EXPECT_EQ(run.wait(), 0);
    }
    std::size_t backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        if (!entry.path().filename().string().starts_with("backup-")) {
            continue;
        }
        ++backups;
        const std::string copy = readFile(entry.path().string());
        EXPECT_TRUE(copy == "old\nold\nold\n" || copy == "new\nnew\nnew\n") << copy;
    }
    EXPECT_EQ(backups, 8u);
    EXPECT_EQ(readFile(folder() + "/tree/c"), "new\n");
}

TEST_F(LatchrunRecipeTest, WindowsBatchFile) {
    if (!onWindows()) {
        GTEST_SKIP() << "a recipe for cmd.exe";
    }
    std::string bat;
    for (const char unit : recipe("bat")) {
        bat += unit == '\n' ? std::string("\r\n") : std::string(1, unit);
    }
    write("nightly.bat", bat);
    const char* comspec = std::getenv("ComSpec");
    const std::string cmd = comspec != nullptr ? comspec : "C:\\Windows\\System32\\cmd.exe";
    ChildProcess run =
        ChildProcess::start({.args = {cmd, "/d", "/c", "cd", "/d", folder(), "&&", "nightly.bat"},
                             .stdoutPath = "",
                             .stderrPath = ""});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(readFile(folder() + "/nightly.log"), "nightly ran\n");

    // While another client holds the lock for longer than the batch file waits, it says so and
    // fails. (Its wait of ten minutes is shortened here, the one change to the recipe.)
    TestClient holder(server.pipeName());
    ASSERT_TRUE(holder.connected());
    ASSERT_TRUE(holder.send(protocol::Open, u"nightly"));
    ASSERT_TRUE(holder.send(protocol::Lock));
    auto granted = holder.receive();
    ASSERT_TRUE(readyWithin(granted, 20s));
    std::string impatient = bat;
    impatient.replace(impatient.find("-w 600"), 6, "-w 0.2");
    write("impatient.bat", impatient);
    const std::string out = tempPath("bat-out");
    ChildProcess refused =
        ChildProcess::start({.args = {cmd, "/d", "/c", "cd", "/d", folder(), "&&", "impatient.bat"},
                             .stdoutPath = out,
                             .stderrPath = ""});
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_EQ(readFile(out), "the nightly job did not run\n");
}

}  // namespace
}  // namespace latch::test
