#include "bench/server.h"

#include <stdexcept>

#include "common/request.h"
#include "common/text.h"

namespace latch::bench {

namespace {

// A connection that sends nothing leaves no trace in the server: its session ends at once.
std::optional<platform::ProcessId> probe(const std::u16string& pipeName) {
    const platform::PipeConnection connection =
        platform::PipeConnection::connect(pipePath(pipeName));
    const auto peer = connection.peer();
    return peer ? std::optional(peer->processId) : std::nullopt;
}

}  // namespace

BenchServer BenchServer::start(const std::string& program) {
    BenchServer server;
    const std::string pipeName = uniquePipeName("latchbench");
    server.pipeName_ = fromUtf8(pipeName);
    server.process_ =
        std::make_unique<ChildProcess>(ChildProcess::start({{program, pipeName}, "", "", false}));
    server.processId_ = server.process_->pid();
    const bool serving = pollUntil([&server] {
        try {
            probe(server.pipeName_);
            return true;
        } catch (const platform::SystemError&) {
            return false;
        }
    });
    if (!serving) {
        throw std::runtime_error(program + " did not start serving " + pipeName);
    }
    return server;
}

BenchServer BenchServer::attach(const std::u16string& pipeName) {
    BenchServer server;
    server.pipeName_ = pipeName;
    server.processId_ = probe(pipeName).value_or(0);
    return server;
}

void BenchServer::stop() {
    if (process_) {
        process_->kill();
        process_.reset();
    }
}

}  // namespace latch::bench
