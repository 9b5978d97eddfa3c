#include "tests/support/server_process.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/request.h"
#include "common/text.h"

namespace latch::test {

ServerProcess::ServerProcess(std::string stem, std::string stdoutPath)
    : pipeName_(uniquePipeName(stem)),
      stdoutPath_(stdoutPath.empty() ? tempPath(stem + "-out") : stdoutPath),
      stderrPath_(tempPath(stem + "-err")),
      ownStdout_(stdoutPath.empty()) {
    process_ = ChildProcess::start(
        {{programPath("latchyard"), pipeName_}, stdoutPath_, stderrPath_, false});
    // A probe connection that sends nothing leaves no trace in the server.
    const bool up = pollUntil([this] {
        try {
            platform::PipeConnection::connect(pipePath(fromUtf8(pipeName_)));
            return true;
        } catch (const platform::SystemError&) {
            return false;
        }
    });
    if (!up) {
        throw std::runtime_error("latchyard did not start serving " + pipeName_ + ": " + errors());
    }
}

ServerProcess::~ServerProcess() {
    process_.kill();
    std::error_code ignored;
    if (ownStdout_) {
        std::filesystem::remove(stdoutPath_, ignored);
    }
    std::filesystem::remove(stderrPath_, ignored);
}

std::string ServerProcess::listing() const {
    const std::string out = output();
    const auto feed = out.rfind('\f');
    return feed == std::string::npos ? std::string() : out.substr(feed + 1);
}

std::size_t ServerProcess::refreshes() const {
    const std::string out = output();
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\f'));
}

bool ServerProcess::waitForListing(const std::string& expected, std::chrono::milliseconds timeout) {
    return pollUntil([&] { return listing() == expected; }, timeout);
}

}  // namespace latch::test
