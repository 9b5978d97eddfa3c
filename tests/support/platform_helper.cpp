// A small foreign process for the platform test.
//
//   platform_helper send NAME   connects to the pipe of NAME, sends one Request carrying its
//                               thread id, and ends at end of input.
//   platform_helper orphan NAME FILE
//                               (Linux) connects to the pipe of NAME, waits until the server
//                               has accepted it (the answer to a Status), prints its process
//                               id and ends, leaving the connection to a child of its own. Once
//                               FILE exists, the child sends an Open whose thread id is the
//                               number in FILE, then prints "ended" when the server ends the
//                               connection (or "open" if it is still open after 5 s).
//   platform_helper watch NAME  a thread of its own connects to the pipe of NAME, sends one
//                               Request carrying its id and prints "THREAD_ID PROCESS_ID
//                               MAIN_THREAD_ID" (the last is the process id on Linux); it
//                               ends at the first line on stdin, leaving the connection open,
//                               and the process ends at end of input.
//   platform_helper share NAME LOCK
//                               connects to the pipe of NAME, opens LOCK and asks for a share
//                               of it; once it is granted, prints "THREAD_ID held" and holds it
//                               until end of input (or until it is killed).
//   platform_helper hold NAME LOCK shared|exclusive
//                               a client of the library: prints its thread id, then takes LOCK
//                               of the latchyard serving NAME through a NamedSharedMutex with a
//                               std::shared_lock or a std::unique_lock, waiting as long as it
//                               takes, and prints "held"; at the first line on stdin the guard
//                               lets go and it prints "released"; it ends at end of input.
//   platform_helper holds VALUE FILE
//                               prints "held" when handle VALUE of this process is open on
//                               FILE, as one inherited from the parent would be, and "not held"
//                               otherwise.
// Exit status 0 on success, 1 when connecting or sending failed, 2 on a wrong command line.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/console.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/protocol.h"
#include "protocol/request.h"
#include "common/text.h"
#include "latch/named_shared_mutex.h"
#include "tests/support/inheritable_file.h"
#include "tests/support/platform_helper_os.h"

namespace {

using namespace latch;

void waitForEndOfInput() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int send(const std::u16string& pipeName) {
    try {
        auto connection = platform::PipeConnection::connect(pipePath(pipeName));
        Request request;
        request.threadId = platform::currentThreadId();
        request.command = protocol::Open;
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

int watch(const std::u16string& pipeName) {
    platform::PipeConnection kept;
    int status = 0;
    const platform::ThreadId mainThread = platform::currentThreadId();
    std::thread thread([&] {
        try {
            kept = platform::PipeConnection::connect(pipePath(pipeName));
            Request request;
            request.threadId = platform::currentThreadId();
            request.command = protocol::Open;
            request.setName(u"watched");
            if (!kept.write(request.bytes())) {
                status = 1;
            }
            std::cout << platform::currentThreadId() << ' ' << platform::currentProcessId() << ' '
                      << mainThread << std::endl;
        } catch (const platform::SystemError& error) {
            std::cerr << "platform_helper: " << error.what() << '\n';
            status = 1;
        }
        std::string line;
        std::getline(std::cin, line);
    });
    thread.join();
    waitForEndOfInput();
    return status;
}

int share(const std::u16string& pipeName, const std::u16string& lock) {
    try {
        auto connection = platform::PipeConnection::connect(pipePath(pipeName));
        Request request;
        request.threadId = platform::currentThreadId();
        request.command = protocol::Open;
        request.setName(lock);
        Request shared = request;
        shared.command = protocol::SharedLock;
        Request echo;
        if (!connection.write(request.bytes()) || !connection.write(shared.bytes()) ||
            connection.read(echo.bytes()) != kRequestSize || echo.command != protocol::SharedLock) {
            std::cerr << "platform_helper: the share was not granted\n";
            return 1;
        }
        std::cout << request.threadId << " held" << std::endl;
        waitForEndOfInput();
        return 0;
    } catch (const platform::SystemError& error) {
        std::cerr << "platform_helper: " << error.what() << '\n';
        return 1;
    }
}

int orphan(const std::u16string& pipeName, const std::string& file) {
    platform::PipeConnection connection;
    try {
        connection = platform::PipeConnection::connect(pipePath(pipeName));
    } catch (const platform::SystemError& error) {
        std::cerr << "platform_helper: " << error.what() << '\n';
        return 1;
    }
    // Answered only once the server has accepted the connection, and with it pinned this
    // process: only then may its id go to another.
    Request status;
    status.threadId = platform::currentThreadId();
    status.command = protocol::Status;
    if (!connection.write(status.bytes())) {
        std::cerr << "platform_helper: cannot send a Status\n";
        return 1;
    }
    for (;;) {
        Request reply;  // a StatePart is longer: its first bytes are enough to tell it apart
        const auto size = connection.read(reply.bytes());
        if (!size) {
            std::cerr << "platform_helper: no answer to the Status\n";
            return 1;
        }
        if (*size == kRequestSize && reply.command == protocol::StateEnd) {
            break;
        }
    }
    std::cout << platform::currentProcessId() << std::endl;
    if (!test::startOrphan()) {
        return 0;  // the parent: ends, leaving its id free for another process
    }
    std::uint32_t threadId = 0;
    for (int i = 0; i < 2000 && !(std::ifstream(file) >> threadId); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Request request;
    request.threadId = threadId;
    request.command = protocol::Open;
    request.setName(u"recycled");
    connection.write(request.bytes());
    std::byte buffer[kRequestSize];
    bool timedOut = false;
    const auto answer = connection.read(buffer, std::chrono::seconds(5), &timedOut);
    std::cout << (answer || timedOut ? "open" : "ended") << std::endl;
    return 0;
}

int hold(const std::u16string& pipeName, const std::u16string& lockName, bool shared) {
    try {
        NamedSharedMutex mutex(pipeName, lockName);
        std::cout << platform::currentThreadId() << std::endl;
        const auto holdUntilLine = [](auto& guard) {
            std::cout << (guard.owns_lock() ? "held" : "not held") << std::endl;
            std::string line;
            std::getline(std::cin, line);
        };
        if (shared) {
            std::shared_lock guard(mutex);
            holdUntilLine(guard);
        } else {
            std::unique_lock guard(mutex);
            holdUntilLine(guard);
        }
        std::cout << "released" << std::endl;
        waitForEndOfInput();
        return 0;
    } catch (const std::system_error& error) {
        std::cerr << "platform_helper: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = console::arguments(argc, argv);
    if (args.size() == 3 && args[1] == u"send") {
        return send(args[2]);
    }
    if (args.size() == 3 && args[1] == u"watch") {
        return watch(args[2]);
    }
    if (args.size() == 4 && args[1] == u"orphan") {
        return orphan(args[2], toUtf8(args[3]));
    }
    if (args.size() == 4 && args[1] == u"share") {
        return share(args[2], args[3]);
    }
    if (args.size() == 5 && args[1] == u"hold" &&
        (args[4] == u"shared" || args[4] == u"exclusive")) {
        return hold(args[2], args[3], args[4] == u"shared");
    }
    if (args.size() == 4 && args[1] == u"holds") {
        const std::uint64_t value = std::stoull(toUtf8(args[2]));
        std::cout << (test::handleIsOpenOn(value, toUtf8(args[3])) ? "held" : "not held")
                  << std::endl;
        return 0;
    }
    std::cerr << "usage: platform_helper send PIPE_NAME | watch PIPE_NAME | orphan PIPE_NAME FILE"
                 " | share PIPE_NAME LOCK | hold PIPE_NAME LOCK shared|exclusive"
                 " | holds VALUE FILE\n";
    return 2;
}
