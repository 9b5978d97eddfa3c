#include "tests/support/old_server.h"

#include "protocol/request.h"

namespace latch::test {

OldServer::OldServer()
    : server("old", [this](platform::PipeConnection& connection, const std::atomic<bool>&) {
          serveOne(connection);
      }) {}

void OldServer::serveOne(platform::PipeConnection& connection) {
    Request request;
    if (connection.read(request.bytes()) == kRequestSize && request.command != protocol::Open) {
        ++sessionCount;
    }
    // The connection closes on return, with nothing sent.
}

}  // namespace latch::test
