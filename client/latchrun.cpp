// latchrun: runs a command while holding a named lock of a latchyard, taken through
// latch::NamedMutex. It locks the name (waiting as long as needed, at most -w SECONDS, or not at
// all with -n), runs the command, then unlocks, and exits with the command's status. Options and
// statuses follow flock(1) where they apply.
//
// The lock is held by a supervisor (process::runSupervised): the process whose thread sends Open
// is the one that outlives the command and everything the command starts, so the server cannot
// pass the lock on while any of them still runs. One thread of the supervisor does everything.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "protocol/lock_client.h"
#include "platform/system.h"
#include "client/supervisor.h"
#include "protocol/request.h"
#include "common/options.h"
#include "common/seconds.h"
#include "common/text.h"
#include "common/version.h"
#include "latch/named_mutex.h"
#include "lib/named_mutex_access.h"

namespace {

using namespace latch;
using namespace std::chrono_literals;

// Exit statuses of latchrun's own; any other is the command's.
constexpr int kConflict = 1;  // the default of -E
constexpr int kUsage = 2;
constexpr int kNoServer = 3;
constexpr int kNotExecutable = 126;
constexpr int kNotFound = 127;

constexpr char16_t kSynopsis[] =
    u"Usage: latchrun [OPTION...] PIPE NAME [--] COMMAND [ARG...]\n"
    u"       latchrun [OPTION...] PIPE NAME -c STRING\n";
constexpr char16_t kDetails[] =
    u"\n"
    u"Runs COMMAND with its arguments (or STRING through the shell) while holding the lock NAME\n"
    u"of the latchyard serving the pipe name PIPE, then releases the lock. Options may stand\n"
    u"anywhere before COMMAND.\n"
    u"\n"
    u"  -w, --wait, --timeout SECONDS\n"
    u"                   give up if the lock is not granted within SECONDS (decimal,\n"
    u"                   fractions allowed, at most 100 years; never less than 0.1, the\n"
    u"                   time an answer may take); without it, wait as long as it takes\n"
    u"  -n, --nonblock   fail at once when another client holds the lock (through the\n"
    u"                   server's try-lock; not with -w)\n"
    u"  -E, --conflict-exit-code N\n"
    u"                   the exit status when -n finds the lock held or -w runs out\n"
    u"                   (0 to 255; default 1)\n"
    u"  -c, --command STRING\n"
    u"                   run STRING with /bin/sh -c (cmd.exe /c on Windows) instead of\n"
    u"                   COMMAND\n"
    u"      --connect-timeout SECONDS\n"
    u"                   wait up to SECONDS for PIPE to be served (default 5; 0: try once)\n"
    u"  -v, --verbose    say how long the lock took\n"
    u"  --               end of options: what follows is taken as it stands\n"
    u"  -h, --help       show this text\n"
    u"  -V, --version    show the version\n"
    u"\n"
    u"COMMAND finds PIPE and NAME in the environment variables LATCH_PIPE and LATCH_NAME.\n"
    u"The lock is released only once COMMAND and every process it started have ended; if\n"
    u"latchrun is killed or loses the server, all of them are ended first.\n"
    u"While latchrun runs COMMAND, SIGINT, SIGTERM and SIGHUP sent to latchrun go to COMMAND\n"
    u"(Ctrl+C reaches COMMAND directly), and latchrun waits for it to end; what SIGTERM or\n"
    u"SIGHUP (Ctrl+Break on Windows) has not ended within 10 s is ended outright.\n"
    u"\n"
    u"Exit status: COMMAND's own (on Linux 128 + N when signal N ended it), or\n"
    u"  1    -n found the lock held, or it was not granted within SECONDS (or the status\n"
    u"       -E gives)\n"
    u"  2    wrong arguments\n"
    u"  3    the server cannot be reached, is too old for -n, or the connection to it was\n"
    u"       lost\n"
    u"  126  COMMAND cannot be run (not executable)\n"
    u"  127  COMMAND is not found\n";

// The lock is asked for and answered in one round trip, which -w must leave time for.
constexpr std::chrono::milliseconds kShortestWait = 100ms;
// How long a wait goes on before a person at a terminal is told about it.
constexpr std::chrono::milliseconds kQuietWait = 1s;
constexpr std::chrono::milliseconds kDefaultConnectPatience = 5s;

struct Invocation {
    std::u16string pipe;
    std::u16string name;
    std::size_t nameIndex = 0;  // in the program's arguments
    std::optional<std::chrono::milliseconds> wait;
    bool nonblock = false;
    int conflictStatus = kConflict;
    std::chrono::milliseconds connectPatience = kDefaultConnectPatience;
    bool verbose = false;
    std::size_t commandIndex = 0;          // in the program's arguments
    std::optional<std::u16string> script;  // -c STRING
    std::size_t scriptIndex = 0;           // the argument that holds STRING
};

// What the command line asks for: a run, the help text, the version, or a mistake to report.
struct Parsed {
    std::optional<Invocation> run;
    bool help = false;
    bool version = false;
    std::u16string mistake;
};

bool digitsOnly(std::u16string_view part) {
    for (const char16_t unit : part) {
        if (unit < u'0' || unit > u'9') {
            return false;
        }
    }
    return true;
}

// N of -E: a decimal exit status, 0 to 255.
std::optional<int> parseStatus(std::u16string_view text) {
    if (text.empty() || text.size() > 3 || !digitsOnly(text)) {
        return std::nullopt;
    }
    int value = 0;
    for (const char16_t unit : text) {
        value = value * 10 + (unit - u'0');
    }
    return value <= 255 ? std::optional<int>(value) : std::nullopt;
}

constexpr int kConnectTimeout = 256;
constexpr options::Option kOptions[] = {
    {'h', 'h', "help"},
    {'V', 'V', "version"},
    {'v', 'v', "verbose"},
    {'n', 'n', "nonblock"},
    {'w', 'w', "wait", true},
    {'w', 0, "timeout", true},
    {'E', 'E', "conflict-exit-code", true},
    {'c', 'c', "command", true},
    {kConnectTimeout, 0, "connect-timeout", true},
};

// Options stand anywhere before COMMAND, whose first word ends the reading: the rest is the
// command's, options and all. The first wrong word is the mistake reported.
Parsed parse(const std::vector<std::u16string>& args) {
    Parsed parsed;
    Invocation run;
    std::size_t positionals = 0;
    std::u16string& mistake = parsed.mistake;
    options::Reader<char16_t> reader(args, kOptions, options::Letters::Grouped);
    for (int key = 0;
         mistake.empty() && run.commandIndex == 0 && (key = reader.next()) != options::kDone;) {
        const std::u16string& value = reader.value();
        switch (key) {
            case 'h':
                parsed.help = true;
                return parsed;
            case 'V':
                parsed.version = true;
                return parsed;
            case 'v':
                run.verbose = true;
                break;
            case 'n':
                run.nonblock = true;
                break;
            case 'w':
            case kConnectTimeout:
                if (const auto seconds = parseSeconds(value); !seconds) {
                    mistake = reader.spelled() +
                              u" takes a number of seconds, such as 10 or 0.5, not \"" + value +
                              u"\"";
                } else if (key == 'w') {
                    run.wait = seconds;
                } else {
                    run.connectPatience = *seconds;
                }
                break;
            case 'E':
                if (const auto status = parseStatus(value)) {
                    run.conflictStatus = *status;
                } else {
                    mistake = reader.spelled() + u" takes an exit status from 0 to 255, not \"" +
                              value + u"\"";
                }
                break;
            case 'c':
                run.script = value;
                run.scriptIndex = reader.index();
                break;
            case options::kOperand:
                if (positionals == 0) {
                    run.pipe = value;
                } else if (positionals == 1) {
                    run.name = value;
                    run.nameIndex = reader.index();
                } else {
                    run.commandIndex = reader.index();
                }
                ++positionals;
                break;
            case options::kEndOfOptions:
                break;
            case options::kMissingValue:
                mistake = reader.spelled() + u" needs a value";
                break;
            case options::kUnwantedValue:
                mistake = reader.spelled() + u" takes no value";
                break;
            default:
                mistake = u"unknown option " + reader.spelled();
                break;
        }
    }
    if (!mistake.empty()) {
        return parsed;
    }
    if (run.nonblock && run.wait) {
        mistake = u"-n and -w exclude each other: -n never waits";
    } else if (run.script && run.commandIndex != 0) {
        mistake = u"-c takes the whole command as one STRING: nothing may follow NAME";
    } else if (positionals < 2 || (run.commandIndex == 0 && !run.script)) {
        mistake = positionals == 0   ? u"no PIPE, NAME or COMMAND given"
                  : positionals == 1 ? u"no NAME or COMMAND given"
                                     : u"no COMMAND given";
    } else if (run.pipe.empty()) {
        mistake = u"PIPE is empty";
    } else if (run.name.empty()) {
        mistake = u"NAME is empty";
    } else if (run.name.size() > kMaxNameUnits) {
        // The server would keep only the first units, and so join unrelated names.
        mistake = u"NAME is longer than " + decimal(kMaxNameUnits) + u" UTF-16 code units";
    } else {
        parsed.run = std::move(run);
    }
    return parsed;
}

void say(std::u16string_view text) {
    console::writeErr(u"latchrun: " + std::u16string(text) + u"\n");
}

// An elapsed time to the millisecond, always with three decimals: "0.004".
std::u16string elapsedText(std::chrono::steady_clock::duration duration) {
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
    return decimal(ms / 1000) + u"." + decimal(1000 + ms % 1000).substr(1);
}

// The library's message for a failure, one sentence that follows "latchrun: ".
std::u16string reason(const std::system_error& error) {
    return fromUtf8(error.what());
}

// Everything the supervisor does: take the lock, run the command to its end and the end of
// everything it started, release the lock. Gives the exit status.
int holdAndRun(const Invocation& run, const std::vector<std::u16string>& args, int argc,
               char** argv) {
    using Clock = std::chrono::steady_clock;
    NamedMutex mutex(run.pipe, run.name, run.connectPatience);
    const auto asked = Clock::now();
    try {
        if (process::stderrIsTerminal() && run.connectPatience > kQuietWait) {
            // As with the lock: a person at the terminal is told when the server is waited for.
            detail::Access::connectNoticing(mutex, kQuietWait, [&] {
                say(u"waiting for a latchyard to serve " + run.pipe + u" (at most " +
                    secondsText(run.connectPatience) + u" s)");
            });
        }
        bool granted = false;
        if (run.nonblock) {
            granted = mutex.try_lock();
        } else {
            const auto wait =
                run.wait ? std::optional(std::max(*run.wait, kShortestWait)) : std::nullopt;
            if (process::stderrIsTerminal()) {
                // A person at the terminal is told when the wait takes a while.
                granted = detail::Access::lockNoticing(mutex, wait, kQuietWait,
                                                       [&] { say(u"waiting for " + run.name); });
            } else if (wait) {
                granted = mutex.try_lock_for(*wait);
            } else {
                mutex.lock();
                granted = true;
            }
        }
        if (!granted) {
            say(run.nonblock ? run.name + u" is held by another client"
                             : u"gave up waiting for " + run.name + u" after " +
                                   secondsText(*run.wait) + u" s");
            return run.conflictStatus;
        }
    } catch (const std::system_error& error) {
        if (error.code() == errc::server_too_old) {
            say(reason(error) + (run.nonblock ? u" (-n needs try-lock)" : u""));
        } else {
            say(reason(error));
        }
        return kNoServer;
    }
    const std::u16string program = run.script ? u"the command" : args[run.commandIndex];
    if (run.verbose) {
        say(u"got " + run.name + u" after " + elapsedText(Clock::now() - asked) + u" s; running " +
            program);
    }

    int status = kNotFound;
    try {
        process::setEnvironment(u"LATCH_PIPE", run.pipe);
        process::setEnvironment(u"LATCH_NAME", run.name);
        process::Child child = run.script ? process::Child::startShell(*run.script)
                                          : process::Child::start(argc, argv, run.commandIndex);
        switch (child.watch(*detail::Access::connection(mutex))) {
            case process::Child::Watch::Ended:
                status = *child.status();
                break;
            case process::Child::Watch::StopOverdue:
                status = child.status().value_or(kNoServer);
                say(u"a stop request did not end " + program + u" and the processes it started"
                    u" within " + decimal(static_cast<std::uint64_t>(process::kStopGrace.count())) +
                    u" s, so they have been ended");
                break;
            case process::Child::Watch::ConnectionEnded:
                child.end();
                say(u"lost the connection to " + pipePath(run.pipe) + u" while " + program +
                    u" ran: the lock is gone, so " + program +
                    u" and every process it started have been ended");
                return kNoServer;
            case process::Child::Watch::FrontEnded:
                child.end();
                say(u"ended from outside while " + program + u" ran: " + program +
                    u" and every process it started have been ended");
                return kNoServer;
        }
    } catch (const process::StartError& error) {
        say(fromUtf8(error.what()));
        status = error.notFound() ? kNotFound : kNotExecutable;
    } catch (const platform::SystemError& error) {
        say(fromUtf8(error.what()));
    }

    mutex.unlock();
    if (mutex.lost()) {
        say(u"lost the connection to " + pipePath(run.pipe) + u" while releasing " + run.name);
        return kNoServer;
    }
    if (run.verbose) {
        say(u"released " + run.name);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    platform::ensureStandardStreams();
    platform::ignoreBrokenPipeSignal();
    const std::vector<std::u16string> args = console::arguments(argc, argv);
    Parsed parsed = parse(args);
    if (parsed.help) {
        console::writeOut(std::u16string(kSynopsis) + kDetails);
        return 0;
    }
    if (parsed.version) {
        console::writeOut(u"latchrun " + std::u16string(kVersion) + u"\n");
        return 0;
    }
    if (parsed.run && !process::argumentIsText(argc, argv, parsed.run->nameIndex)) {
        // Each invalid byte would read as U+FFFD, and different names would become one lock.
        parsed.mistake = u"NAME is not valid UTF-8";
        parsed.run.reset();
    } else if (parsed.run && parsed.run->script &&
               !process::argumentIsText(argc, argv, parsed.run->scriptIndex)) {
        parsed.mistake = u"STRING is not valid UTF-8";
        parsed.run.reset();
    }
    if (!parsed.run) {
        say(parsed.mistake);
        console::writeErr(std::u16string(kSynopsis) + u"Try latchrun --help for more.\n");
        return kUsage;
    }
    const Invocation& run = *parsed.run;
    try {
        const process::Supervised ended = process::runSupervised([&] {
            try {
                return holdAndRun(run, args, argc, argv);
            } catch (const std::exception& error) {
                say(fromUtf8(error.what()));
                return kNoServer;
            }
        });
        if (ended.endedBy) {
            say(u"the process that held " + run.name + u" was ended by signal " +
                decimal(static_cast<std::uint64_t>(*ended.endedBy)));
        }
        return ended.status;
    } catch (const platform::SystemError& error) {
        say(fromUtf8(error.what()));
        return kNoServer;
    }
}
