// The service backend for Linux: systemd's readiness message written by hand (a datagram on
// $NOTIFY_SOCKET, no libsystemd), and the background start as fork and setsid with a pipe
// that carries the background process's report back to its caller.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/system.h"
#include "common/text.h"
#include "server/service.h"

namespace latch::service {

using platform::Handle;
using platform::SystemError;

namespace {

// The report's first byte; a failure's reason follows it.
constexpr char kReady = 'R';
constexpr char kFailed = 'F';

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void sendReport(Handle& report, std::string_view bytes) {
    if (report.valid()) {
        writeAll(static_cast<int>(report.get()), bytes);  // a caller that has gone needs none
        report.reset();
    }
}

// Closes every descriptor from `first` on.
void closeFrom(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) {
        return;
    }
    // Kernels before 5.9: every number up to the open-file limit.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (limit > 0 ? limit : 1024); ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// The background process's own start: a session of its own, the caller's descriptors
// replaced by the null device or closed, the report on descriptor 3.
void becomeBackground(int report, bool keepErrors) {
    ::setsid();
    if (report != 3) {
        ::dup3(report, 3, O_CLOEXEC);
    }
    closeFrom(4);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (!keepErrors) {
            ::dup2(null, STDERR_FILENO);
        }
        if (null > STDERR_FILENO) {
            ::close(null);
        }
    }
}

// The caller's side: reads the report to its end and exits with what it says.
[[noreturn]] void awaitReport(Handle report, pid_t child) {
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(report.get()), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!text.empty() && text[0] == kReady) {
        console::writeOut(decimal(static_cast<std::uint64_t>(child)) + u"\n");
        std::exit(0);
    }
    const std::u16string reason = text.size() > 1 && text[0] == kFailed
                                      ? fromUtf8(std::string_view(text).substr(1))
                                      : u"the background server ended before it served its pipe";
    console::writeErr(u"latchyard: " + reason + u"\n");
    std::exit(1);
}

}  // namespace

void notifyReady(std::u16string_view path) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (socketPath == nullptr || *socketPath == '\0') {
        return;
    }
    // A path in the file system, or '@' for the abstract namespace's leading NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socketPath);
    if ((socketPath[0] != '/' && socketPath[0] != '@') || length >= sizeof address.sun_path) {
        console::writeErr(u"latchyard: NOTIFY_SOCKET names no socket: " + fromUtf8(socketPath) +
                          u"\n");
        return;
    }
    std::memcpy(address.sun_path, socketPath, length);
    if (socketPath[0] == '@') {
        address.sun_path[0] = '\0';
    }
    const std::string message = "READY=1\nSTATUS=serving " + toUtf8(path) +
                                "\nMAINPID=" + std::to_string(::getpid()) + "\n";
    const Handle socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid() ||
        ::sendto(static_cast<int>(socket.get()), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) < 0) {
        const int code = errno;
        console::writeErr(u"latchyard: cannot tell the service manager it is ready: " +
                          fromUtf8(platform::errorText(code)) + u"\n");
    }
}

void Readiness::ready() {
    sendReport(report, std::string(1, kReady));
}

void Readiness::failed(std::u16string_view reason) {
    sendReport(report, kFailed + toUtf8(reason));
}

Readiness moveToBackground(bool keepErrors) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int code = errno;
        throw SystemError("cannot start in the background: " + platform::errorText(code), code);
    }
    Handle readEnd(ends[0]);
    Handle writeEnd(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        const int code = errno;
        throw SystemError("cannot start in the background: " + platform::errorText(code), code);
    }
    if (child > 0) {
        writeEnd.reset();  // the report's end comes when the background process closes its own
        awaitReport(std::move(readEnd), child);
    }
    readEnd.reset();
    becomeBackground(static_cast<int>(writeEnd.release()), keepErrors);
    return Readiness(Handle(3));
}

bool errorsShareOutputPipe() {
    struct stat output {};
    struct stat errors {};
    if (::fstat(STDOUT_FILENO, &output) != 0 || ::fstat(STDERR_FILENO, &errors) != 0) {
        return false;
    }
    const bool pipe = S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode);
    return pipe && output.st_dev == errors.st_dev && output.st_ino == errors.st_ino;
}

void onStopRequest(std::function<void()> stop) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, stop = std::move(stop)] {
        int signal = 0;
        while (::sigwait(&signals, &signal) != 0) {
        }
        stop();
    }).detach();
}

}  // namespace latch::service
