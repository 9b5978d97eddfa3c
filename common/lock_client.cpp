#include "common/lock_client.h"

#include "common/text.h"

namespace latch {

namespace {

platform::SystemError cannotConnect(std::u16string_view path, const std::string& reason, int code) {
    return platform::SystemError("cannot connect to " + toUtf8(path) + ": " + reason, code);
}

}  // namespace

LockClient LockClient::connect(std::u16string_view pipeName) {
    std::u16string path = pipePath(pipeName);
    platform::PipeConnection connection;
    try {
        connection = platform::PipeConnection::connect(path);
    } catch (const platform::SystemError& error) {
        throw cannotConnect(path, platform::errorText(error.code()), error.code());
    }
    // Another user's process could serve the name to collect or stall our requests.
    const std::optional<platform::Peer> peer = connection.peer();
    if (!peer) {
        throw cannotConnect(path, "the server's user cannot be determined", 0);
    }
    if (!peer->trusted) {
        throw cannotConnect(
            path,
            "the server (process " + toUtf8(decimal(peer->processId)) + ") runs as another user",
            0);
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

void LockClient::close() {
    if (connection_.valid()) {
        connection_.flush();
    }
    connection_ = platform::PipeConnection();
}

}  // namespace latch
