#include "tests/support/version2_server.h"

#include <chrono>
#include <optional>

#include "launch/child_process.h"
#include "protocol/request.h"
#include "common/text.h"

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
    : name(uniquePipeName("v2")),
      document(protocol::encodeState(locks, protocol::StateForm::Plain)),
      lockCount(static_cast<std::uint32_t>(locks.size())),
      listener(platform::PipeListener::create(pipePath(fromUtf8(name)))),
      thread([this] { serve(); }) {}

Version2Server::~Version2Server() {
    stopping = true;
    try {
        platform::PipeConnection::connect(pipePath(fromUtf8(name)));  // ends the accept
    } catch (const platform::SystemError&) {
    }
    thread.join();
}

void Version2Server::serve() {
    while (!stopping) {
        platform::PipeConnection connection;
        try {
            connection = listener.accept();
        } catch (const platform::SystemError&) {
            continue;
        }
        serveOne(connection);
    }
}

void Version2Server::serveOne(platform::PipeConnection& connection) {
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
        if (!connection.write(std::as_bytes(std::span(part.data(), part.size())))) {
            return;
        }
    }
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
        if (!connection.read(request.bytes(), kStopPoll, &timedOut) && !timedOut) {
            return;
        }
    }
}

}  // namespace latch::test
