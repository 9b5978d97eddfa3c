/*
 * Serves one connection after another on a background thread, passing each to a session handler.
 * Shutdown needs both a flag, which handlers poll, and a connection of its own, which wakes a
 * blocked accept. The older lock server supplies a handler that goes through two phases: an
 * optional Hello exchange up to Open, then echoes for the lock requests its version knows.
 */
#include "tests/support/stand_in_server.h"

#include <chrono>
#include <utility>

#include "common/text.h"
#include "launch/child_process.h"
#include "protocol/protocol.h"
#include "protocol/request.h"

namespace latch::test {

StandInServer::StandInServer(std::string_view stem, Session handler)
    : name(uniquePipeName(stem)),
      session(std::move(handler)),
      listener(platform::PipeListener::create(pipePath(fromUtf8(name)))),
      thread([this] { serve(); }) {}

StandInServer::~StandInServer() {
    // Set before the connection below: woken with the flag still false, the thread could go back
    // to accept and the join would never end.
    stopping = true;
    try {
        platform::PipeConnection::connect(pipePath(fromUtf8(name)));  // ends the accept
    } catch (const platform::SystemError&) {
    }
    thread.join();
}

void StandInServer::serve() {
    while (!stopping) {
        platform::PipeConnection connection;
        try {
            connection = listener.accept();
        } catch (const platform::SystemError&) {
            continue;
        }
        // The destructor's connection may arrive here too, with stopping already true.
        session(connection, stopping);
    }
}

OlderLockServer::OlderLockServer(std::uint32_t protocolVersion)
    : version(protocolVersion),
      server("older",
             [this](platform::PipeConnection& connection, const std::atomic<bool>& stopping) {
                 serveOne(connection, stopping);
             }) {}

void OlderLockServer::serveOne(platform::PipeConnection& connection,
                               const std::atomic<bool>& stopping) {
    // How often a session that waits for its client looks whether the server stops.
    constexpr std::chrono::milliseconds kStopPoll{100};
    // Reaches a client only in a Hello reply, so for version 1 the value goes unused.
    const std::uint32_t features =
        version >= 3 ? std::uint32_t{protocol::kAllFeatures & ~protocol::TokenFeature}
                     : std::uint32_t{protocol::TryLockFeature | protocol::CancelFeature |
                                     protocol::StatusFeature | protocol::WatchFeature};
    bool open = false;
    Request request;
    while (!stopping) {
        bool timedOut = false;
        const std::optional<std::size_t> size =
            connection.read(request.bytes(), kStopPoll, &timedOut);
        if (!size) {
            // No size means either a quiet client, which is waited for again after a look at
            // stopping, or a connection that has ended.
            if (timedOut) {
                continue;
            }
            return;
        }
        if (*size != kRequestSize) {
            continue;
        }
        const std::uint32_t code = request.command;
        if (!open) {
            // Hello leaves the session unopened, so another Hello is answered as well and Open
            // must still follow.
            if (code == protocol::Hello && version >= 2) {
                if (!connection.write(protocol::helloRecord(request.threadId, protocol::HelloReply,
                                                            {version, features})
                                          .bytes())) {
                    return;
                }
                continue;
            }
            if (code != protocol::Open) {
                return;
            }
            open = true;
            ++openCount;
            continue;
        }
        // The sets build on each other: at version 2 a TryLock is echoed, while a SharedLock gets
        // no answer and the session goes on.
        const bool grants =
            code == protocol::Lock || (version >= 2 && code == protocol::TryLock) ||
            (version >= 3 && (code == protocol::SharedLock || code == protocol::TrySharedLock));
        if (grants && !connection.write(request.bytes())) {
            return;
        }
        if (code == protocol::Close) {
            // Returning closes the connection, so what was written is flushed first.
            connection.flush();
            return;
        }
    }
}

}  // namespace latch::test
