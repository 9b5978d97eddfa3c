#include "bench/server.h"

#include <algorithm>
#include <filesystem>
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

BenchServer BenchServer::start(const std::string& program, Console console) {
    BenchServer server;
    const std::string pipeName = test::uniquePipeName("latchbench");
    server.pipeName_ = fromUtf8(pipeName);
    std::string stdoutPath;
    if (console == Console::File) {
        server.outputPath_ = test::tempPath("latchbench-console");
        stdoutPath = server.outputPath_;
    } else if (console == Console::Terminal) {
        server.terminal_ = TerminalSink::open();
        if (!server.terminal_) {
            throw std::runtime_error("no pseudo-terminal for the server's console");
        }
        stdoutPath = server.terminal_->path();
    }
    server.process_ = std::make_unique<test::ChildProcess>(
        test::ChildProcess::start({{program, pipeName}, stdoutPath, "", false}));
    server.processId_ = server.process_->pid();
    const bool serving = test::pollUntil([&server] {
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

OutputTally BenchServer::output() const {
    if (terminal_) {
        return terminal_->tally();
    }
    if (outputPath_.empty()) {
        return {};
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(outputPath_, error);
    const std::string text = test::readFile(outputPath_);
    return {error ? 0 : static_cast<std::uint64_t>(size),
            static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\f'))};
}

std::string BenchServer::listing() const {
    const std::string text = outputPath_.empty() ? std::string() : test::readFile(outputPath_);
    const auto feed = text.rfind('\f');
    return feed == std::string::npos ? std::string() : text.substr(feed + 1);
}

}  // namespace latch::bench
