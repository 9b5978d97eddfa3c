// The Linux backend of the server side of a pipe path: a listening SOCK_SEQPACKET socket
// bound to the path's abstract address, and an eventfd that stop() sets to end a waiting
// accept.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/linux.h"
#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "common/text.h"

namespace latch::platform {

struct PipeListener::State {
    Handle socket;
    std::string path;  // UTF-8, for messages
    Handle stopEvent;  // an eventfd, set by stop()
    std::atomic<bool> stopped{false};
};

PipeListener PipeListener::create(std::u16string_view path) {
    const std::string utf8 = toUtf8(path);
    const std::string failure = "cannot serve " + utf8;
    const PipeAddress address = pipeAddress(utf8, failure);
    Handle socket = pipeSocket(failure);
    const int fd = static_cast<int>(socket.get());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
        const int code = lastErrorCode();
        if (code == EADDRINUSE) {
            throw SystemError(failure + ": another process already serves this name", code);
        }
        throwSystemError(failure, code);
    }
    if (::listen(fd, SOMAXCONN) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        throwSystemError(failure, lastErrorCode());
    }
    const int stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        throwSystemError(failure, lastErrorCode());
    }
    PipeListener listener;
    listener.state = std::make_unique<State>();
    listener.state->socket = std::move(socket);
    listener.state->path = utf8;
    listener.state->stopEvent = Handle(stopEvent);
    return listener;
}

PipeListener::PipeListener() noexcept = default;
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

PipeConnection PipeListener::accept() {
    if (!state) {
        throw SystemError("cannot accept a connection: the listener serves no path", EBADF);
    }
    const int listening = static_cast<int>(state->socket.get());
    for (;;) {
        pollfd ready[2] = {{listening, POLLIN, 0},
                           {static_cast<int>(state->stopEvent.get()), POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError("cannot accept a connection on " + state->path, lastErrorCode());
        }
        if (ready[1].revents != 0 || state->stopped) {
            throw SystemError("the server of " + state->path + " has stopped", ECANCELED);
        }
        // The listening socket is non-blocking, so an accept that finds nobody after all goes
        // back to the wait, where stop() can reach it. Accepted sockets are blocking.
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (fd >= 0) {
            auto accepted = std::make_unique<PipeConnection::State>();
            accepted->socket = Handle(fd);
            if (!usePeerPidfds()) {
                pinPeer(*accepted);  // the earliest moment the server can see its peer
            }
            return PipeConnection(std::move(accepted));
        }
        const int code = lastErrorCode();
        if (code != EINTR) {
            throwSystemError("cannot accept a connection on " + state->path, code);
        }
    }
}

void PipeListener::stop() {
    if (state && !state->stopped.exchange(true)) {
        // Wakes the accept that waits; the name is let go by release() or the destructor.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written =
            ::write(static_cast<int>(state->stopEvent.get()), &one, sizeof one);
    }
}

bool PipeListener::stopped() const {
    return state && state->stopped;
}

void PipeListener::release() {
    if (state) {
        state->socket.reset();  // an abstract address is free once its socket is closed
    }
}

}  // namespace latch::platform
