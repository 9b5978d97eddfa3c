/*
 * Provides the server a benchmark talks to, either launched as a child process on a unique pipe
 * name or found behind a name already served. Both ways use a trial connection, to see that the
 * server answers and to learn its process id. For a file console, output() and listing() share one
 * scan position, so each call reads only what was added since the last.
 */
#include "bench/server.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "protocol/request.h"
#include "common/text.h"
#include "platform/pipe.h"

namespace latch::bench {

namespace {

// A connection that sends nothing leaves no trace in the server: its session ends at once.
std::optional<platform::ProcessId> probe(const std::u16string& pipeName) {
    const platform::PipeConnection connection =
        platform::PipeConnection::connect(pipePath(pipeName));
    const auto peer = connection.peer();
    return peer ? std::optional(peer->processId) : std::nullopt;
}

// A path in the temporary folder that no other run uses; the file itself is not created.
std::string benchTempPath(std::string_view stem) {
    return (std::filesystem::temp_directory_path() / (std::string(stem) + "-" + uniqueSuffix()))
        .string();
}

}  // namespace

BenchServer BenchServer::start(const std::string& program, Console console) {
    BenchServer server;
    const std::string pipeName = uniquePipeName("latchbench");
    server.servedName = fromUtf8(pipeName);
    std::string stdoutPath;
    if (console == Console::File) {
        server.file = std::make_unique<ConsoleFile>(benchTempPath("latchbench-console"));
        stdoutPath = server.file->path;
    } else if (console == Console::Terminal) {
        server.terminal = TerminalSink::open();
        if (!server.terminal) {
            throw std::runtime_error("no pseudo-terminal for the server's console");
        }
        stdoutPath = server.terminal->path();
    }
    server.process = std::make_unique<ChildProcess>(
        ChildProcess::start({{program, pipeName}, stdoutPath, "", false}));
    server.serverProcessId = server.process->pid();
    const bool serving = pollUntil([&server] {
        try {
            // A failed connection means not serving yet here, while attach() lets the same
            // exception through to its caller.
            probe(server.servedName);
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
    server.servedName = pipeName;
    // An id of 0 means the connection did not tell its peer. The process pointer stays null, so
    // stop() does nothing to this server.
    server.serverProcessId = probe(pipeName).value_or(0);
    return server;
}

void BenchServer::stop() {
    // The console file outlives the process, so its output can still be read after stop(); a
    // second call does nothing.
    if (process) {
        process->kill();
        process.reset();
    }
}

BenchServer::ConsoleFile::~ConsoleFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void BenchServer::ConsoleFile::scan() {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(scanned));
    char buffer[1 << 16];
    // A short last read fails but still delivers bytes. For 100000 new bytes, the first read takes
    // 65536, the second fails with 34464 that are scanned too, and the third gets none.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < got; ++i) {
            if (buffer[i] == '\f') {
                ++feeds;
                // The offset is from the start of the file, so scanned must not advance until the
                // whole buffer is searched.
                lastFeed = scanned + i;
            }
        }
        scanned += got;
    }
}

OutputTally BenchServer::output() {
    if (terminal) {
        return terminal->tally();
    }
    if (!file) {
        return {};
    }
    file->scan();
    return {file->scanned, file->feeds};
}

std::string BenchServer::listing() {
    if (!file) {
        return {};
    }
    file->scan();
    if (!file->lastFeed) {
        return {};
    }
    std::ifstream in(file->path, std::ios::binary);
    // Starts one byte past the feed and runs to the present end of the file, including text
    // written since the scan.
    in.seekg(static_cast<std::streamoff>(*file->lastFeed + 1));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

}  // namespace latch::bench
