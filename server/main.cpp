// latchyard: the lock server. Claims the pipe name, then accepts clients for as long as the
// process runs, each served by a session on a thread of its own.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "common/console.h"
#include "common/platform.h"
#include "common/request.h"
#include "common/text.h"
#include "server/listing.h"
#include "server/registry.h"
#include "server/session.h"

namespace {

using namespace latch;
using namespace std::chrono_literals;

[[noreturn]] void acceptForever(platform::PipeListener& listener) {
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
            [shared] { runSession(std::move(*shared), registry(), Listing::console()); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a connection must never become the console the screens go to.
    platform::ensureStandardStreams();
    const auto args = console::arguments(argc, argv);
    if (args.size() != 2) {
        const std::u16string program = args.empty() ? std::u16string() : args[0];
        console::writeOut(u"Użycie: " + program + u" [nazwa_potoku]\n");
        return -1;
    }
    platform::ignoreBrokenPipeSignal();
    platform::raiseHandleLimit();
    const std::u16string path = pipePath(args[1]);
    std::optional<platform::PipeListener> listener;
    try {
        listener = platform::PipeListener::create(path);
    } catch (const platform::SystemError& error) {
        // The error reads "cannot serve PATH: REASON".
        console::writeErr(u"latchyard: " + fromUtf8(error.what()) + u"\n");
        return 1;
    }
    acceptForever(*listener);
}
