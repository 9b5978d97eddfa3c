#include "tests/support/stand_in_server.h"

#include <utility>

#include "common/text.h"
#include "launch/child_process.h"
#include "protocol/request.h"

namespace latch::test {

StandInServer::StandInServer(std::string_view stem, Session handler)
    : name(uniquePipeName(stem)),
      session(std::move(handler)),
      listener(platform::PipeListener::create(pipePath(fromUtf8(name)))),
      thread([this] { serve(); }) {}

StandInServer::~StandInServer() {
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
        session(connection, stopping);
    }
}

}  // namespace latch::test
