/*
 * Plays one fixed exchange per connection: Hello and its reply, one Status or Watch, the document
 * in parts, an end record, then a wait for the client to leave or the server to stop. The document
 * is encoded once at construction, so each session sends the same state. A failed read or write,
 * or a command out of turn, ends the session at once.
 */
#include "tests/support/version2_server.h"

#include <chrono>
#include <optional>

#include "protocol/request.h"

namespace latch::test {

namespace {

// Version 2's features: try-lock, cancel, status and watch.
constexpr std::uint32_t kVersion2Features = protocol::TryLockFeature | protocol::CancelFeature |
                                            protocol::StatusFeature | protocol::WatchFeature;

// How often a session that waits for its client's end looks whether the server stops.
constexpr std::chrono::milliseconds kStopPoll{100};

bool send(platform::PipeConnection& connection, const Request& record) {
    return connection.write(record.bytes());
}

}  // namespace

Version2Server::Version2Server(std::vector<protocol::LockState> locks)
    : document(protocol::encodeState(locks, protocol::StateForm::Plain)),
      lockCount(static_cast<std::uint32_t>(locks.size())),
      server("v2", [this](platform::PipeConnection& connection,
                          const std::atomic<bool>& stopping) { serveOne(connection, stopping); }) {}

void Version2Server::serveOne(platform::PipeConnection& connection,
                              const std::atomic<bool>& stopping) {
    Request request;
    if (connection.read(request.bytes()) != kRequestSize || request.command != protocol::Hello) {
        return;
    }
    if (!send(connection, protocol::helloRecord(request.threadId, protocol::HelloReply,
                                                {2, kVersion2Features}))) {
        return;
    }
    if (connection.read(request.bytes()) != kRequestSize ||
        (request.command != protocol::Status && request.command != protocol::Watch)) {
        return;
    }
    const std::vector<std::string> parts = protocol::stateParts(request.threadId, document);
    for (const std::string& part : parts) {
        // Each part goes out in a write of its own, because the receiver tells parts from the end
        // record message by message.
        if (!connection.write(std::as_bytes(std::span(part.data(), part.size())))) {
            return;
        }
    }
    // Carries the totals a reader checks its parts against: a document of 1000 bytes sent in two
    // parts gives 1000 and 2.
    if (!send(connection,
              protocol::endRecord(request.threadId,
                                  {static_cast<std::uint32_t>(document.size()),
                                   static_cast<std::uint32_t>(parts.size()), lockCount, 1}))) {
        return;
    }
    // A Status client reads and leaves; a Watch keeps this one state until its client ends.
    connection.flush();
    while (!stopping) {
        bool timedOut = false;
        // A timeout is no end of session: it only brings the loop back to look at stopping, about
        // every 100 ms. A read that fails without timing out ends the session, and a record that
        // does arrive is ignored.
        if (!connection.read(request.bytes(), kStopPoll, &timedOut) && !timedOut) {
            return;
        }
    }
}

}  // namespace latch::test
