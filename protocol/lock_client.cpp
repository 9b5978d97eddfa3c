/*
 * Opens a pipe connection to a named server, retrying while nothing serves the name, and hands
 * back a client only after the process at the other end has passed the peer check. From then on
 * each client owns one connection: send fills a record and writes it, and waitForEcho reads the
 * answer into that same record, so record() changes with both. The static probes served and
 * letGoWithin open connections of their own and touch no client.
 */
#include "protocol/lock_client.h"

#include <algorithm>
#include <thread>

#include "common/seconds.h"
#include "common/text.h"

namespace latch {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest single wait handed to the OS, well inside what its timeouts count.
constexpr std::chrono::milliseconds kLongestSlice = 1h;
// The pauses between tries while a name is not served yet: short at first, for a server that
// is starting this very moment, then growing, so a long patience costs little.
constexpr std::chrono::milliseconds kFirstPause = 1ms;
constexpr std::chrono::milliseconds kLongestPause = 50ms;

std::string failureFor(std::u16string_view path) {
    return "cannot connect to " + toUtf8(path) + ": ";
}

}  // namespace

// With a patience of 0 the deadline has passed at the first failure, so exactly one try is made.
LockClient LockClient::connect(std::u16string_view pipeName, std::chrono::milliseconds patience) {
    std::u16string path = pipePath(pipeName);
    const auto deadline = Clock::now() + patience;
    std::chrono::milliseconds pause = kFirstPause;
    platform::PipeConnection connection;
    for (;;) {
        try {
            connection = platform::PipeConnection::connect(path);
            break;
        } catch (const platform::SystemError& error) {
            // Only an unserved name is worth waiting for; any other error ends the attempt at
            // once, however much patience is left.
            if (!nameNotServed(error.code())) {
                throw ConnectError(error.what(), error.code(), ConnectError::Kind::Unreachable);
            }
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                std::string reason = "no server serves this name";
                if (patience > 0ms) {
                    reason += " (waited " + toUtf8(secondsText(patience)) + " s)";
                }
                throw ConnectError(failureFor(path) + reason, error.code(),
                                   ConnectError::Kind::NotServed);
            }
            // Sleeping no longer than what is left puts a last try at about the deadline. The
            // pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
            pause = std::min(pause * 2, kLongestPause);
        }
    }
    // Another user's process could serve the name to collect or stall our requests.
    const std::optional<platform::Peer> peer = connection.peer();
    // Both refusals come before any record is sent, and the exception destroys the local
    // connection on its way out.
    if (!peer) {
        throw ConnectError(failureFor(path) + "the server's user cannot be determined", 0,
                           ConnectError::Kind::AnotherUser);
    }
    if (!peer->trusted) {
        throw ConnectError(failureFor(path) + "the server (process " +
                               toUtf8(decimal(peer->processId)) + ") runs as another user",
                           0, ConnectError::Kind::AnotherUser);
    }
    return LockClient(std::move(path), std::move(connection));
}

// The probe is a real connection, dropped at once. An error other than an unserved name still
// counts as served, because something answers to the name.
bool LockClient::served(std::u16string_view pipeName) {
    try {
        platform::PipeConnection::connect(pipePath(pipeName));
        return true;
    } catch (const platform::SystemError& error) {
        return !nameNotServed(error.code());
    }
}

// The name is probed before the clock is read, so even a patience of 0 gets one full check.
bool LockClient::letGoWithin(std::u16string_view pipeName, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (served(pipeName)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool LockClient::send(std::uint32_t command, std::u16string_view name) {
    lastRecord.threadId = platform::currentThreadId();
    lastRecord.command = command;
    lastRecord.setName(name);
    return pipe.write(lastRecord.bytes());
}

LockClient::Echo LockClient::waitForEcho(std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        std::optional<std::chrono::milliseconds> slice;
        if (timeout) {
            // Rounded up, because 0.4 ms left would otherwise become a wait of 0 and the loop
            // would spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            // A timeout of 90 minutes is waited as one slice of 60 minutes and one of 30; a slice
            // that runs out before the deadline just starts the next.
            slice = std::clamp(left, 0ms, kLongestSlice);
        }
        bool timedOut = false;
        const std::optional<std::size_t> size = pipe.read(lastRecord.bytes(), slice, &timedOut);
        if (size == kRequestSize) {
            return Echo::Granted;
        }
        // Either a message of the wrong size came, or the read ended without a message and without
        // timing out.
        if (size || !timedOut) {
            return Echo::Lost;
        }
        if (Clock::now() >= deadline) {
            return Echo::TimedOut;
        }
    }
}

// Unlike send, this leaves lastRecord alone, so record() still gives the earlier record.
bool LockClient::sendRecord(const Request& record) {
    return pipe.write(record.bytes());
}

std::optional<std::size_t> LockClient::receive(std::span<std::byte> buffer,
                                               std::optional<std::chrono::milliseconds> timeout,
                                               bool* timedOut) {
    return pipe.read(buffer, timeout, timedOut);
}

void LockClient::close() {
    // The flush has to come first: replacing the connection below ends it.
    if (pipe.valid()) {
        pipe.flush();
    }
    pipe = platform::PipeConnection();
}

}  // namespace latch
