// End-to-end tests of latchhand: the real program driven over its standard input and output
// against a real latchyard, and of LockClient, the connection both are built on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/lock_client.h"
#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/request.h"
#include "common/text.h"
#include "tests/support/stop_request.h"
#include "common/version.h"
#include "tests/support/child_process.h"
#include "tests/support/server_process.h"

namespace latch::test {
namespace {

const std::string kPrefix = "ThreadId: ";
const std::string kNamePrompt = "Nazwa muteksa: ";
const std::string kPrompt = ">> ";

std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

std::string pathOf(const std::string& pipeName) {
    return toUtf8(pipePath(fromUtf8(pipeName)));
}

// One latchhand process: its input is a pipe the test types into, its output and errors go to
// files the test reads.
class Hand {
  public:
    explicit Hand(std::vector<std::string> args)
        : stdoutPath(tempPath("hand_out")), stderrPath(tempPath("hand_err")) {
        args.insert(args.begin(), programPath("latchhand"));
        process = ChildProcess::start({.args = std::move(args),
                                        .stdoutPath = stdoutPath,
                                        .stderrPath = stderrPath,
                                        .pipeStdin = true});
    }
    // On a pipe the test serves, or will serve in a moment.
    static Hand on(const std::string& pipeName) {
        return Hand({"--connect-timeout", "20", pipeName});
    }

    ~Hand() {
        process = ChildProcess();  // kills and reaps it before its files go
        std::error_code ignored;
        std::filesystem::remove(stdoutPath, ignored);
        std::filesystem::remove(stderrPath, ignored);
    }

    std::string out() const { return readFile(stdoutPath); }
    std::string err() const { return readFile(stderrPath); }
    bool type(std::string_view text) { return process.writeStdin(text); }
    void endInput() { process.closeStdin(); }
    std::optional<int> wait() { return process.wait(); }
    std::uint32_t pid() const { return process.pid(); }

    bool showsOutput(const std::string& expected) {
        return pollUntil([&] { return out() == expected; });
    }

    // The thread id it prints first, once it has asked for the name; empty if it never does.
    const std::string& threadId() {
        if (id.empty() &&
            pollUntil([&] { return out().find(kNamePrompt) != std::string::npos; })) {
            const std::string text = out();
            if (text.starts_with(kPrefix)) {
                id = text.substr(kPrefix.size(), text.find('\n') - kPrefix.size());
            }
        }
        return id;
    }

    // "ThreadId: N\nNazwa muteksa: " and then `prompts` command prompts.
    std::string dialogue(std::size_t prompts) {
        return kPrefix + threadId() + "\n" + kNamePrompt + repeat(kPrompt, prompts);
    }

  private:
    std::string stdoutPath;
    std::string stderrPath;
    ChildProcess process;
    std::string id;
};

bool isDecimal(const std::string& text) {
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Each test gets a latchyard of its own, on a pipe name no other test uses.
class ClientE2E : public ::testing::Test {
  protected:
    ServerProcess server{"hand"};
    const std::string& pipe() { return server.pipeName(); }
};

TEST(LatchhandUsage, WrongArgumentCountPrintsUsageAndFails) {
    const std::vector<std::vector<std::string>> cases = {{}, {"one", "two"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        Hand hand(args);
        const std::optional<int> status = hand.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status & 0xFF, 0xFF) << "not -1 but " << *status;
        EXPECT_EQ(hand.out(), toUtf8(u"Użycie: ") + programPath("latchhand") + " [nazwa_potoku]\n");
        EXPECT_EQ(hand.err(), "");
    }
}

// Without --connect-timeout latchhand tries once: a mistyped name is told at once, with no wait
// in the reason.
TEST(LatchhandNoServer, ReportsTheFailedConnectBeforeAnyPrompt) {
    const std::string pipeName = uniquePipeName("nobody_serves");
    Hand hand({pipeName});
    EXPECT_EQ(hand.wait(), 1);
    EXPECT_EQ(hand.out(), "");
    const std::string err = hand.err();
    const std::string head = "latchhand: cannot connect to " + pathOf(pipeName) + ": ";
    EXPECT_TRUE(err.starts_with(head)) << err;
    EXPECT_GT(err.size(), head.size() + 1) << "the reason is missing: " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_EQ(err, head + "no server serves this name\n");
}

// The client talks only to a server of its own user or root. The foreign server is started
// through setpriv, which only an administrator may use to change users.
TEST(LatchhandTrust, RefusesAServerOfAnotherUser) {
    const std::string setpriv = "/usr/bin/setpriv";
    if (runningUnderWine() || !std::filesystem::exists(setpriv)) {
        GTEST_SKIP() << "no setpriv here to start a server as another user";
    }
    const std::string pipeName = uniquePipeName("foreign");
    ChildProcess::Options options;
    options.args = {setpriv,          "--reuid=65534",          "--regid=65534",
                    "--clear-groups", programPath("latchyard"), pipeName};
    ChildProcess server = ChildProcess::start(options);
    // The server is up once a connect reaches it; setpriv ends at once when we may not switch.
    std::optional<std::string> outcome;
    pollUntil([&] {
        try {
            LockClient::connect(fromUtf8(pipeName));
            outcome = "connected";
        } catch (const platform::SystemError& error) {
            if (error.code() == 0) {
                outcome = error.what();
            }
        }
        return outcome.has_value() || !server.running();
    });
    if (!outcome) {
        GTEST_SKIP() << "cannot start a process as another user here";
    }
    const std::string refusal = "cannot connect to " + pathOf(pipeName) + ": the server (process " +
                                std::to_string(server.pid()) + ") runs as another user";
    EXPECT_EQ(*outcome, refusal);

    Hand hand = Hand::on(pipeName);
    EXPECT_EQ(hand.wait(), 1);
    EXPECT_EQ(hand.out(), "");
    EXPECT_EQ(hand.err(), "latchhand: " + refusal + "\n");
}

TEST_F(ClientE2E, PromptsShowTheThreadIdThatTheServerLists) {
    Hand hand = Hand::on(pipe());
    const std::string id = hand.threadId();
    ASSERT_TRUE(isDecimal(id)) << hand.out();
    EXPECT_NE(id, "0");
    EXPECT_EQ(hand.out(), kPrefix + id + "\n" + kNamePrompt);

    ASSERT_TRUE(hand.type("alpha\n"));
    EXPECT_TRUE(hand.showsOutput(hand.dialogue(1)));
    ASSERT_TRUE(hand.type("open\n"));
    EXPECT_TRUE(server.waitForListing("alpha -  " + id + "\n\n")) << server.listing();
    EXPECT_TRUE(hand.showsOutput(hand.dialogue(2)));

    ASSERT_TRUE(hand.type("close\n"));
    EXPECT_EQ(hand.wait(), 0);
    EXPECT_TRUE(server.waitForListing("\n")) << server.listing();
    EXPECT_EQ(hand.out(), hand.dialogue(2));
    EXPECT_EQ(hand.err(), "");
}

TEST_F(ClientE2E, LockKeepsThePromptAwayUntilTheHolderUnlocks) {
    LockClient holder = LockClient::connect(fromUtf8(pipe()));
    const std::string t = std::to_string(platform::currentThreadId());
    ASSERT_TRUE(holder.send(protocol::Open, u"gate"));
    ASSERT_TRUE(holder.send(protocol::Lock, u"gate"));
    ASSERT_EQ(holder.waitForEcho(), LockClient::Echo::Granted);

    Hand hand = Hand::on(pipe());
    const std::string h = hand.threadId();
    ASSERT_TRUE(hand.type("gate\nopen\n"));
    ASSERT_TRUE(server.waitForListing("gate -  " + h + " [" + t + "]\n\n")) << server.listing();
    ASSERT_TRUE(hand.showsOutput(hand.dialogue(2)));

    // A capitalised word is no command: it goes as Open, which an open session ignores,
    // though the server still shows its listing again.
    const std::size_t screens = server.refreshes();
    ASSERT_TRUE(hand.type("Lock\n"));
    EXPECT_TRUE(hand.showsOutput(hand.dialogue(3)));
    EXPECT_TRUE(pollUntil([&] { return server.refreshes() == screens + 1; }));
    EXPECT_EQ(server.listing(), "gate -  " + h + " [" + t + "]\n\n");

    ASSERT_TRUE(hand.type("lock\n"));
    EXPECT_FALSE(pollUntil([&] { return hand.out() != hand.dialogue(3); }, 200ms))
        << "prompted again while the lock was held elsewhere: " << hand.out();

    ASSERT_TRUE(holder.send(protocol::Unlock, u"gate"));
    EXPECT_TRUE(hand.showsOutput(hand.dialogue(4)));
    EXPECT_TRUE(server.waitForListing("gate -  [" + h + "] " + t + "\n\n")) << server.listing();

    ASSERT_TRUE(hand.type("close\n"));
    EXPECT_EQ(hand.wait(), 0);
    EXPECT_TRUE(server.waitForListing("gate -  " + t + "\n\n")) << server.listing();
    EXPECT_EQ(hand.err(), "");
}

TEST_F(ClientE2E, ConversationsTheServerEndsEarly) {
    struct Case {
        const char* commands;
        int status;
        std::size_t prompts;
        bool lost;
    };
    // Before any open the server ends the connection without a word: the client notices at
    // its next read or write, and says that the lock must be opened first.
    const std::string rule =
        "): the server ends the conversation of a client that has not opened the lock: type "
        "open first\n";
    const Case cases[] = {
        {"lock\n", 1, 1, true},
        {"close\n", 0, 1, false},
        {"unlock\nlock\n", 1, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        Hand hand = Hand::on(pipe());
        ASSERT_TRUE(hand.type(std::string("early\n") + c.commands));
        EXPECT_EQ(hand.wait(), c.status);
        EXPECT_EQ(hand.out(), hand.dialogue(c.prompts));
        const std::string err = hand.err();
        if (c.lost) {
            EXPECT_TRUE(err.starts_with("latchhand: lost the connection to " + pathOf(pipe())))
                << err;
            EXPECT_TRUE(err.ends_with(rule)) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // None of these requests was carried out.
    EXPECT_EQ(server.refreshes(), 0u) << server.output();
}

TEST_F(ClientE2E, EndOfInputBeforeTheNameSendsNothing) {
    Hand hand = Hand::on(pipe());
    const std::string id = hand.threadId();
    ASSERT_TRUE(isDecimal(id)) << hand.out();
    hand.endInput();
    EXPECT_EQ(hand.wait(), 0);
    EXPECT_EQ(hand.out(), kPrefix + id + "\n" + kNamePrompt);
    EXPECT_EQ(hand.err(), "");

    // A request of the client's, had it sent one, came before this one.
    LockClient probe = LockClient::connect(fromUtf8(pipe()));
    ASSERT_TRUE(probe.send(protocol::Open, u"probe"));
    const std::string p = std::to_string(platform::currentThreadId());
    EXPECT_TRUE(server.waitForListing("probe -  " + p + "\n\n")) << server.listing();
    EXPECT_EQ(server.refreshes(), 1u) << server.output();
}

TEST_F(ClientE2E, EndOfInputAtACommandPromptClosesOnce) {
    Hand hand = Hand::on(pipe());
    const std::string id = hand.threadId();
    ASSERT_TRUE(hand.type("tail\nopen\nlock\n"));
    ASSERT_TRUE(server.waitForListing("tail -  [" + id + "]\n\n")) << server.listing();
    ASSERT_TRUE(hand.showsOutput(hand.dialogue(3)));
    hand.endInput();
    EXPECT_EQ(hand.wait(), 0);
    EXPECT_TRUE(server.waitForListing("\n")) << server.listing();
    // One prompt at the end, no loop of empty commands.
    EXPECT_EQ(hand.out(), hand.dialogue(3));
    EXPECT_EQ(hand.err(), "");
}

TEST_F(ClientE2E, NamesShowAsWrittenAndLongOnesCutTo255Units) {
    std::u16string longName;
    while (longName.size() < 300) {
        longName += u"zażółć-GĘŚLĄ-jaźń-";
    }
    longName.resize(300);
    struct Case {
        std::u16string typed;
        std::u16string listed;
    };
    const Case cases[] = {
        {u"żółw", u"żółw"},
        {u"Źdźbło", u"Źdźbło"},
        {longName, longName.substr(0, kMaxNameUnits)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.typed));
        Hand hand = Hand::on(pipe());
        const std::string id = hand.threadId();
        ASSERT_TRUE(hand.type(toUtf8(c.typed) + "\nopen\n"));
        EXPECT_TRUE(server.waitForListing(toUtf8(c.listed) + " -  " + id + "\n\n"))
            << server.listing();
        ASSERT_TRUE(hand.type("close\n"));
        EXPECT_EQ(hand.wait(), 0);
        EXPECT_EQ(hand.out(), hand.dialogue(2));
        EXPECT_TRUE(server.waitForListing("\n")) << server.listing();
    }
}

TEST_F(ClientE2E, LockClientTellsGrantedTimedOutAndLost) {
    Hand holder = Hand::on(pipe());
    const std::string h = holder.threadId();
    ASSERT_TRUE(holder.type("door\nopen\nlock\n"));
    ASSERT_TRUE(holder.showsOutput(holder.dialogue(3)));

    LockClient waiter = LockClient::connect(fromUtf8(pipe()));
    const std::string w = std::to_string(platform::currentThreadId());
    ASSERT_TRUE(waiter.send(protocol::Open, u"door"));
    ASSERT_TRUE(waiter.send(protocol::Lock, u"door"));
    EXPECT_EQ(waiter.waitForEcho(100ms), LockClient::Echo::TimedOut);
    ASSERT_TRUE(holder.type("unlock\n"));
    ASSERT_EQ(waiter.waitForEcho(), LockClient::Echo::Granted);
    // The echo is the request as sent.
    EXPECT_EQ(waiter.record().command, protocol::Lock);
    EXPECT_EQ(std::to_string(waiter.record().threadId), w);
    EXPECT_EQ(waiter.record().nameText(), u"door");
    EXPECT_TRUE(server.waitForListing("door -  [" + w + "] " + h + "\n\n")) << server.listing();
    ASSERT_TRUE(waiter.send(protocol::Close, u"door"));
    waiter.close();
    EXPECT_FALSE(waiter.connected());
    EXPECT_TRUE(server.waitForListing("door -  " + h + "\n\n")) << server.listing();

    // A Lock before any Open ends the conversation without an echo.
    LockClient early = LockClient::connect(fromUtf8(pipe()));
    ASSERT_TRUE(early.send(protocol::Lock, u"door"));
    EXPECT_EQ(early.waitForEcho(), LockClient::Echo::Lost);
}

// The interrupt (Ctrl+C, SIGINT) at each point of a conversation: latchhand sends the Close of
// its lock, if it opened one, and ends with status 130. The test serves the pipe itself, so it
// sees every record latchhand sends and when the connection ends.
TEST(LatchhandInterrupt, ClosesItsLockThenEndsWith130) {
    struct Case {
        const char* where;
        std::string typed;
        std::vector<protocol::Command> sent;  // the records before the interrupt
        bool echoLock;              // the last Lock is granted
        std::size_t prompts;        // shown before the interrupt
    };
    const Case cases[] = {
        {"at the name prompt", "", {}, false, 0},
        {"at a command prompt", "door\nopen\n", {protocol::Open}, false, 2},
        {"waiting for the lock", "door\nopen\nlock\n", {protocol::Open, protocol::Lock}, false, 2},
        {"holding the lock", "door\nopen\nlock\n", {protocol::Open, protocol::Lock}, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const std::string pipeName = uniquePipeName("interrupt");
        platform::PipeListener listener =
            platform::PipeListener::create(pipePath(fromUtf8(pipeName)));
        Hand hand = Hand::on(pipeName);
        platform::PipeConnection server = listener.accept();
        const std::string id = hand.threadId();
        ASSERT_TRUE(isDecimal(id)) << hand.out();
        ASSERT_TRUE(hand.type(c.typed));

        Request record;
        for (const protocol::Command command : c.sent) {
            ASSERT_EQ(server.read(record.bytes(), 20s), kRequestSize);
            EXPECT_EQ(record.command, static_cast<std::uint32_t>(command));
            EXPECT_EQ(record.nameText(), u"door");
        }
        if (c.echoLock) {
            ASSERT_TRUE(server.write(record.bytes()));
        }
        ASSERT_TRUE(hand.showsOutput(hand.dialogue(c.prompts)));
        if (!sendInterrupt(hand.pid())) {
            GTEST_SKIP() << "no interrupt can reach latchhand here: Windows sends Ctrl+C and "
                            "Ctrl+Break to every process of a console, and the test starts "
                            "latchhand without one (wine delivers none at all)";
        }
        if (!c.sent.empty()) {
            ASSERT_EQ(server.read(record.bytes(), 20s), kRequestSize);
            EXPECT_EQ(record.command, static_cast<std::uint32_t>(protocol::Close));
            EXPECT_EQ(record.nameText(), u"door");
            EXPECT_EQ(std::to_string(record.threadId), id);
        }
        bool timedOut = false;
        EXPECT_EQ(server.read(record.bytes(), 20s, &timedOut), std::nullopt);
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(hand.wait(), 130);
        EXPECT_EQ(hand.out(), hand.dialogue(c.prompts));
        EXPECT_EQ(hand.err(), "");
    }
}

// The connection is watched while latchhand waits at a prompt: the server's end is told at once,
// not at the next word typed, and so is the loss of a lock it held.
TEST(LatchhandServerGone, TheEndOfTheConnectionIsToldAtThePrompt) {
    struct Case {
        const char* where;
        std::string typed;
        std::size_t prompts;
        std::string during;
    };
    const std::string gone = "; the lock this client held is gone";
    const Case cases[] = {
        {"at the name prompt", "", 0, "waiting for a name): the server has stopped"},
        {"at a command prompt", "door\nopen\n", 2,
         "waiting for a command): the server has stopped"},
        {"holding the lock", "door\nopen\nlock\n", 3,
         "waiting for a command): the server has stopped" + gone},
        {"after unlocking", "door\nopen\nlock\nunlock\n", 4,
         "waiting for a command): the server has stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::optional<ServerProcess> server(std::in_place, "gone");
        const std::string pipeName = server->pipeName();
        Hand hand = Hand::on(pipeName);
        ASSERT_TRUE(isDecimal(hand.threadId())) << hand.out();
        ASSERT_TRUE(hand.type(c.typed));
        ASSERT_TRUE(hand.showsOutput(hand.dialogue(c.prompts)));
        server.reset();  // the server ends, and its pipe with it
        EXPECT_EQ(hand.wait(), 1);
        EXPECT_EQ(hand.out(), hand.dialogue(c.prompts));
        EXPECT_EQ(hand.err(),
                  "latchhand: lost the connection to " + pathOf(pipeName) + " (" + c.during + "\n");
    }
}

TEST(LatchhandOptions, HelpAndVersionGoToStandardOutputWithStatusZero) {
    for (const char* option : {"--help", "-h"}) {
        Hand hand({option});
        EXPECT_EQ(hand.wait(), 0);
        EXPECT_TRUE(
            hand.out().starts_with("Usage: latchhand [--connect-timeout SECONDS] [--] PIPE\n"))
            << hand.out();
        // The command words, and that open comes first.
        for (const char* line :
             {"\n  open    join the lock's users: type it first, since the server ends the\n",
              "\n  lock    wait until the lock is granted\n", "\n  unlock  release one hold\n",
              "\n  close   leave the lock and end the client\n"}) {
            EXPECT_NE(hand.out().find(line), std::string::npos) << line << hand.out();
        }
        EXPECT_EQ(hand.err(), "");
    }
    for (const char* option : {"--version", "-V"}) {
        Hand hand({option});
        EXPECT_EQ(hand.wait(), 0);
        EXPECT_EQ(hand.out(), "latchhand " + toUtf8(kVersion) + "\n");
        EXPECT_EQ(hand.err(), "");
    }
}

// Options are words that begin with "-"; wrong ones give the usage as any wrong arguments do,
// and so does an empty pipe name, which names no pipe of its own.
TEST(LatchhandOptions, WrongOptionsGiveTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--connect-timeout"},       {"--connect-timeout", "soon", "pipe"},
        {"--connect-timeout=", "p"}, {"-x", "pipe"},
        {"--", "one", "two"},        {"--connect-timeout", "1"},
        {""},                        {"--", ""},
        {"--connect-timeout", "1", ""}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        Hand hand(args);
        const std::optional<int> status = hand.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status & 0xFF, 0xFF) << "not -1 but " << *status;
        EXPECT_EQ(hand.out(), toUtf8(u"Użycie: ") + programPath("latchhand") + " [nazwa_potoku]\n");
    }
}

TEST(LatchhandOptions, ConnectTimeoutWaitsForAServerStartedJustBefore) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string pipeName = uniquePipeName("hand_race");
        ChildProcess server = ChildProcess::start(
            {.args = {programPath("latchyard"), pipeName}, .stdoutPath = "", .stderrPath = ""});
        Hand hand({"--connect-timeout", "20", pipeName});
        hand.endInput();
        ASSERT_EQ(hand.wait(), 0) << hand.err();
        EXPECT_TRUE(hand.out().starts_with(kPrefix)) << hand.out();
    }
}

TEST(LatchhandOptions, ConnectTimeoutThatRunsOutSaysSo) {
    const std::string pipeName = uniquePipeName("hand_absent");
    Hand hand({"--connect-timeout=0.2", "--", pipeName});
    EXPECT_EQ(hand.wait(), 1);
    EXPECT_EQ(hand.out(), "");
    EXPECT_EQ(hand.err(), "latchhand: cannot connect to " + pathOf(pipeName) +
                              ": no server serves this name (waited 0.2 s)\n");
}

// A name the server would cut, or input that was not UTF-8, is sent as before, and a person is
// told on stderr.
TEST_F(ClientE2E, ChangedNamesAreToldOnStandardError) {
    struct Case {
        std::string typed;
        std::string sentName;
        std::string note;
    };
    const std::string longName(300, 'n');
    const Case cases[] = {
        {longName, std::string(255, 'n'),
         "latchhand: the name is longer than 255 UTF-16 code units; only the first 255 are "
         "sent\n"},
        {"caf\xc3", "caf\xef\xbf\xbd",
         "latchhand: the name holds U+FFFD, which stands for input that is not valid UTF-8\n"},
        {"plain", "plain", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentName.substr(0, 8));
        if (runningUnderWine() && c.typed.find('\xc3') != std::string::npos) {
            continue;  // the console input of wine decodes bytes its own way
        }
        Hand hand = Hand::on(pipe());
        const std::string id = hand.threadId();
        ASSERT_TRUE(hand.type(c.typed + "\nopen\n"));
        EXPECT_TRUE(server.waitForListing(c.sentName + " -  " + id + "\n\n")) << server.listing();
        EXPECT_EQ(hand.err(), c.note);
        hand.endInput();
        EXPECT_EQ(hand.wait(), 0);
    }
}

// Started with its standard streams closed, latchhand must not take its connection for its
// input: it would wait for a name the server never sends. Its input is the null device instead,
// which ends at once, before the name.
TEST_F(ClientE2E, ClosedStandardStreamsAreNeverTheConnection) {
    if (!std::filesystem::exists("/bin/sh") || runningUnderWine()) {
        GTEST_SKIP() << "needs a shell that can close a program's standard streams";
    }
    ChildProcess hand =
        ChildProcess::start({.args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-",
                                      programPath("latchhand"), pipe()},
                             .stdoutPath = "",
                             .stderrPath = ""});
    EXPECT_EQ(hand.wait(), 0);
    EXPECT_EQ(server.refreshes(), 0u) << server.output();
}

// The manual page names every status latchhand ends with, the server it refuses and its option.
TEST(LatchhandManual, TellsEveryStatusAndWhomItRefuses) {
    const std::string page = readFile(std::string(LATCH_SOURCE_DIR) + "/packaging/man/latchhand.1");
    if (page.empty()) {
        GTEST_SKIP() << "the source tree cannot be read from here";
    }
    const std::size_t section = page.find(".SH EXIT STATUS\n");
    ASSERT_NE(section, std::string::npos) << page;
    const std::string statuses = page.substr(section);
    for (const char* status : {"0", "1", "130", "255"}) {
        EXPECT_NE(statuses.find(std::string(".TP\n.B ") + status + "\n"), std::string::npos)
            << status;
    }
    EXPECT_NE(statuses.find("runs as another user"), std::string::npos) << statuses;
    EXPECT_NE(page.find(".BI \\-\\-connect\\-timeout \" seconds\"\n"), std::string::npos);
}

// Prompts that cannot be written are a failure, not a conversation: a full device, or a pipe
// whose reader has gone (the fifo is opened for reading and writing, so the write end opens at
// once, and then its only reader closes).
TEST_F(ClientE2E, PromptsThatCannotBeWrittenFailWithOneLine) {
    if (!std::filesystem::exists("/bin/sh") || !std::filesystem::exists("/dev/full") ||
        runningUnderWine()) {
        GTEST_SKIP() << "needs a shell, /dev/full and fifos to give latchhand a failing output";
    }
    const std::string fifo = tempPath("hand_fifo");
    struct Case {
        const char* what;
        std::string script;
    };
    const Case cases[] = {
        {"full", "exec \"$0\" \"$@\" >/dev/full"},
        {"no reader", "mkfifo \"$FIFO\" && exec 4<>\"$FIFO\" 5>\"$FIFO\" 4<&- && "
                      "exec \"$0\" \"$@\" >&5 5>&-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = tempPath("hand_err");
        ChildProcess hand = ChildProcess::start(
            {.args = {"/bin/sh", "-c", "FIFO='" + fifo + "'; " + c.script,
                      programPath("latchhand"), pipe()},
             .stdoutPath = "",
             .stderrPath = err});
        EXPECT_EQ(hand.wait(), 1);
        EXPECT_EQ(readFile(err), "latchhand: cannot write to standard output\n");
    }
    EXPECT_EQ(server.refreshes(), 0u) << server.output();
}

}  // namespace
}  // namespace latch::test
