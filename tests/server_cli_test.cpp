// latchyard's command line beyond the pipe name: --help, --version, --listing, -- and wrong
// options, against the real program.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"
#include "protocol/request.h"
#include "common/text.h"
#include "common/version.h"
#include "tests/support/child_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

const std::string kUsageWord =
    "U\xc5\xbc"
    "ycie: ";

struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Runs latchyard with `args` to its end.
Outcome runServer(const std::vector<std::string>& args) {
    std::vector<std::string> command{programPath("latchyard")};
    command.insert(command.end(), args.begin(), args.end());
    const std::string out = tempPath("cli-out");
    const std::string err = tempPath("cli-err");
    auto child = ChildProcess::start({command, out, err, false});
    Outcome run;
    run.status = child.wait();
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

TEST(ServerCommandLineTest, HelpAndVersionAnswerOnStdoutWithStatusZero) {
    for (const std::string option : {"--help", "-h"}) {
        const Outcome run = runServer({option});
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.out.rfind(kUsageWord + programPath("latchyard") + " [OPTION...]", 0), 0u)
            << run.out;
        EXPECT_NE(run.out.find("--listing=none"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
    for (const std::string option : {"--version", "-V"}) {
        const Outcome run = runServer({option});
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.out, "latchyard " + toUtf8(kVersion) + "\n");
        EXPECT_EQ(run.err, "");
    }
}

// Wrong options say what was wrong on stderr; a wrong count of pipe names, or an empty one, is
// the usage text, as without options. Neither serves anything.
TEST(ServerCommandLineTest, WrongOptionsAndCountsFailWithStatus255) {
    const std::string pipe = uniquePipeName("cli-wrong");
    struct Case {
        std::vector<std::string> args;
        std::string err;  // the start of the error line; empty: the usage text on stdout
    };
    const std::vector<Case> cases{
        {{"--bogus", pipe}, "latchyard: unknown option --bogus"},
        {{"-x", pipe}, "latchyard: unknown option -x"},
        {{"--listing=files", pipe}, "latchyard: --listing takes screen or none, not files"},
        {{"--listing"}, "latchyard: --listing needs screen or none"},
        {{"--listing=none"}, ""},
        {{"--listing=none", pipe, pipe}, ""},
        {{"--", pipe, pipe}, ""},
        {{"--"}, ""},
        // An empty pipe name is no name: \\.\pipe\ alone is not served.
        {{""}, ""},
        {{"--", ""}, ""},
        {{"--listing=none", "--log", ""}, ""},
        {{"--background", ""}, ""},
    };
    for (const Case& c : cases) {
        const Outcome run = runServer(c.args);
        ASSERT_TRUE(run.status.has_value());
        EXPECT_EQ(*run.status & 0xFF, 0xFF) << c.args[0] << ": " << *run.status;
        if (c.err.empty()) {
            EXPECT_EQ(run.out, kUsageWord + programPath("latchyard") + " [nazwa_potoku]\n");
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
            EXPECT_EQ(run.out, "");
        }
    }
    TestClient client(pipe);
    EXPECT_FALSE(client.connected());
}

// A server started with `args` and its stdout in a file, until the test ends.
class StartedServer {
  public:
    StartedServer(std::vector<std::string> args, const std::string& servedName)
        : pipeName(servedName), out(tempPath("cli-listing")) {
        args.insert(args.begin(), programPath("latchyard"));
        process = ChildProcess::start({args, out, "", false});
        const bool up = pollUntil([&] {
            TestClient probe(pipeName);
            return probe.connected();
        });
        EXPECT_TRUE(up) << "not served: " << pipeName;
    }
    std::string output() const { return readFile(out); }

  private:
    std::string pipeName;
    std::string out;
    ChildProcess process;
};

// One open, a lock granted and an unlock by one client: requests the listing would show.
void lockOnce(const std::string& pipeName) {
    TestClient client(pipeName);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(protocol::Open, u"door"));
    ASSERT_TRUE(client.send(protocol::Lock, u"door"));
    auto granted = client.receive();
    ASSERT_TRUE(readyWithin(granted, 20s));
    EXPECT_TRUE(granted.get().has_value());
    ASSERT_TRUE(client.send(protocol::Unlock, u"door"));
    ASSERT_TRUE(client.send(protocol::Close, u"door"));
}

TEST(ServerCommandLineTest, ListingNoneWritesNoScreenAndScreenIsTheDefault) {
    struct Case {
        std::vector<std::string> options;
        bool screens;
    };
    for (const Case& c :
         {Case{{}, true}, Case{{"--listing=screen"}, true}, Case{{"--listing", "screen"}, true},
          Case{{"--listing=none"}, false}, Case{{"--listing", "none"}, false}}) {
        const std::string pipe = uniquePipeName("cli-listing");
        std::vector<std::string> args = c.options;
        args.push_back(pipe);
        StartedServer server(args, pipe);
        lockOnce(pipe);
        if (c.screens) {
            // The last screen shows the lock closed again: nothing open, one empty line.
            EXPECT_TRUE(pollUntil([&] {
                const std::string out = server.output();
                return out.size() > 1 && out.substr(out.rfind('\f') + 1) == "\n";
            })) << server.output();
        } else {
            // The screens of the requests above would be on their way by now; a while longer
            // gives a listing that still writes every chance to show.
            EXPECT_FALSE(pollUntil([&] { return !server.output().empty(); }, 300ms))
                << server.output();
        }
    }
}

TEST(ServerCommandLineTest, DoubleDashServesANameThatBeginsWithADash) {
    const std::string pipe = "-" + uniquePipeName("cli-dash");
    StartedServer server({"--listing=none", "--", pipe}, pipe);
    lockOnce(pipe);
}

}  // namespace
}  // namespace latch::test
