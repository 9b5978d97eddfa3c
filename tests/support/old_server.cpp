#include "tests/support/old_server.h"

#include "launch/child_process.h"
#include "protocol/request.h"
#include "common/text.h"

namespace latch::test {

OldServer::OldServer()
    : name(uniquePipeName("old")),
      listener(platform::PipeListener::create(pipePath(fromUtf8(name)))),
      thread([this] { serve(); }) {}

OldServer::~OldServer() {
    stopping = true;
    try {
        platform::PipeConnection::connect(pipePath(fromUtf8(name)));  // ends the accept
    } catch (const platform::SystemError&) {
    }
    thread.join();
}

void OldServer::serve() {
    while (!stopping) {
        platform::PipeConnection connection;
        try {
            connection = listener.accept();
        } catch (const platform::SystemError&) {
            continue;
        }
        Request request;
        if (connection.read(request.bytes()) == kRequestSize && request.command != protocol::Open) {
            ++sessionCount;
        }
        // The connection closes here, with nothing sent.
    }
}

}  // namespace latch::test
