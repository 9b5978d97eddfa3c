/*
 * Runs a latchyard as a child process for as long as the object lives. The constructor returns
 * only once a probe connection has succeeded, so a test can connect straight away. The listing and
 * the refresh count are both worked out afresh from the whole output file at each call.
 */
#include "tests/support/server_process.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/request.h"
#include "common/text.h"

namespace latch::test {

ServerProcess::ServerProcess(std::string stem, std::string listingPath)
    : servedName(uniquePipeName(stem)),
      stdoutPath(listingPath.empty() ? tempPath(stem + "-out") : listingPath),
      stderrPath(tempPath(stem + "-err")),
      ownStdout(listingPath.empty()) {
    child = ChildProcess::start(
        {{programPath("latchyard"), servedName}, stdoutPath, stderrPath, false});
    // A probe connection that sends nothing leaves no trace in the server.
    const bool up = pollUntil([this] {
        try {
            platform::PipeConnection::connect(pipePath(fromUtf8(servedName)));
            return true;
        } catch (const platform::SystemError&) {
            return false;
        }
    });
    // The child's standard error goes into the exception, as the caller gets no object to ask for
    // it.
    if (!up) {
        throw std::runtime_error("latchyard did not start serving " + servedName + ": " + errors());
    }
}

ServerProcess::~ServerProcess() {
    // The child ends first, so that it no longer writes to the files removed below.
    child.kill();
    std::error_code ignored;
    if (ownStdout) {
        std::filesystem::remove(stdoutPath, ignored);
    }
    std::filesystem::remove(stderrPath, ignored);
}

std::string ServerProcess::listing() const {
    const std::string out = output();
    const auto feed = out.rfind('\f');
    // Text before the first form feed is no listing: "a" gives an empty string, "a\fb\fc" gives
    // "c".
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
