// latchrun: runs a command while holding a named lock of a latchyard, exclusively or (-s) as one
// of its shared holders. It locks the name (waiting as long as needed, at most -w SECONDS, or not
// at all with -n or -w 0), runs the command, then unlocks, and exits with the command's status.
// Options and statuses follow flock(1) where they apply; those of flock's that cannot apply to
// a lock in a server are refused.
//
// The lock is held by a supervisor (process::runSupervised): the process whose thread sends Open
// is the one that outlives the command and everything the command starts, so the server cannot
// pass the lock on while any of them still runs (with -o, while the command itself runs). One
// thread of the supervisor does everything. With -F (Linux) there is no supervisor: the main
// thread takes the lock and the process becomes the command, which holds it from then on.
//
// The command gets the grant's fencing token in LATCH_TOKEN: a share's comes with its grant,
// an exclusive hold's is asked for once with Token after it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/latchrun_options.h"
#include "client/supervisor.h"
#include "common/guard.h"
#include "common/options.h"
#include "common/seconds.h"
#include "common/text.h"
#include "common/version.h"
#include "platform/console.h"
#include "platform/system.h"
#include "protocol/lock_client.h"
#include "protocol/protocol.h"
#include "protocol/protocol_client.h"
#include "protocol/request.h"

namespace {

using namespace latch;
using namespace latch::runOptions;
using namespace std::chrono_literals;
using protocol::LockMode;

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
    u"anywhere before COMMAND; a long one may be shortened to any prefix that names no other\n"
    u"(--verb, --time).\n"
    u"\n"
    u"  -x, -e, --exclusive\n"
    u"                   hold the lock alone (the default)\n"
    u"  -s, --shared     hold the lock shared: beside other shared holders, never beside\n"
    u"                   an exclusive one; the last of -s and -x counts\n"
    u"  -w, --wait, --timeout SECONDS\n"
    u"                   give up if the lock is not granted within SECONDS (decimal,\n"
    u"                   fractions allowed, at most 100 years); 0 tries once, as -n does;\n"
    u"                   any other wait lasts at least 0.1, the time an answer may take;\n"
    u"                   without it, wait as long as it takes\n"
    u"  -n, --nonblock, --nb\n"
    u"                   give up at once when the lock cannot be granted (through the\n"
    u"                   server's try-lock; -n beside -w wins)\n"
    u"  -E, --conflict-exit-code N\n"
    u"                   the exit status when the lock is not granted at once (-n, -w 0)\n"
    u"                   or within SECONDS (0 to 255; default 1); nothing is said then\n"
    u"                   unless -v\n"
    u"  -o, --close      release the lock as soon as COMMAND itself ends, and leave what\n"
    u"                   it started running without the lock\n"
    u"  -F, --no-fork    become COMMAND, which then holds the lock until it ends; nothing\n"
    u"                   watches it (Linux only; not with -o)\n"
    u"  -c, --command STRING\n"
    u"                   run STRING with /bin/sh -c (cmd.exe /c on Windows) instead of\n"
    u"                   COMMAND\n"
    u"      --connect-timeout SECONDS\n"
    u"                   wait up to SECONDS for PIPE to be served (default 5; 0: try once)\n"
    u"  -v, --verbose    say how long the lock took, or why it was not granted\n"
    u"  --               end of options: what follows is taken as it stands\n"
    u"  -h, --help       show this text\n"
    u"  -V, --version    show the version\n"
    u"\n"
    u"flock(1)'s -u, --fcntl, --start, --length and its file descriptor form cannot apply to\n"
    u"a lock that lives in a server, and are refused.\n"
    u"\n"
    u"COMMAND finds PIPE and NAME in the environment variables LATCH_PIPE and LATCH_NAME,\n"
    u"and the grant's fencing token (a decimal number, higher than every earlier grant's of\n"
    u"NAME) in LATCH_TOKEN; from a server without tokens, LATCH_TOKEN is removed.\n"
    u"The lock is released only once COMMAND and every process it started have ended (with\n"
    u"-o, once COMMAND has); if latchrun is killed or loses the server, all of them are ended\n"
    u"first. While latchrun runs COMMAND, SIGINT, SIGTERM and SIGHUP sent to latchrun go to\n"
    u"COMMAND (Ctrl+C reaches COMMAND directly), and latchrun waits for it to end; what SIGTERM\n"
    u"or SIGHUP (Ctrl+Break on Windows) has not ended within 10 s is ended outright.\n"
    u"\n"
    u"Exit status: COMMAND's own (on Linux 128 + N when signal N ended it), or\n"
    u"  1    the lock was not granted: at once with -n or -w 0, or within SECONDS (or the\n"
    u"       status -E gives)\n"
    u"  2    wrong arguments, or an option that cannot apply (see above; -F on Windows)\n"
    u"  3    the server cannot be reached, is too old for -n, -w 0 or -s, or the connection\n"
    u"       to it was lost\n"
    u"  126  COMMAND cannot be run (not executable)\n"
    u"  127  COMMAND is not found\n";

// The lock is asked for and answered in one round trip, which a wait must leave time for.
constexpr std::chrono::milliseconds kShortestWait = 100ms;
// How long a wait goes on before a person at a terminal is told about it.
constexpr std::chrono::milliseconds kQuietWait = 1s;
constexpr std::chrono::milliseconds kDefaultConnectPatience = 5s;

struct Invocation {
    std::u16string pipe;
    std::u16string name;
    std::size_t nameIndex = 0;  // in the program's arguments
    LockMode mode = LockMode::Exclusive;
    std::optional<std::chrono::milliseconds> wait;
    bool nonblock = false;
    int conflictStatus = kConflict;
    std::chrono::milliseconds connectPatience = kDefaultConnectPatience;
    bool verbose = false;
    bool closeEarly = false;  // -o
    bool noFork = false;      // -F
    std::size_t commandIndex = 0;          // in the program's arguments
    std::optional<std::u16string> script;  // -c STRING
    std::size_t scriptIndex = 0;           // the argument that holds STRING

    // -n, -w 0 and any -w that rounds to 0 ms ask once, through the server's try-lock.
    bool triesOnce() const { return nonblock || (wait && wait->count() == 0); }
};

// What the command line asks for: a run, the help text, the version, a mistake to report with
// the usage, or a flock(1) option that cannot apply here, to refuse in one line.
struct Parsed {
    std::optional<Invocation> run;
    bool help = false;
    bool version = false;
    std::u16string mistake;
    std::u16string refusal;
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

// Options stand anywhere before COMMAND, whose first word ends the reading: the rest is the
// command's, options and all. The first wrong word is the mistake reported.
Parsed parse(const std::vector<std::u16string>& args) {
    Parsed parsed;
    Invocation run;
    std::size_t positionals = 0;
    std::u16string& mistake = parsed.mistake;
    std::u16string& refusal = parsed.refusal;
    options::Reader<char16_t> reader(args, kOptions, kLetters);
    for (int key = 0; mistake.empty() && refusal.empty() && run.commandIndex == 0 &&
                      (key = reader.next()) != options::kDone;) {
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
            case 'x':
                run.mode = LockMode::Exclusive;
                break;
            case 's':
                run.mode = LockMode::Shared;
                break;
            case 'n':
                run.nonblock = true;
                break;
            case 'o':
                run.closeEarly = true;
                break;
            case 'F':
                run.noFork = true;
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
            case 'u':
                refusal = reader.spelled() +
                          u" cannot apply: the lock lives in the server, and latchrun releases it"
                          u" when the command ends (with -o, when the command itself ends)";
                break;
            case kFcntl:
            case kStart:
            case kLength:
                refusal = reader.spelled() +
                          u" cannot apply: the lock lives in the server, not in a file, and has"
                          u" no byte range";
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
            case options::kAmbiguous:
                mistake = reader.ambiguity();
                break;
            default:
                mistake = u"unknown option " + reader.spelled();
                break;
        }
    }
    if (!mistake.empty() || !refusal.empty()) {
        return parsed;
    }
    const bool noCommand = run.commandIndex == 0 && !run.script;
    if (run.script && run.commandIndex != 0) {
        mistake = u"-c takes the whole command as one STRING: nothing may follow NAME";
    } else if (run.noFork && run.closeEarly) {
        mistake = u"-F and -o exclude each other: with -F, the command holds the lock itself";
    } else if (noCommand && positionals >= 1 && positionals <= 2 &&
               digitsOnly(positionals == 1 ? run.pipe : run.name) &&
               !(positionals == 1 ? run.pipe : run.name).empty()) {
        // flock's third form, `flock [options] NUMBER`, locks a file descriptor the shell opened.
        refusal = u"a file descriptor cannot be locked: the lock lives in the server, so give"
                  u" PIPE NAME and the COMMAND to run while it is held";
    } else if (positionals < 2 || noCommand) {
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
    } else if (run.noFork && !process::canBecomeCommand()) {
        refusal = u"-F cannot apply on Windows: a program there cannot become its command, and"
                  u" a command started in its place would be another client";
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

// A failure that ends latchrun with status 3, its message one sentence that follows
// "latchrun: ".
class NoServer : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The lock as latchrun asks for it: a connection of its own, shaken hands with, and NAME
// opened on it, all on the calling thread, which the server then knows as the client.
class Session {
  public:
    explicit Session(const Invocation& run) : run(run) {
        connect();
        try {
            // Tokens asked for: a share's grant brings its token then.
            features = handshakeOrVersion1(
                client, [this] { connect(); }, protocol::kAllFeatures);
        } catch (const ProtocolError& error) {
            throw NoServer(error.what());
        }
        if (run.triesOnce() && (features & protocol::TryLockFeature) == 0) {
            throw NoServer("the server on " + path() +
                           " is too old for this call: it does not speak protocol version 2 (" +
                           (run.nonblock ? "-n" : "-w 0") + " needs try-lock)");
        }
        if (run.mode == LockMode::Shared && (features & protocol::SharedFeature) == 0) {
            throw NoServer("the server on " + path() +
                           " is too old for this call: it does not offer shared locks, which"
                           " came with protocol version 3 (-s needs them)");
        }
        if (!client.send(protocol::Open, run.name)) {
            lose("while opening");
        }
    }

    // Asks for the lock as the command line says; true once it is held. The grant's token is
    // then token(): a share's from its grant, an exclusive hold's asked for once.
    bool lock() {
        protocol::GrantFields grant;
        try {
            if (run.triesOnce() ? tryLock(client, run.name, run.mode, &grant) != TryResult::Granted
                                : !waitForLock(grant)) {
                return false;
            }
        } catch (const ProtocolError& error) {
            throw NoServer(error.what());
        }
        grantToken = grant.token;
        if (grantToken != 0 || (features & protocol::TokenFeature) == 0) {
            return true;
        }
        try {
            grantToken = askToken(client, run.name, features).token;
        } catch (const ProtocolError& error) {
            if (error.kind() == ProtocolError::Kind::Lost) {
                lose("while asking for the token of");
            }
            throw NoServer(error.what());
        }
        if (grantToken == 0) {
            throw NoServer("the server on " + path() + " answered a token request for " +
                           toUtf8(run.name) + " as if nothing were held");
        }
        return true;
    }

    // The grant's fencing token; 0 when the server gives none.
    std::uint64_t token() const { return grantToken; }

    // Releases the lock and ends the connection; false when the connection had been lost.
    bool release() {
        const bool sent = client.send(protocol::Unlock, run.name);
        if (sent) {
            client.send(protocol::Close, run.name);
        }
        client.close();
        return sent;
    }

    platform::PipeConnection& connection() { return client.connection(); }

  private:
    std::string path() const { return toUtf8(pipePath(run.pipe)); }

    // Connects, telling a person at a terminal when the pipe is not served within a second.
    void connect() {
        if (!process::stderrIsTerminal() || run.connectPatience <= kQuietWait) {
            connectNow();
            return;
        }
        // The connection is made by this thread, which owns it; a timer tells of a long wait.
        struct Connected {
            Guard guard;
            std::condition_variable changed;
            bool done GUARDED_BY(guard) = false;
        } connected;
        std::thread timer([&] {
            const auto deadline = std::chrono::steady_clock::now() + kQuietWait;
            GuardLock lock(connected.guard);
            while (!connected.done) {
                if (lock.waitUntil(connected.changed, deadline) == std::cv_status::timeout) {
                    if (!connected.done) {
                        say(u"waiting for a latchyard to serve " + run.pipe + u" (at most " +
                            secondsText(run.connectPatience) + u" s)");
                    }
                    return;
                }
            }
        });
        const auto finish = [&] {
            {
                const GuardLock lock(connected.guard);
                connected.done = true;
            }
            connected.changed.notify_one();
            timer.join();
        };
        try {
            connectNow();
        } catch (...) {
            finish();
            throw;
        }
        finish();
    }

    void connectNow() {
        try {
            client = LockClient::connect(run.pipe, run.connectPatience);
        } catch (const ConnectError& error) {
            throw NoServer(error.what());
        }
    }

    // Lock or SharedLock, for at most -w's time (never less than an answer takes); a wait that
    // runs out is withdrawn with Cancel, or where the server lacks it, by the connection's end:
    // latchrun ends, and should the grant come after all, the server passes the lock straight
    // on.
    bool waitForLock(protocol::GrantFields& grant) {
        LockWait wait{
            .mode = run.mode,
            .timeout = run.wait ? std::optional(std::max(*run.wait, kShortestWait)) : std::nullopt,
            .cancel = (features & protocol::CancelFeature) != 0,
            .lost = [this](const char* during) { lose(during); },
            .wrongAnswer =
                [this] {
                    throw NoServer("the server on " + path() +
                                   " answered a lock with something else");
                },
        };
        if (process::stderrIsTerminal()) {
            // A person at the terminal is told when the wait takes a while.
            wait.noticeAfter = kQuietWait;
            wait.notice = [this] {
                say(u"waiting for " +
                    std::u16string(run.mode == LockMode::Shared ? u"a share of " : u"") +
                    run.name);
            };
        }
        return lockWithin(client, run.name, wait, &grant);
    }

    // The connection was found ended `during` something done to the lock: why, as well as
    // the server can tell.
    [[noreturn]] void lose(const char* during) {
        const std::string why = LockClient::served(run.pipe)
                                    ? ": the server ended it and still serves the name, so it"
                                      " refused this client"
                                    : ": the server has stopped";
        throw NoServer("lost the connection to " + path() + " " + during + " " +
                       toUtf8(run.name) + why);
    }

    const Invocation& run;
    LockClient client;
    std::uint32_t features = 0;
    std::uint64_t grantToken = 0;
};

// Why the lock was not granted, for -v.
std::u16string notGranted(const Invocation& run) {
    const bool shared = run.mode == LockMode::Shared;
    if (run.triesOnce()) {
        return shared ? u"a share of " + run.name +
                            u" is not to be had at once: another client holds it exclusively,"
                            u" or waits to"
                      : run.name + u" is held by another client";
    }
    return u"gave up waiting for " + std::u16string(shared ? u"a share of " : u"") + run.name +
           u" after " + secondsText(*run.wait) + u" s";
}

// Everything the supervisor does (with -F, the program itself): take the lock, run the command
// to its end and the end of everything it started (with -o, to its own end), release the lock.
// Gives the exit status.
int holdAndRun(const Invocation& run, const std::vector<std::u16string>& args, int argc,
               char** argv) {
    using Clock = std::chrono::steady_clock;
    const auto asked = Clock::now();
    std::optional<Session> session;
    try {
        session.emplace(run);
        if (!session->lock()) {
            if (run.verbose) {
                say(notGranted(run));
            }
            return run.conflictStatus;
        }
    } catch (const NoServer& error) {
        say(fromUtf8(error.what()));
        return kNoServer;
    }
    const std::u16string program = run.script ? u"the command" : args[run.commandIndex];
    if (run.verbose) {
        say(u"got " + std::u16string(run.mode == LockMode::Shared ? u"a share of " : u"") +
            run.name + u" after " + elapsedText(Clock::now() - asked) + u" s, " +
            (session->token() != 0 ? u"token " + decimal(session->token())
                                   : std::u16string(u"no token (the server gives none)")) +
            u"; running " + program);
    }

    int status = kNotFound;
    try {
        process::setEnvironment(u"LATCH_PIPE", run.pipe);
        process::setEnvironment(u"LATCH_NAME", run.name);
        // An outer latchrun's token is another lock's: never left for this command to find.
        if (session->token() != 0) {
            process::setEnvironment(u"LATCH_TOKEN", decimal(session->token()));
        } else {
            process::unsetEnvironment(u"LATCH_TOKEN");
        }
        if (run.noFork) {
            if (run.script) {
                process::becomeShell(session->connection(), *run.script);
            }
            process::becomeCommand(session->connection(), argc, argv, run.commandIndex);
        }
        process::Child child = run.script ? process::Child::startShell(*run.script)
                                          : process::Child::start(argc, argv, run.commandIndex);
        const auto until =
            run.closeEarly ? process::Child::Until::CommandEnded : process::Child::Until::AllEnded;
        switch (child.watch(session->connection(), until)) {
            case process::Child::Watch::Ended:
                status = *child.status();
                if (run.closeEarly) {
                    child.leaveRunning();
                }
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

    if (!session->release()) {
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
    if (!parsed.refusal.empty()) {
        say(parsed.refusal);
        return kUsage;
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
    const auto guarded = [&] {
        try {
            return holdAndRun(run, args, argc, argv);
        } catch (const std::exception& error) {
            say(fromUtf8(error.what()));
            return kNoServer;
        }
    };
    if (run.noFork) {
        // The main thread takes the lock and becomes the command.
        return guarded();
    }
    try {
        const process::Supervised ended = process::runSupervised(guarded);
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
