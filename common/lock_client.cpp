#include "common/lock_client.h"

#include "common/text.h"

namespace latch {

namespace {

// A refusal of our own: there is no OS error code to go with it.
platform::SystemError refused(std::u16string_view path, const std::string& reason) {
    return platform::SystemError("cannot connect to " + toUtf8(path) + ": " + reason, 0);
}

}  // namespace

LockClient LockClient::connect(std::u16string_view pipeName) {
    std::u16string path = pipePath(pipeName);
    // Its SystemError already reads "cannot connect to PATH: REASON".
    platform::PipeConnection connection = platform::PipeConnection::connect(path);
    // Another user's process could serve the name to collect or stall our requests.
    const std::optional<platform::Peer> peer = connection.peer();
    if (!peer) {
        throw refused(path, "the server's user cannot be determined");
    }
    if (!peer->trusted) {
        throw refused(path, "the server (process " + toUtf8(decimal(peer->processId)) +
                                ") runs as another user");
    }
    return LockClient(std::move(path), std::move(connection));
}

bool LockClient::send(std::uint32_t command, std::u16string_view name) {
    record_.threadId = platform::currentThreadId();
    record_.command = command;
    record_.setName(name);
    return connection_.write(record_.bytes());
}

LockClient::Echo LockClient::waitForEcho(std::optional<std::chrono::milliseconds> timeout) {
    bool timedOut = false;
    const std::optional<std::size_t> size = connection_.read(record_.bytes(), timeout, &timedOut);
    if (size == kRequestSize) {
        return Echo::Granted;
    }
    return !size && timedOut ? Echo::TimedOut : Echo::Lost;
}

bool LockClient::sendRecord(const Request& record) {
    return connection_.write(record.bytes());
}

std::optional<std::size_t> LockClient::receive(std::span<std::byte> buffer,
                                               std::optional<std::chrono::milliseconds> timeout,
                                               bool* timedOut) {
    return connection_.read(buffer, timeout, timedOut);
}

void LockClient::close() {
    if (connection_.valid()) {
        connection_.flush();
    }
    connection_ = platform::PipeConnection();
}

}  // namespace latch
