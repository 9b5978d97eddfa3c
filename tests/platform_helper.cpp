// A small foreign process for the platform test.
//
//   platform_helper thread      starts a thread and prints "THREAD_ID PROCESS_ID"; the thread
//                               ends at the first line on stdin, the process at end of input.
//   platform_helper send NAME   connects to the pipe of NAME, sends one Request carrying its
//                               thread id, and ends at end of input.
// Exit status 0 on success, 1 when connecting or sending failed, 2 on a wrong command line.
#include <iostream>
#include <string>
#include <thread>

#include "common/console.h"
#include "common/platform.h"
#include "common/request.h"

namespace {

using namespace latch;

void waitForEndOfInput() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int runThread() {
    std::thread thread([] {
        std::cout << platform::currentThreadId() << ' ' << platform::currentProcessId()
                  << std::endl;
        std::string line;
        std::getline(std::cin, line);
    });
    thread.join();
    waitForEndOfInput();
    return 0;
}

int send(const std::u16string& pipeName) {
    try {
        auto connection = platform::PipeConnection::connect(pipePath(pipeName));
        Request request;
        request.threadId = platform::currentThreadId();
        request.command = Open;
        request.setName(u"helper");
        if (!connection.write(request.bytes())) {
            std::cerr << "platform_helper: cannot send\n";
            return 1;
        }
        waitForEndOfInput();
        return 0;
    } catch (const platform::SystemError& error) {
        std::cerr << "platform_helper: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = console::arguments(argc, argv);
    if (args.size() == 2 && args[1] == u"thread") {
        return runThread();
    }
    if (args.size() == 3 && args[1] == u"send") {
        return send(args[2]);
    }
    std::cerr << "usage: platform_helper thread | send PIPE_NAME\n";
    return 2;
}
