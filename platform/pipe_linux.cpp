// The Linux backend of a pipe's connected end: pipes are SOCK_SEQPACKET Unix sockets in the
// abstract namespace, so every message arrives whole and nothing touches the file system.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "common/text.h"

namespace latch::platform {

// ---- Socket helpers ---------------------------------------------------------------------------

PipeAddress pipeAddress(const std::string& path, const std::string& failure) {
    PipeAddress result;
    result.address.sun_family = AF_UNIX;
    constexpr std::size_t kMaxBytes = sizeof result.address.sun_path - 1;
    if (path.size() > kMaxBytes) {
        // Told in the pipe name's own terms: the path's \\.\pipe\ is nobody's to shorten.
        constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
        const std::size_t prefix = path.starts_with(kPrefix) ? kPrefix.size() : 0;
        const std::size_t named = path.size() - prefix;
        throw SystemError(failure + ": the pipe name is " + std::to_string(named) +
                              " bytes long, more than the " + std::to_string(kMaxBytes - prefix) +
                              " bytes a pipe name may have",
                          ENAMETOOLONG);
    }
    std::memcpy(result.address.sun_path + 1, path.data(), path.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    return result;
}

Handle pipeSocket(const std::string& failure) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throwSystemError(failure, lastErrorCode());
    }
    return Handle(fd);
}

ucred peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        credentials.pid = 0;
    }
    return credentials;
}

// ---- PipeConnection ---------------------------------------------------------------------------

PipeConnection::PipeConnection() noexcept = default;
PipeConnection::PipeConnection(std::unique_ptr<State> state) noexcept : state(std::move(state)) {}
PipeConnection::PipeConnection(PipeConnection&&) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&&) noexcept = default;
PipeConnection::~PipeConnection() = default;

bool PipeConnection::valid() const noexcept {
    return state && state->socket.valid();
}

const Handle& PipeConnection::handle() const noexcept {
    static const Handle none;
    return state ? state->socket : none;
}

PipeConnection PipeConnection::connect(std::u16string_view path) {
    const std::string utf8 = toUtf8(path);
    const std::string failure = "cannot connect to " + utf8;
    const PipeAddress address = pipeAddress(utf8, failure);
    Handle socket = pipeSocket(failure);
    const int fd = static_cast<int>(socket.get());
    // A full backlog makes a blocking connect wait for the server to accept, which is the wait
    // for a free instance.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
           0) {
        const int code = lastErrorCode();
        if (code == EISCONN) {
            break;  // an interrupted attempt completed meanwhile
        }
        if (code != EINTR) {
            throwSystemError(failure, code);
        }
    }
    auto connected = std::make_unique<State>();
    connected->socket = std::move(socket);
    return PipeConnection(std::move(connected));
}

std::optional<std::size_t> PipeConnection::read(std::span<std::byte> buffer,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!valid()) {
        return std::nullopt;
    }
    const int fd = static_cast<int>(state->socket.get());
    if (timeout) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + *timeout;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{fd, POLLIN, 0};
            const int result =
                ::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
            if (result > 0) {
                break;
            }
            if (result == 0) {
                if (timedOut != nullptr) {
                    *timedOut = true;
                }
                return std::nullopt;
            }
            if (errno != EINTR) {
                return std::nullopt;
            }
        }
    }
    for (;;) {
        // MSG_TRUNC makes recv return the message's true length even when the buffer is shorter.
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (received > 0) {
            return static_cast<std::size_t>(received);
        }
        // 0 is the peer's end of the connection. A zero-length SOCK_SEQPACKET message also reads
        // as 0, and a blocking read cannot tell it apart, so it counts as the end as well.
        if (received == 0 || errno != EINTR) {
            return std::nullopt;
        }
    }
}

namespace {

bool hungUp(int fd) {
    pollfd ready{fd, POLLRDHUP, 0};
    int result;
    do {
        result = ::poll(&ready, 1, 0);
    } while (result < 0 && errno == EINTR);
    return result != 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

std::optional<std::size_t> PipeConnection::receive(std::span<std::byte> buffer) {
    if (!valid()) {
        return std::nullopt;
    }
    const int fd = static_cast<int>(state->socket.get());
    for (;;) {
        const ssize_t received =
            ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (received > 0) {
            return static_cast<std::size_t>(received);
        }
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;  // nothing after all: reads as a message of no size, which means nothing
        }
        // 0 is a zero-length message while the peer's end is open, else the end of the
        // connection.
        if (received == 0 && !hungUp(fd)) {
            return 0;
        }
        return std::nullopt;
    }
}

bool PipeConnection::write(std::span<const std::byte> data) {
    if (!valid()) {
        return false;
    }
    for (;;) {
        // A SOCK_SEQPACKET send moves the whole message or nothing.
        const ssize_t sent = ::send(static_cast<int>(state->socket.get()), data.data(),
                                    data.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent) == data.size();
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

PipeConnection::SendResult PipeConnection::trySend(std::span<const std::byte> data) {
    if (!valid()) {
        return SendResult::Failed;
    }
    for (;;) {
        const ssize_t sent = ::send(static_cast<int>(state->socket.get()), data.data(),
                                    data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent) == data.size() ? SendResult::Sent
                                                                 : SendResult::Failed;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return SendResult::Full;
        }
        if (errno != EINTR) {
            return SendResult::Failed;
        }
    }
}

void PipeConnection::flush() {
    // Nothing to do: a sent message is already queued at the peer's end, and the kernel keeps
    // it readable after this end closes, so closing never loses what was written.
}

void PipeConnection::disconnect() {
    if (valid()) {
        ::shutdown(static_cast<int>(state->socket.get()), SHUT_RDWR);
    }
}

std::optional<Peer> PipeConnection::peer() const {
    if (!valid()) {
        return std::nullopt;
    }
    const ucred credentials = peerCredentials(static_cast<int>(state->socket.get()));
    if (credentials.pid <= 0) {
        return std::nullopt;
    }
    Peer other;
    other.processId = static_cast<ProcessId>(credentials.pid);
    other.trusted = credentials.uid == ::geteuid() || credentials.uid == 0;
    return other;
}

}  // namespace latch::platform
