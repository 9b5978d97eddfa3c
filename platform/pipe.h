// The connected end of a pipe instance, a client's or a server's: messages whole, sends that
// never wait, and who is at the other end. One backend per OS (pipe_linux.cpp,
// pipe_win32.cpp).
//
// Thread safety: a PipeConnection belongs to one thread at a time (it may be moved to another),
// except that trySend may be called from any thread while the owning thread waits in
// waitForClient (watch.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/system.h"

namespace latch::platform {

// What a client or server knows of the process at the other end of a connection.
struct Peer {
    ProcessId processId = 0;
    // True when the peer runs as this process's user or as the administrator (root).
    bool trusted = false;
};

class PipeListener;
class ThreadWatch;
enum class ClientEvent;

// One connected end of a pipe instance. Each message sent is delivered whole as one message.
class PipeConnection {
  public:
    // Connects to a server listening on `path` (see request.h's pipePath). Waits briefly for a
    // free instance where the OS has busy instances. Throws SystemError naming the path.
    static PipeConnection connect(std::u16string_view path);

    PipeConnection() noexcept;
    PipeConnection(PipeConnection&&) noexcept;
    PipeConnection& operator=(PipeConnection&&) noexcept;
    // Closes the connection; a write still on its way is given up.
    ~PipeConnection();

    bool valid() const noexcept;
    // The OS handle, for the other backends that wait on it beside handles of their own (the
    // process backends); it stays this connection's.
    const Handle& handle() const noexcept;

    // Reads one message into `buffer`. Returns the message's true size, which is larger than the
    // buffer when the message was (the excess is discarded), or nullopt when the read failed:
    // the peer has closed its end, the connection broke, or, with a timeout, none came in time
    // (then `timedOut`, if given, is set). A zero-length message returns 0 where the OS can tell
    // it from the end of the connection; on Linux this blocking read cannot, and it reads as the
    // end (receive() after waitForClient() can).
    std::optional<std::size_t> read(std::span<std::byte> buffer,
                                    std::optional<std::chrono::milliseconds> timeout = {},
                                    bool* timedOut = nullptr);
    // Sends `data` as one message, waiting for room if need be; false on failure. Never raises
    // a signal.
    bool write(std::span<const std::byte> data);

    // Sends `data` as one message without ever waiting. Full: the peer has not read enough for
    // the message to fit now (nothing was sent; waitForClient() tells when it fits). Failed:
    // the connection has ended or broken.
    enum class SendResult { Sent, Full, Failed };
    SendResult trySend(std::span<const std::byte> data);
    // Reads the message that waitForClient() reported, without waiting: its true size (0 for a
    // zero-length message), or nullopt when the connection has ended instead.
    std::optional<std::size_t> receive(std::span<std::byte> buffer);

    // Returns once the peer can read everything written so far, even after this end closes.
    void flush();
    // Parts the connection from its peer (server side); the handle stays open until destroyed.
    // Also ends a wait on this connection in another thread (it reports the end).
    void disconnect();
    // The process at the other end; nullopt when the OS cannot tell.
    std::optional<Peer> peer() const;

    struct State;

  private:
    explicit PipeConnection(std::unique_ptr<State> state) noexcept;
    friend class PipeListener;
    friend class ThreadWatch;
    friend ClientEvent waitForClient(PipeConnection&, const ThreadWatch*, const Event*, bool,
                                     bool);

    std::unique_ptr<State> state;
};

}  // namespace latch::platform
