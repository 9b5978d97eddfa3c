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
    u"                 give up if the lock is not granted within SECONDS (decimal, fractions\n"
    u"                 allowed, at most 100 years; never less than 0.1, the time an answer\n"
    u"                 may take); without it, wait as long as it takes\n"
    u"  -n, --nonblock   fail at once when another client holds the lock (through the\n"
    u"                 server's try-lock; not with -w)\n"
    u"  -E, --conflict-exit-code N\n"
    u"                 the exit status when -n finds the lock held or -w runs out\n"
    u"                 (0 to 255; default 1)\n"
    u"  -c, --command STRING\n"
    u"                 run STRING with /bin/sh -c (cmd.exe /c on Windows) instead of COMMAND\n"
    u"      --connect-timeout SECONDS\n"
    u"                 wait up to SECONDS for PIPE to be served (default 5; 0: try once)\n"
    u"  -v, --verbose    say how long the lock took\n"
    u"  --               end of options: what follows is taken as it stands\n"
    u"  -h, --help       show this text\n"
    u"  -V, --version    show the version\n"
    u"\n"
    u"COMMAND finds PIPE and NAME in the environment variables LATCH_PIPE and LATCH_NAME.\n"
    u"The lock is released only once COMMAND and every process it started have ended; if\n"
    u"latchrun is killed or loses the server, all of them are ended first.\n"
    u"While latchrun runs COMMAND, SIGINT, SIGTERM and SIGHUP sent to latchrun go to COMMAND\n"
    u"(Ctrl+C reaches COMMAND directly), and latchrun waits for it to end.\n"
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

class Parser {
  public:
    explicit Parser(const std::vector<std::u16string>& args) : args_(args) {}

    Parsed parse() {
        std::size_t positionals = 0;
        bool optionsEnded = false;
        for (i_ = 1; i_ < args_.size() && parsed_.mistake.empty(); ++i_) {
            const std::u16string& arg = args_[i_];
            if (!optionsEnded && arg.size() > 1 && arg[0] == u'-') {
                if (arg == u"--") {
                    optionsEnded = true;
                } else if (arg.starts_with(u"--")) {
                    longOption(std::u16string_view(arg).substr(2));
                } else {
                    shortOptions(std::u16string_view(arg).substr(1));
                }
                if (parsed_.help || parsed_.version) {
                    return parsed_;
                }
                continue;
            }
            if (positionals == 0) {
                run_.pipe = arg;
            } else if (positionals == 1) {
                run_.name = arg;
                run_.nameIndex = i_;
            } else {
                run_.commandIndex = i_;  // the rest is the command's, options and all
                break;
            }
            ++positionals;
        }
        if (!parsed_.mistake.empty()) {
            return parsed_;
        }
        if (run_.nonblock && run_.wait) {
            parsed_.mistake = u"-n and -w exclude each other: -n never waits";
        } else if (run_.script && run_.commandIndex != 0) {
            parsed_.mistake = u"-c takes the whole command as one STRING: nothing may follow NAME";
        } else if (positionals < 2 || (run_.commandIndex == 0 && !run_.script)) {
            parsed_.mistake = positionals == 0   ? u"no PIPE, NAME or COMMAND given"
                              : positionals == 1 ? u"no NAME or COMMAND given"
                                                 : u"no COMMAND given";
        } else if (run_.name.size() > kMaxNameUnits) {
            // The server would keep only the first units, and so join unrelated names.
            parsed_.mistake =
                u"NAME is longer than " + decimal(kMaxNameUnits) + u" UTF-16 code units";
        } else {
            parsed_.run = std::move(run_);
        }
        return parsed_;
    }

  private:
    // The value of an option: `attached` when the argument held it, else the next argument.
    std::optional<std::u16string> value(std::u16string_view option,
                                        std::optional<std::u16string> attached) {
        if (attached) {
            return attached;
        }
        if (i_ + 1 == args_.size()) {
            parsed_.mistake = std::u16string(option) + u" needs a value";
            return std::nullopt;
        }
        return args_[++i_];
    }

    void takeValue(char16_t option, std::u16string_view spelled,
                   std::optional<std::u16string> attached) {
        const std::size_t holder = attached ? i_ : i_ + 1;
        const std::optional<std::u16string> text = value(spelled, attached);
        if (!text) {
            return;
        }
        switch (option) {
            case u'w':
            case u'T':  // --connect-timeout
                if (const auto seconds = parseSeconds(*text)) {
                    if (option == u'w') {
                        run_.wait = seconds;
                    } else {
                        run_.connectPatience = *seconds;
                    }
                } else {
                    parsed_.mistake = std::u16string(spelled) +
                                      u" takes a number of seconds, such as 10 or 0.5, not \"" +
                                      *text + u"\"";
                }
                break;
            case u'E':
                if (const auto status = parseStatus(*text)) {
                    run_.conflictStatus = *status;
                } else {
                    parsed_.mistake = std::u16string(spelled) +
                                      u" takes an exit status from 0 to 255, not \"" + *text +
                                      u"\"";
                }
                break;
            case u'c':
                run_.script = *text;
                run_.scriptIndex = holder;
                break;
            default:
                break;
        }
    }

    void longOption(std::u16string_view option) {
        const std::size_t equals = option.find(u'=');
        const std::u16string_view name = option.substr(0, equals);
        const std::optional<std::u16string> attached =
            equals == std::u16string_view::npos
                ? std::nullopt
                : std::optional(std::u16string(option.substr(equals + 1)));
        const std::u16string spelled = u"--" + std::u16string(name);
        const auto flag = [&](bool& target) {
            if (attached) {
                parsed_.mistake = spelled + u" takes no value";
            } else {
                target = true;
            }
        };
        if (name == u"help") {
            flag(parsed_.help);
        } else if (name == u"version") {
            flag(parsed_.version);
        } else if (name == u"verbose") {
            flag(run_.verbose);
        } else if (name == u"nonblock") {
            flag(run_.nonblock);
        } else if (name == u"wait" || name == u"timeout") {
            takeValue(u'w', spelled, attached);
        } else if (name == u"conflict-exit-code") {
            takeValue(u'E', spelled, attached);
        } else if (name == u"command") {
            takeValue(u'c', spelled, attached);
        } else if (name == u"connect-timeout") {
            takeValue(u'T', spelled, attached);
        } else {
            parsed_.mistake = u"unknown option " + spelled;
        }
    }

    // A cluster of one-letter options, such as -v, -vw5 or -w 5.
    void shortOptions(std::u16string_view letters) {
        for (std::size_t j = 0; j < letters.size(); ++j) {
            const char16_t letter = letters[j];
            const std::u16string spelled = std::u16string(u"-") + letter;
            switch (letter) {
                case u'h':
                    parsed_.help = true;
                    return;
                case u'V':
                    parsed_.version = true;
                    return;
                case u'v':
                    run_.verbose = true;
                    break;
                case u'n':
                    run_.nonblock = true;
                    break;
                case u'w':
                case u'E':
                case u'c': {
                    const std::u16string_view rest = letters.substr(j + 1);
                    takeValue(letter, spelled,
                              rest.empty() ? std::nullopt : std::optional(std::u16string(rest)));
                    return;
                }
                default:
                    parsed_.mistake = u"unknown option " + spelled;
                    return;
            }
        }
    }

    const std::vector<std::u16string>& args_;
    std::size_t i_ = 0;
    Invocation run_;
    Parsed parsed_;
};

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
    return fromUtf8(error.what()).substr(0, fromUtf8(error.what()).rfind(u": "));
}

// Everything the supervisor does: take the lock, run the command to its end and the end of
// everything it started, release the lock. Gives the exit status.
int holdAndRun(const Invocation& run, const std::vector<std::u16string>& args, int argc,
               char** argv) {
    using Clock = std::chrono::steady_clock;
    NamedMutex mutex(run.pipe, run.name, run.connectPatience);
    const auto asked = Clock::now();
    try {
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
    Parsed parsed = Parser(args).parse();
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
