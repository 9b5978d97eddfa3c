/*
 * Runs the launching process to its end with its output in temporary files, and takes the server's
 * pid from what it printed. That pid and the pipe name go to a guard object, whose destructor
 * kills the server and polls the pipe until connecting fails.
 */
#include "tests/support/background_start.h"

#include <gtest/gtest.h>

#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/request.h"
#include "common/text.h"
#include "tests/support/kill_process.h"
#include "tests/support/child_process.h"

namespace latch::test {

BackgroundStart startInBackground(std::vector<std::string> args) {
    args.insert(args.begin(), {programPath("latchyard"), "--background"});
    BackgroundStart started;
    started.outPath = tempPath("bg-out");
    started.errPath = tempPath("bg-err");
    auto caller = ChildProcess::start({args, started.outPath, started.errPath, false});
    started.status = caller.wait();
    started.out = readFile(started.outPath);
    started.err = readFile(started.errPath);
    return started;
}

std::uint32_t pidOf(const BackgroundStart& started) {
    // Only digits closed by a newline count, so "1234\n" gives 1234, while "1234" without its
    // newline or any text with a letter gives 0.
    if (started.out.empty() || started.out.back() != '\n' ||
        started.out.find_first_not_of("0123456789\n") != std::string::npos) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::stoul(started.out));
}

bool served(const std::string& pipeName) {
    try {
        // The connection is a temporary, dropped at the end of this statement.
        platform::PipeConnection::connect(pipePath(fromUtf8(pipeName)));
        return true;
    } catch (const platform::SystemError&) {
        return false;
    }
}

BackgroundServer::BackgroundServer(std::string pipeName, std::uint32_t pid)
    : pipeName(std::move(pipeName)), pid(pid) {}

BackgroundServer::~BackgroundServer() {
    // A pid of 0, as pidOf gives when there was none, leaves nothing to end.
    if (pid != 0) {
        EXPECT_TRUE(killProcess(pid)) << pid;
        EXPECT_TRUE(pollUntil([&] { return !served(pipeName); })) << pipeName;
    }
}

}  // namespace latch::test
