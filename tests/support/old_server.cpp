#include "tests/support/old_server.h"

#include "launch/child_process.h"
#include "protocol/request.h"
#include "common/text.h"

namespace latch::test {

OldServer::OldServer()
    : name_(uniquePipeName("old")),
      listener_(platform::PipeListener::create(pipePath(fromUtf8(name_)))),
      thread_([this] { serve(); }) {}

OldServer::~OldServer() {
    stopping_ = true;
    try {
        platform::PipeConnection::connect(pipePath(fromUtf8(name_)));  // ends the accept
    } catch (const platform::SystemError&) {
    }
    thread_.join();
}

void OldServer::serve() {
    while (!stopping_) {
        platform::PipeConnection connection;
        try {
            connection = listener_.accept();
        } catch (const platform::SystemError&) {
            continue;
        }
        Request request;
        if (connection.read(request.bytes()) == kRequestSize && request.command != protocol::Open) {
            ++sessions_;
        }
        // The connection closes here, with nothing sent.
    }
}

}  // namespace latch::test
