// latchrun: runs a command while holding a named lock of a latchyard. It connects, opens and
// locks the name (waiting as long as needed, or at most -w SECONDS), runs the command as a child
// process, then unlocks and closes, and exits with the command's status.
//
// One thread does everything: it is the thread the server watches, and on Linux the thread the
// command is tied to, so both see latchrun end exactly when it ends.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/lock_client.h"
#include "common/platform.h"
#include "common/process.h"
#include "common/request.h"
#include "common/text.h"

namespace {

using namespace latch;
using namespace std::chrono_literals;

// Exit statuses of latchrun's own; any other is the command's.
constexpr int kTimedOut = 1;
constexpr int kUsage = 2;
constexpr int kNoServer = 3;
constexpr int kCannotStart = 127;

constexpr char16_t kSynopsis[] = u"Usage: latchrun PIPE NAME [-w SECONDS] [--] COMMAND [ARG...]\n";
constexpr char16_t kDetails[] =
    u"\n"
    u"Runs COMMAND with its arguments while holding the lock NAME of the latchyard\n"
    u"serving the pipe name PIPE, then releases the lock.\n"
    u"\n"
    u"  -w SECONDS  give up if the lock is not granted within SECONDS (a decimal number,\n"
    u"              fractions allowed; never less than 0.1, the time an answer may take);\n"
    u"              without -w, wait as long as it takes\n"
    u"  --          end of options: what follows is taken as it stands\n"
    u"  -h, --help  show this text\n"
    u"\n"
    u"COMMAND finds PIPE and NAME in the environment variables LATCH_PIPE and LATCH_NAME.\n"
    u"It never outlives the lock: if latchrun ends or loses the server, COMMAND is ended.\n"
    u"While latchrun runs COMMAND, SIGINT, SIGTERM and SIGHUP sent to latchrun go to COMMAND\n"
    u"(Ctrl+C reaches COMMAND directly), and latchrun waits for it to end.\n"
    u"\n"
    u"Exit status: COMMAND's own (on Linux 128 + N when signal N ended it), or\n"
    u"  1    the lock was not granted within SECONDS\n"
    u"  2    wrong arguments\n"
    u"  3    the server cannot be reached, or the connection to it was lost\n"
    u"  127  COMMAND cannot be started\n";

// The lock is asked for and answered in one round trip, which -w must leave time for.
constexpr std::chrono::milliseconds kShortestWait = 100ms;
// How long a wait goes on before a person at a terminal is told about it.
constexpr std::chrono::milliseconds kQuietWait = 1s;
// How often the connection is checked while the command runs.
constexpr std::chrono::milliseconds kConnectionCheck = 200ms;

struct Invocation {
    std::u16string pipe;
    std::u16string name;
    std::optional<std::chrono::milliseconds> wait;
    std::u16string waitText;       // SECONDS as given, for the message
    std::size_t commandIndex = 0;  // in the program's arguments
};

// What the command line asks for: a run, the help text, or a mistake to report.
struct Parsed {
    std::optional<Invocation> run;
    bool help = false;
    std::u16string mistake;
};

// SECONDS: digits with an optional fraction, in milliseconds (finer fractions are dropped).
std::optional<std::chrono::milliseconds> parseSeconds(std::u16string_view text) {
    const std::size_t point = text.find(u'.');
    const std::u16string_view whole = text.substr(0, point);
    const std::u16string_view fraction =
        point == std::u16string_view::npos ? std::u16string_view() : text.substr(point + 1);
    const auto digitsOnly = [](std::u16string_view part) {
        for (const char16_t unit : part) {
            if (unit < u'0' || unit > u'9') {
                return false;
            }
        }
        return true;
    };
    // Nine digits of seconds are some thirty years, and cannot overflow.
    if (whole.size() + fraction.size() == 0 || whole.size() > 9 || !digitsOnly(whole) ||
        !digitsOnly(fraction)) {
        return std::nullopt;
    }
    long long ms = 0;
    for (const char16_t unit : whole) {
        ms = ms * 10 + (unit - u'0');
    }
    for (std::size_t i = 0; i < 3; ++i) {
        ms = ms * 10 + (i < fraction.size() ? fraction[i] - u'0' : 0);
    }
    return std::chrono::milliseconds(ms);
}

Parsed parse(const std::vector<std::u16string>& args) {
    Parsed parsed;
    Invocation run;
    std::size_t positionals = 0;
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::u16string& arg = args[i];
        if (!optionsEnded && arg.size() > 1 && arg[0] == u'-') {
            if (arg == u"--") {
                optionsEnded = true;
            } else if (arg == u"-h" || arg == u"--help") {
                parsed.help = true;
                return parsed;
            } else if (arg == u"-w") {
                if (i + 1 == args.size()) {
                    parsed.mistake = u"-w needs a number of seconds";
                    return parsed;
                }
                run.waitText = args[++i];
                run.wait = parseSeconds(run.waitText);
                if (!run.wait) {
                    parsed.mistake = u"-w takes a number of seconds, such as 10 or 0.5, not \"" +
                                     run.waitText + u"\"";
                    return parsed;
                }
            } else {
                parsed.mistake = u"unknown option " + arg;
                return parsed;
            }
            continue;
        }
        if (positionals == 0) {
            run.pipe = arg;
        } else if (positionals == 1) {
            run.name = arg;
        } else {
            run.commandIndex = i;  // the rest is the command's, options and all
            break;
        }
        ++positionals;
    }
    if (run.commandIndex == 0) {
        parsed.mistake = positionals == 0   ? u"no PIPE, NAME or COMMAND given"
                         : positionals == 1 ? u"no NAME or COMMAND given"
                                            : u"no COMMAND given";
        return parsed;
    }
    if (run.name.size() > kMaxNameUnits) {
        // The server would keep only the first units, and so join unrelated names.
        parsed.mistake = u"NAME is longer than " + decimal(kMaxNameUnits) + u" UTF-16 code units";
        return parsed;
    }
    parsed.run = std::move(run);
    return parsed;
}

void say(std::u16string_view text) {
    console::writeErr(u"latchrun: " + std::u16string(text) + u"\n");
}

int connectionLost(const LockClient& client, std::u16string_view during) {
    say(u"lost the connection to " + client.path() + u" " + std::u16string(during));
    return kNoServer;
}

// Waits for the grant of the Lock already sent, at most until the -w deadline, telling a person
// at the terminal when it takes a while.
LockClient::Echo waitForLock(LockClient& client, const Invocation& run) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (run.wait) {
        deadline = Clock::now() + std::max(*run.wait, kShortestWait);
    }
    const auto left = [&]() -> std::optional<std::chrono::milliseconds> {
        if (!deadline) {
            return std::nullopt;
        }
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()),
                        0ms);
    };
    if (process::stderrIsTerminal()) {
        const std::chrono::milliseconds quiet =
            deadline ? std::min(kQuietWait, *left()) : kQuietWait;
        const LockClient::Echo echo = client.waitForEcho(quiet);
        if (echo != LockClient::Echo::TimedOut || (deadline && Clock::now() >= *deadline)) {
            return echo;
        }
        say(u"waiting for " + run.name);
    }
    return client.waitForEcho(left());
}

// Runs the command to its end while watching the connection. The lock lasts only as long as the
// connection, so a command whose connection is lost is ended at once. nullopt then.
std::optional<int> supervise(process::Child& child, LockClient& client) {
    for (;;) {
        if (const std::optional<int> status = child.wait(kConnectionCheck)) {
            return status;
        }
        // The server sends nothing while the lock is held: a read that ends is a lost server.
        if (client.waitForEcho(0ms) == LockClient::Echo::Lost) {
            child.kill();
            child.wait();
            return std::nullopt;
        }
    }
}

int runHoldingLock(const Invocation& run, const std::vector<std::u16string>& args, int argc,
                   char** argv) {
    LockClient client;
    try {
        client = LockClient::connect(run.pipe);
    } catch (const platform::SystemError& error) {
        say(fromUtf8(error.what()));
        return kNoServer;
    }
    if (!client.send(Open, run.name) || !client.send(Lock, run.name)) {
        return connectionLost(client, u"while asking for the lock");
    }
    switch (waitForLock(client, run)) {
        case LockClient::Echo::Granted:
            break;
        case LockClient::Echo::TimedOut:
            // Should the grant come after all, the server passes the lock straight on.
            client.send(Unlock, run.name);
            client.send(Close, run.name);
            client.close();
            say(u"gave up waiting for " + run.name + u" after " + run.waitText + u" s");
            return kTimedOut;
        case LockClient::Echo::Lost:
            return connectionLost(client, u"while waiting for the lock");
    }

    int status = kCannotStart;
    try {
        process::setEnvironment(u"LATCH_PIPE", run.pipe);
        process::setEnvironment(u"LATCH_NAME", run.name);
        process::Child child = process::Child::start(argc, argv, run.commandIndex);
        const std::optional<int> ended = supervise(child, client);
        if (!ended) {
            const std::u16string& program = args[run.commandIndex];
            return connectionLost(client,
                                  u"while " + program + u" ran; " + program + u" has been ended");
        }
        status = *ended;
    } catch (const platform::SystemError& error) {
        say(fromUtf8(error.what()));
    }

    if (!client.send(Unlock, run.name) || !client.send(Close, run.name)) {
        return connectionLost(client, u"while releasing the lock");
    }
    client.close();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    platform::ensureStandardStreams();
    platform::ignoreBrokenPipeSignal();
    const std::vector<std::u16string> args = console::arguments(argc, argv);
    const Parsed parsed = parse(args);
    if (parsed.help) {
        console::writeOut(std::u16string(kSynopsis) + kDetails);
        return 0;
    }
    if (!parsed.run) {
        say(parsed.mistake);
        console::writeErr(std::u16string(kSynopsis) + u"Try latchrun --help for more.\n");
        return kUsage;
    }
    return runHoldingLock(*parsed.run, args, argc, argv);
}
