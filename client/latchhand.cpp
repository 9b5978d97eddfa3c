// latchhand: the interactive console client. It connects to a latchyard, shows its thread id,
// asks once for a lock name and then sends one request per command word typed, until close.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "protocol/lock_client.h"
#include "platform/system.h"
#include "protocol/request.h"
#include "client/latchhand_options.h"
#include "common/options.h"
#include "common/seconds.h"
#include "common/text.h"
#include "common/version.h"

namespace {

using namespace latch;
using namespace latch::handOptions;
using namespace std::chrono_literals;

constexpr char16_t kHelp[] =
    u"Usage: latchhand [--connect-timeout SECONDS] [--] PIPE\n"
    u"\n"
    u"Connects to the latchyard serving the pipe name PIPE, shows this client's thread id,\n"
    u"asks for a lock name, then sends one request per word typed:\n"
    u"\n"
    u"  open    join the lock's users: type it first, since the server ends the\n"
    u"          conversation of a client that sends lock or unlock before it\n"
    u"  lock    wait until the lock is granted\n"
    u"  unlock  release one hold\n"
    u"  close   leave the lock and end the client\n"
    u"\n"
    u"Any other word is sent as open.\n"
    u"\n"
    u"  --connect-timeout SECONDS  wait up to SECONDS for PIPE to be served (without it,\n"
    u"                             one try: a name nobody serves is told at once)\n"
    u"  --                         end of options, for a PIPE that begins with -\n"
    u"  -h, --help                 show this text\n"
    u"  -V, --version              show the version\n"
    u"\n"
    u"Exit status: 0 after close or the end of input, 1 when the server cannot be reached,\n"
    u"the connection is lost or standard output cannot be written, 255 for wrong arguments.\n";

// What the command line asks for.
struct Invocation {
    std::optional<std::u16string> pipe;  // none: wrong arguments
    // A person types the name: one try, so a mistyped one is told at once. Busy instances of
    // a served name are still waited for, by the connect itself.
    std::chrono::milliseconds connectPatience{0};
    bool help = false;
    bool version = false;
    // An option the command line names ambiguously, told before the usage.
    std::u16string mistake;
};

// Anything wrong leaves the pipe unset: the usage.
Invocation parse(const std::vector<std::u16string>& args) {
    Invocation run;
    std::vector<std::u16string> positionals;
    options::Reader<char16_t> reader(args, kOptions, kLetters);
    for (int key = reader.next(); key != options::kDone; key = reader.next()) {
        switch (key) {
            case options::kOperand:
                positionals.push_back(reader.value());
                break;
            case options::kEndOfOptions:
                break;
            case 'h':
                run.help = true;
                return run;
            case 'V':
                run.version = true;
                return run;
            case kConnectTimeout: {
                const auto seconds = parseSeconds(reader.value());
                if (!seconds) {
                    return run;
                }
                run.connectPatience = *seconds;
                break;
            }
            case options::kAmbiguous:
                run.mistake = reader.ambiguity();
                return run;
            default:
                return run;
        }
    }
    // An empty name would be the pipe folder itself (\\.\pipe\ on Windows): no name at all.
    if (positionals.size() == 1 && !positionals.front().empty()) {
        run.pipe = positionals.front();
    }
    return run;
}

// Tells a person, without stopping, when the name sent differs from the one typed.
void noteNameChanges(std::u16string_view name) {
    if (name.size() > kMaxNameUnits) {
        console::writeErr(u"latchhand: the name is longer than " + decimal(kMaxNameUnits) +
                          u" UTF-16 code units; only the first " + decimal(kMaxNameUnits) +
                          u" are sent\n");
    }
    if (name.find(u'\uFFFD') != std::u16string_view::npos) {
        console::writeErr(
            u"latchhand: the name holds U+FFFD, which stands for input that is not valid "
            u"UTF-8\n");
    }
}

// The exact words; anything else, a capitalised word included, is sent as Open.
protocol::Command commandFor(std::u16string_view word) {
    if (word == u"lock") {
        return protocol::Lock;
    }
    if (word == u"unlock") {
        return protocol::Unlock;
    }
    if (word == u"close") {
        return protocol::Close;
    }
    return protocol::Open;
}

std::u16string_view wordFor(protocol::Command command) {
    switch (command) {
        case protocol::Lock:
            return u"lock";
        case protocol::Unlock:
            return u"unlock";
        case protocol::Close:
            return u"close";
        default:
            return u"open";
    }
}

// What the conversation has done so far, for the words said when it is lost.
struct Progress {
    bool opened = false;        // an Open has gone out
    bool earlyRequest = false;  // a Lock or Unlock went out before any Open
    std::size_t holds = 0;      // granted Locks not unlocked since
};

// A server that stops lets its name go before it ends the connections, and one that dies a
// moment after: a name still served after this was not given up.
constexpr std::chrono::milliseconds kStopGrace{1000};

// Before an Open the server ends the conversation at a Lock or Unlock: a person is told that
// rule rather than only that the server refused. A held lock went with the connection.
int connectionLost(const LockClient& client, std::u16string_view pipeName,
                   std::u16string_view during, const Progress& progress) {
    std::u16string line = u"latchhand: lost the connection to ";
    line += client.path();
    line += u" (";
    line += during;
    if (LockClient::letGoWithin(pipeName, kStopGrace)) {
        line += u"): the server has stopped";
    } else if (progress.earlyRequest) {
        line +=
            u"): the server ends the conversation of a client that has not opened the lock: "
            u"type open first";
    } else {
        line += u"): the server ended it and still serves the name, so it refused this client";
    }
    if (progress.holds > 0) {
        line += u"; the lock this client held is gone";
    }
    line += u"\n";
    console::writeErr(line);
    return 1;
}

// A prompt nobody can read leaves a person typing blind: the conversation ends there, its lock
// closed as at the interrupt.
int outputFailed(LockClient& client, const std::u16string* name) {
    if (name != nullptr) {
        client.send(protocol::Close, *name);
    }
    client.close();
    console::writeErr(u"latchhand: cannot write to standard output\n");
    return 1;
}

// ---- Ctrl+C and Ctrl+Break (SIGINT on Linux) ----
// The interrupt ends latchhand as it would end a program that does not catch it (a shell
// reports 130), but only after the lock's Close has gone out, so the server passes the lock on
// knowing it was given up. A Lock's echo is awaited in slices to notice the interrupt.
constexpr std::chrono::milliseconds kInterruptCheck{50};

[[noreturn]] void endInterrupted(LockClient& client, const std::u16string* name) {
    if (name != nullptr) {
        client.send(protocol::Close, *name);  // a lost connection has closed the lock already
    }
    client.close();
    console::endInterrupted();
}

LockClient::Echo waitForGrant(LockClient& client, const std::u16string& name) {
    for (;;) {
        const LockClient::Echo echo = client.waitForEcho(kInterruptCheck);
        if (echo != LockClient::Echo::TimedOut) {
            return echo;
        }
        if (console::interrupted()) {
            endInterrupted(client, &name);
        }
    }
}
// ----

int run(std::u16string_view pipeName, std::chrono::milliseconds connectPatience) {
    console::catchInterrupts();
    LockClient client;
    try {
        client = LockClient::connect(pipeName, connectPatience);
    } catch (const ConnectError& error) {
        if (console::interrupted()) {
            console::endInterrupted();  // the connect gave up because of it: nothing to close
        }
        console::writeErr(u"latchhand: " + fromUtf8(error.what()) + u"\n");
        return 1;
    }

    if (!console::writeOut(u"ThreadId: " + decimal(platform::currentThreadId()) + u"\n") ||
        !console::writeOut(u"Nazwa muteksa: ")) {
        return outputFailed(client, nullptr);
    }
    Progress progress;
    // The connection is watched at every prompt, so that its end is told at once, not at the
    // next word typed.
    bool lost = false;
    const std::optional<std::u16string> name = console::readWord(client.connection(), lost);
    if (lost) {
        return connectionLost(client, pipeName, u"waiting for a name", progress);
    }
    if (!name) {
        // No name, no conversation: nothing is sent.
        if (console::interrupted()) {
            endInterrupted(client, nullptr);
        }
        client.close();
        return 0;
    }
    noteNameChanges(*name);

    for (;;) {
        if (!console::writeOut(u">> ")) {
            return outputFailed(client, &*name);
        }
        const std::optional<std::u16string> word = console::readWord(client.connection(), lost);
        if (console::interrupted()) {
            endInterrupted(client, &*name);
        }
        if (lost) {
            return connectionLost(client, pipeName, u"waiting for a command", progress);
        }
        // The end of input ends the conversation as close would.
        const protocol::Command command = word ? commandFor(*word) : protocol::Close;
        if (!client.send(command, *name)) {
            return connectionLost(client, pipeName, u"sending " + std::u16string(wordFor(command)),
                                  progress);
        }
        progress.earlyRequest =
            progress.earlyRequest ||
            (!progress.opened && (command == protocol::Lock || command == protocol::Unlock));
        progress.opened = progress.opened || command == protocol::Open;
        if (command == protocol::Lock) {
            if (waitForGrant(client, *name) != LockClient::Echo::Granted) {
                return connectionLost(client, pipeName, u"waiting for the lock", progress);
            }
            ++progress.holds;
        } else if (command == protocol::Unlock && progress.holds > 0) {
            --progress.holds;
        }
        if (command == protocol::Close) {
            break;
        }
    }
    client.close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::ensureStandardStreams();
    platform::ignoreBrokenPipeSignal();
    const std::vector<std::u16string> args = console::arguments(argc, argv);
    const Invocation invocation = parse(args);
    if (invocation.help || invocation.version) {
        const bool written =
            console::writeOut(invocation.help ? std::u16string(kHelp)
                                              : u"latchhand " + std::u16string(kVersion) + u"\n");
        if (!written) {
            console::writeErr(u"latchhand: cannot write to standard output\n");
        }
        return written ? 0 : 1;
    }
    if (!invocation.pipe) {
        if (!invocation.mistake.empty()) {
            console::writeErr(u"latchhand: " + invocation.mistake + u"\n");
        }
        std::u16string usage = u"Użycie: ";
        usage += args.empty() ? std::u16string() : args[0];
        usage += u" [nazwa_potoku]\n";
        console::writeOut(usage);
        return -1;
    }
    return run(*invocation.pipe, invocation.connectPatience);
}
