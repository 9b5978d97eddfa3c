// LockClient: one client connection to latchyard, the only place where a client program talks
// to the server. It connects to a pipe name (waiting for the name to be served, if asked to),
// refuses a server that runs as another user, sends Request records on behalf of the calling
// thread and waits for the echo of a granted Lock. Its errors say which of these went wrong.
//
// Thread safety: a LockClient belongs to one thread at a time (it may be moved to another).
// Each record it sends carries the id of the thread that calls send(), and the server watches
// that thread, so a conversation normally stays on one thread. ConnectError is a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/request.h"

namespace latch {

// Why LockClient::connect failed. what() names the path and the reason in UTF-8 ("cannot
// connect to PATH: REASON"); code() is the OS error code, 0 for a refusal of our own.
class ConnectError : public platform::SystemError {
  public:
    enum class Kind {
        NotServed,    // no server serves the pipe name (within the patience given)
        AnotherUser,  // the server runs as neither this process's user nor the administrator
        Unreachable,  // any other failure: the OS's reason is in what()
    };
    ConnectError(std::string what, int code, Kind kind)
        : SystemError(std::move(what), code), errorKind(kind) {}
    Kind kind() const noexcept { return errorKind; }

  private:
    Kind errorKind;
};

class LockClient {
  public:
    enum class Echo { Granted, TimedOut, Lost };

    // Connects to the server of `pipeName` (the path is request.h's pipePath). When no server
    // serves the name yet, tries again for up to `patience`, so a server started a moment
    // before is found. Throws ConnectError.
    static LockClient connect(std::u16string_view pipeName,
                              std::chrono::milliseconds patience = std::chrono::milliseconds(0));

    // True when a server serves `pipeName` now. After a lost connection, this tells a server
    // that has stopped from one that ended this client's connection and goes on serving others.
    static bool served(std::u16string_view pipeName);
    // True when `pipeName` is not served, or stops being served within `patience`: after a
    // lost connection, a server that stopped or died lets its name go a moment later at most.
    static bool letGoWithin(std::u16string_view pipeName, std::chrono::milliseconds patience);

    LockClient() noexcept = default;

    bool connected() const noexcept { return pipe.valid(); }
    // The pipe path this client connected to, for messages.
    const std::u16string& path() const noexcept { return servedPath; }

    // Sends one record: the calling thread's id, `command` (any code, as it travels) and
    // `name` cut to its first 255 code units. The record is refilled in place on every call,
    // so code units after the name's NUL are whatever an earlier, longer name left there.
    // False when the connection is lost.
    bool send(std::uint32_t command, std::u16string_view name);

    // Waits for the echo of a Lock sent before: Granted when a whole record came back, TimedOut
    // when `timeout` passed first (the echo may still come later), Lost when the server ended
    // the connection or sent something that is not a record. Any timeout is waited in full,
    // however long.
    Echo waitForEcho(std::optional<std::chrono::milliseconds> timeout = {});

    // The record last sent, or the echo last received.
    const Request& record() const noexcept { return lastRecord; }

    // Sends `record` exactly as it stands, as one message. False when the connection is lost.
    bool sendRecord(const Request& record);
    // Reads one message of any size into `buffer`: its true size (larger than the buffer when
    // the message was; the excess is dropped), or nullopt when the connection ended or
    // `timeout` passed first (then `timedOut`, if given, is set).
    std::optional<std::size_t> receive(std::span<std::byte> buffer,
                                       std::optional<std::chrono::milliseconds> timeout = {},
                                       bool* timedOut = nullptr);

    // Lets the server read everything sent so far, then ends the connection. Also done, without
    // the flush, by the destructor.
    void close();

    // The connection itself, for a wait on it beside other things (process::Child::watch).
    platform::PipeConnection& connection() noexcept { return pipe; }

  private:
    // True when OS error `code` of a failed connect means that nothing serves the path
    // (lock_client_linux.cpp, lock_client_win32.cpp).
    static bool nameNotServed(int code) noexcept;

    LockClient(std::u16string path, platform::PipeConnection connection) noexcept
        : servedPath(std::move(path)), pipe(std::move(connection)) {}

    std::u16string servedPath;
    platform::PipeConnection pipe;
    Request lastRecord;
};

}  // namespace latch
