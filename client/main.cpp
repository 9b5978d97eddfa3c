// latchhand: the interactive console client. It connects to a latchyard, shows its thread id,
// asks once for a lock name and then sends one request per command word typed, until close.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/lock_client.h"
#include "common/platform.h"
#include "common/request.h"
#include "common/text.h"

namespace {

using namespace latch;

// The exact words; anything else, a capitalised word included, is sent as Open.
Command commandFor(std::u16string_view word) {
    if (word == u"lock") {
        return Lock;
    }
    if (word == u"unlock") {
        return Unlock;
    }
    if (word == u"close") {
        return Close;
    }
    return Open;
}

std::u16string_view wordFor(Command command) {
    switch (command) {
        case Lock:
            return u"lock";
        case Unlock:
            return u"unlock";
        case Close:
            return u"close";
        default:
            return u"open";
    }
}

int connectionLost(const LockClient& client, std::u16string_view during) {
    std::u16string line = u"latchhand: lost the connection to ";
    line += client.path();
    line += u" (";
    line += during;
    line += u")\n";
    console::writeErr(line);
    return 1;
}

// ---- Ctrl+C and Ctrl+Break (SIGINT on Linux) ----
// The interrupt ends latchhand as it would end a program that does not catch it (a shell
// reports 130), but only after the lock's Close has gone out, so the server passes the lock on
// knowing it was given up. A Lock's echo is awaited in slices to notice the interrupt.
constexpr std::chrono::milliseconds kInterruptCheck{50};

[[noreturn]] void endInterrupted(LockClient& client, const std::u16string* name) {
    if (name != nullptr) {
        client.send(Close, *name);  // a lost connection has closed the lock already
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

int run(std::u16string_view pipeName) {
    console::catchInterrupts();
    LockClient client;
    try {
        client = LockClient::connect(pipeName);
    } catch (const platform::SystemError& error) {
        if (console::interrupted()) {
            console::endInterrupted();  // the connect gave up because of it: nothing to close
        }
        console::writeErr(u"latchhand: " + fromUtf8(error.what()) + u"\n");
        return 1;
    }

    console::writeOut(u"ThreadId: " + decimal(platform::currentThreadId()) + u"\n");
    console::writeOut(u"Nazwa muteksa: ");
    const std::optional<std::u16string> name = console::readWord();
    if (!name) {
        // No name, no conversation: nothing is sent.
        if (console::interrupted()) {
            endInterrupted(client, nullptr);
        }
        client.close();
        return 0;
    }

    for (;;) {
        console::writeOut(u">> ");
        const std::optional<std::u16string> word = console::readWord();
        if (console::interrupted()) {
            endInterrupted(client, &*name);
        }
        // The end of input ends the conversation as close would.
        const Command command = word ? commandFor(*word) : Close;
        if (!client.send(command, *name)) {
            return connectionLost(client, u"sending " + std::u16string(wordFor(command)));
        }
        if (command == Lock && waitForGrant(client, *name) != LockClient::Echo::Granted) {
            return connectionLost(client, u"waiting for the lock");
        }
        if (command == Close) {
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
    if (args.size() != 2) {
        std::u16string usage = u"Użycie: ";
        usage += args.empty() ? std::u16string() : args[0];
        usage += u" [nazwa_potoku]\n";
        console::writeOut(usage);
        return -1;
    }
    return run(args[1]);
}
