// latchyard: the lock server. Claims the pipe name, then accepts clients for as long as the
// process runs, each served by a session on a thread of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/request.h"
#include "common/options.h"
#include "common/text.h"
#include "common/version.h"
#include "server/event_log.h"
#include "server/latchyard_options.h"
#include "server/listing.h"
#include "server/registry.h"
#include "server/service.h"
#include "server/session.h"

namespace {

using namespace latch;
using namespace latch::yardOptions;
using namespace std::chrono_literals;

constexpr char16_t kHelp[] =
    u" [OPTION...] [--] PIPE_NAME\n"
    u"Serves named locks to the threads of this user's processes on the pipe "
    u"\\\\.\\pipe\\PIPE_NAME.\n"
    u"\n"
    u"  --listing=screen  after every request, show who has which lock open (the default)\n"
    u"  --listing=none    show nothing: for a service, whose output goes to a journal\n"
    u"  --background      serve from a background process: return once the pipe is\n"
    u"                    served, printing the server's pid (status 0), or once it cannot be\n"
    u"                    (status 1); no listing (with --listing=screen it is refused: run\n"
    u"                    latchyard PIPE_NAME & instead)\n"
    u"  --log             one line per event on standard error: open, granted after N ms\n"
    u"                    with its token, unlock, close, holder gone, waiter gone, gone,\n"
    u"                    refused; with --background standard error is kept for it:\n"
    u"                    redirect it to a file or a journal\n"
    u"  -h, --help        show this text\n"
    u"  -V, --version     show the version\n"
    u"\n"
    u"SIGTERM or SIGINT (Ctrl+C) stops the server: it stops accepting, ends every client's\n"
    u"connection (their locks are gone with it), writes a last screen, which ends with the\n"
    u"line \"latchyard stopped\", and exits 0.\n"
    u"\n"
    u"Exit status: 0 once stopped, 1 when the pipe cannot be served, 255 for wrong arguments.\n";

enum class Listed { Screen, None };

constexpr char16_t kRefusedScreen[] =
    u"--background shows no listing, as it keeps none of the caller's output; to see the "
    u"listing, run latchyard PIPE_NAME & instead";
constexpr char16_t kRefusedSharedLog[] =
    u"--background --log keeps standard error for the log, and it is the pipe standard output "
    u"is, which would then stay open while the server runs; redirect it (2>FILE), or run "
    u"latchyard --log PIPE_NAME & instead";

struct CommandLine {
    enum class Action { Serve, Help, Version, Usage, BadOption, Refused } action = Action::Serve;
    std::u16string pipeName;
    std::optional<Listed> listing;  // as asked; unset: the default
    bool background = false;
    bool log = false;
    std::u16string badOption;  // for BadOption and Refused: what was wrong, for the error line
};

// One option a word, anywhere; exactly one other word, the pipe name, must remain. The first
// wrong option is the one reported.
CommandLine parse(const std::vector<std::u16string>& args) {
    CommandLine line;
    std::vector<std::u16string> names;
    const auto wrong = [&line](std::u16string what) {
        line.action = CommandLine::Action::BadOption;
        line.badOption = std::move(what);
        return line;
    };
    options::Reader<char16_t> reader(args, kOptions, kLetters);
    for (int key = reader.next(); key != options::kDone; key = reader.next()) {
        switch (key) {
            case options::kOperand:
                names.push_back(reader.value());
                break;
            case options::kEndOfOptions:
                break;
            case 'h':
                line.action = CommandLine::Action::Help;
                return line;
            case 'V':
                line.action = CommandLine::Action::Version;
                return line;
            case kBackground:
                line.background = true;
                break;
            case kLog:
                line.log = true;
                break;
            case kListing:
                if (reader.value() == u"screen") {
                    line.listing = Listed::Screen;
                } else if (reader.value() == u"none") {
                    line.listing = Listed::None;
                } else {
                    return wrong(u"--listing takes screen or none, not " + reader.value());
                }
                break;
            case options::kMissingValue:
                return wrong(u"--listing needs screen or none");
            case options::kAmbiguous:
                return wrong(reader.ambiguity());
            default:
                return wrong(u"unknown option " + reader.word());
        }
    }
    // An empty name would serve \\.\pipe\ itself, which names no pipe.
    if (names.size() != 1 || names.front().empty()) {
        line.action = CommandLine::Action::Usage;
        return line;
    }
    line.pipeName = names.front();
    if (line.background && line.listing == Listed::Screen) {
        // The screens would keep the caller's standard output, and so `pid=$(latchyard ...)`
        // from ever returning.
        line.action = CommandLine::Action::Refused;
        line.badOption = kRefusedScreen;
    }
    return line;
}

// The listing sessions refresh: the console's, or one whose screens go nowhere. Never
// destroyed, like the console's: detached sessions may refresh while the process exits.
Listing& listingFor(Listed listed) {
    if (listed == Listed::Screen) {
        return Listing::console();
    }
    static Listing* const silent = new Listing(registry(), [](std::u16string_view) {});
    return *silent;
}

// Serves until the listener is stopped.
void acceptUntilStopped(platform::PipeListener& listener, Listing& listing) {
    // A failing accept (out of descriptors, say) is retried after a pause that grows while the
    // failures last, so the server neither spins nor gives up; meanwhile new clients wait in
    // the listen backlog and are served as descriptors come free.
    auto pause = 0ms;
    for (;;) {
        platform::PipeConnection connection;
        try {
            connection = listener.accept();
            pause = 0ms;
        } catch (const platform::SystemError&) {
            if (listener.stopped()) {
                return;
            }
            pause = std::clamp(pause * 2, 10ms, 200ms);
            std::this_thread::sleep_for(pause);
            continue;
        }
        const auto peer = connection.peer();
        if (!peer || !peer->trusted) {
            continue;  // another user's client: closed before any session starts
        }
        // std::function needs a copyable routine; the connection is shared with it only.
        auto shared = std::make_shared<platform::PipeConnection>(std::move(connection));
        // A thread that cannot start drops the routine and with it the connection.
        platform::startThread(
            [shared, &listing] { runSession(std::move(*shared), registry(), listing); });
    }
}

// Runs `work` on a thread of its own and waits at most `limit` for it: the console or the log
// may be stalled, and a server that is asked to stop must stop all the same.
void finish(std::function<void()> work, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (platform::startThread([work = std::move(work), done] {
            work();
            done->set_value();
        })) {
        finished.wait_for(limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a connection must never become the console the screens go to.
    platform::ensureStandardStreams();
    const auto args = console::arguments(argc, argv);
    const std::u16string program = args.empty() ? std::u16string() : args[0];
    const CommandLine line = parse(args);
    switch (line.action) {
        case CommandLine::Action::Serve:
            break;
        case CommandLine::Action::Help:
            console::writeOut(u"Użycie: " + program + kHelp);
            return 0;
        case CommandLine::Action::Version:
            console::writeOut(std::u16string(u"latchyard ") + kVersion + u"\n");
            return 0;
        case CommandLine::Action::Usage:
            console::writeOut(u"Użycie: " + program + u" [nazwa_potoku]\n");
            return -1;
        case CommandLine::Action::BadOption:
            console::writeErr(u"latchyard: " + line.badOption + u"; try " + program + u" --help\n");
            return -1;
        case CommandLine::Action::Refused:
            console::writeErr(u"latchyard: " + line.badOption + u"\n");
            return -1;
    }
    if (line.background && line.log && service::errorsShareOutputPipe()) {
        console::writeErr(std::u16string(u"latchyard: ") + kRefusedSharedLog + u"\n");
        return -1;
    }
    platform::ignoreBrokenPipeSignal();
    // In the background there is no listing, so the server keeps none of the caller's
    // descriptors but the standard error its log is asked for on; in the foreground it is on
    // unless asked off.
    const Listed listed = line.listing.value_or(line.background ? Listed::None : Listed::Screen);
    std::optional<service::Readiness> background;
    if (line.background) {
        try {
            background = service::moveToBackground(line.log);
        } catch (const platform::SystemError& error) {
            console::writeErr(u"latchyard: " + fromUtf8(error.what()) + u"\n");
            return 1;
        }
    }
    platform::raiseHandleLimit();
    platform::returnLargeBlocksOnFree();
    const std::u16string path = pipePath(line.pipeName);
    // Before any other thread starts, so that each one leaves the stop signals to this one.
    static std::atomic<platform::PipeListener*> serving{nullptr};
    static std::atomic<bool> stopAsked{false};
    service::onStopRequest([] {
        stopAsked = true;
        if (platform::PipeListener* listener = serving.load()) {
            listener->stop();
        }
    });
    std::optional<EventLog> log;
    if (line.log) {
        log.emplace(path);
        setEventLog(&*log);
    }
    std::optional<platform::PipeListener> listener;
    try {
        listener = platform::PipeListener::create(path);
    } catch (const platform::SystemError& error) {
        // The error reads "cannot serve PATH: REASON".
        const std::u16string reason = fromUtf8(error.what());
        if (background) {
            background->failed(reason);
        } else {
            console::writeErr(u"latchyard: " + reason + u"\n");
        }
        return 1;
    }
    serving = &*listener;
    if (stopAsked) {
        listener->stop();  // asked before the listener was there to stop
    }
    // Clients can connect from here on: the listener queues them until they are accepted.
    service::notifyReady(path);
    if (background) {
        background->ready();
    }
    Listing& listing = listingFor(listed);
    acceptUntilStopped(*listener, listing);

    // Stopped: the name goes first, so a client whose connection ends next finds it unserved
    // and knows the server stopped; then every client's connection ends, so their commands
    // (latchrun's) end and no lock is left with a server that is going. Then one last screen,
    // which says so, and the log's last lines.
    listener->release();
    endAllSessions(700ms);
    listing.stopped();
    finish([&listing] { listing.waitUntilShown(); }, 200ms);
    if (log) {
        finish([&log] { log->drain(); }, 100ms);
    }
    // Sessions that did not end in time are ended with the process; nothing of theirs is
    // left to write.
    std::_Exit(0);
}
