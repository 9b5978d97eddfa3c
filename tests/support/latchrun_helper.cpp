// The commands latchrun's tests run under the lock, a program of their own so that the same
// tests run on Linux and under wine, where there is no shell.
//
//   latchrun_helper exit N                 exits with status N
//   latchrun_helper record FILE LABEL MS   appends "start LABEL", pauses MS milliseconds,
//                                          appends "end LABEL"
//   latchrun_helper env FILE ARG...        writes LATCH_PIPE, LATCH_NAME and each ARG to FILE,
//                                          one a line
//   latchrun_helper token FILE             appends LATCH_TOKEN (or "(unset)") to FILE
//   latchrun_helper hold FILE PIPE NAME    locks NAME of the latchyard on PIPE, appends
//                                          "holding" and waits to be ended; on SIGTERM it
//                                          appends "stopped" and dies of that signal
//   latchrun_helper tick FILE PIPE NAME    locks NAME of the latchyard on PIPE, then appends
//                                          "NAME" every 2 ms until it is ended, or until its
//                                          connection ends: then it appends "lost NAME" and
//                                          exits, so a test can end what latchrun left running
//   latchrun_helper tree FILE PIPE NAME N  starts N copies of "tick FILE PIPE NAME-i" (i from
//                                          0) in the background without waiting for them,
//                                          then ticks as NAME itself
//   latchrun_helper leave FILE PIPE NAME N as tree, but appends "leaving" and exits with
//                                          status 0 instead of ticking
// Lines end in "\n". A wait that nobody ends gives up after a minute with status 99, so a
// failed test leaves nothing running. A wrong command line exits with status 98.
#include <array>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "protocol/lock_client.h"
#include "protocol/request.h"
#include "common/text.h"
#include "tests/support/background_command.h"

namespace {

using namespace latch;
using namespace std::chrono_literals;

constexpr int kWrongUse = 98;
constexpr int kNobodyEndedIt = 99;

void append(const std::string& path, const std::string& line) {
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file << line << '\n';
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "(unset)" : value;
}

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void noteStopRequest(int) {
    stopRequested = 1;
}

// Connects to the latchyard on `pipe` and takes `name`; an empty client when that fails.
LockClient take(const std::u16string& pipe, const std::u16string& name) {
    LockClient client;
    try {
        client = LockClient::connect(pipe);
    } catch (const platform::SystemError&) {
        return LockClient();
    }
    if (!client.send(protocol::Open, name) || !client.send(protocol::Lock, name) ||
        client.waitForEcho(20s) != LockClient::Echo::Granted) {
        return LockClient();
    }
    return client;
}

// True once the server has ended `client`'s connection: it sends nothing to a holder.
bool ended(LockClient& client) {
    std::array<std::byte, kRequestSize> buffer;
    bool timedOut = false;
    return !client.receive(buffer, 0ms, &timedOut) && !timedOut;
}

int tick(const std::string& file, const std::u16string& pipe, const std::u16string& name) {
    LockClient witness = take(pipe, name);
    if (!witness.connected()) {
        return 1;
    }
    const std::string line = toUtf8(name);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended(witness)) {
            append(file, "lost " + line);
            return 0;
        }
        append(file, line);
        std::this_thread::sleep_for(2ms);
    }
    return kNobodyEndedIt;
}

int hold(const std::string& file, const std::u16string& pipe, const std::u16string& name) {
    std::signal(SIGTERM, noteStopRequest);
    const LockClient client = take(pipe, name);
    if (!client.connected()) {
        return 1;
    }
    append(file, "holding");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stopRequested) {
            append(file, "stopped");
            std::signal(SIGTERM, SIG_DFL);
            std::raise(SIGTERM);
        }
        std::this_thread::sleep_for(5ms);
    }
    return kNobodyEndedIt;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::u16string> words = console::arguments(argc, argv);
    std::vector<std::string> args;
    for (const auto& word : words) {
        args.push_back(toUtf8(word));
    }
    const std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "exit" && args.size() == 3) {
        return std::stoi(args[2]);
    }
    if (mode == "record" && args.size() == 5) {
        append(args[2], "start " + args[3]);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[4])));
        append(args[2], "end " + args[3]);
        return 0;
    }
    if (mode == "env" && args.size() >= 3) {
        std::ofstream file(args[2], std::ios::binary);
        file << environment("LATCH_PIPE") << '\n' << environment("LATCH_NAME") << '\n';
        for (std::size_t i = 3; i < args.size(); ++i) {
            file << args[i] << '\n';
        }
        return 0;
    }
    if (mode == "token" && args.size() == 3) {
        append(args[2], environment("LATCH_TOKEN"));
        return 0;
    }
    if (mode == "hold" && args.size() == 5) {
        return hold(args[2], words[3], words[4]);
    }
    if (mode == "tick" && args.size() == 5) {
        return tick(args[2], words[3], words[4]);
    }
    if ((mode == "tree" || mode == "leave") && args.size() == 6) {
        for (int i = 0; i < std::stoi(args[5]); ++i) {
            const std::string name = args[4] + "-" + std::to_string(i);
            if (std::system(latch::test::inBackground(
                                {latch::test::ownProgram(), "tick", args[2], args[3], name})
                                .c_str()) != 0) {
                return 1;
            }
        }
        if (mode == "leave") {
            append(args[2], "leaving");
            return 0;
        }
        return tick(args[2], words[3], words[4]);
    }
    return kWrongUse;
}
