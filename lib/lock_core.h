// What NamedMutex and NamedSharedMutex share: one named lock of one server, with one connection
// per thread that calls it (its membership opened on it, its holds counted), and the library's
// failures (latch::errc) made from what the layers below throw. Each class is a thin face over
// a LockCore; the shared one asks for either mode, the other for the exclusive one alone.
// Not installed.
//
// Thread safety: any number of threads may call a LockCore at once; each call acts for the
// calling thread, on its own connection. The map of connections is guarded; a Connection is
// used by its own thread alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/guard.h"
#include "protocol/lock_client.h"
#include "protocol/protocol.h"

namespace latch::detail {

// One thread's client: its connection, with the membership opened on it, and its holds.
struct Connection {
    LockClient client;
    std::uint32_t features = 0;  // the server's, from the handshake; 0 for protocol version 1
    std::size_t holds = 0;
    // What the holds are: Exclusive or Shared while holds > 0. A shared request of an exclusive
    // holder is one more exclusive hold, as the server counts it.
    protocol::LockMode mode = protocol::LockMode::Free;
    // The fencing token of the holds: from a share's Granted, or asked for once with Token;
    // 0 while not known, and whenever holds is 0.
    std::uint64_t token = 0;
    bool lost = false;  // the connection ended while the thread held the lock
    // Set at the thread's end (thread_end.h): the connection is nobody's any more. The server
    // ends its session itself then (it watches the thread), so the lock never waits for this;
    // the object is ended at the next new connection or with the lock object.
    std::shared_ptr<std::atomic<bool>> threadEnded = std::make_shared<std::atomic<bool>>(false);

    // Close ends the membership at once (the end of the connection would, a moment later).
    ~Connection();
};

class LockCore {
  public:
    // The names are checked as the public constructors promise: errc::invalid_name.
    LockCore(std::string_view pipeName, std::string_view lockName,
             std::chrono::milliseconds connectPatience);
    LockCore(std::u16string_view pipeName, std::u16string_view lockName,
             std::chrono::milliseconds connectPatience);
    // Ends every thread's connection, which releases whatever they still hold.
    ~LockCore();
    LockCore(const LockCore&) = delete;
    LockCore& operator=(const LockCore&) = delete;

    // Asks for the lock in `mode` (Exclusive or Shared) and waits for it: as long as it takes
    // without a timeout, else at most `timeout`, the wait withdrawn when it runs out. Throws
    // std::system_error of latch::category().
    bool acquire(protocol::LockMode mode, std::optional<std::chrono::milliseconds> timeout);
    // The server's try-lock in `mode`: true when granted, false when busy.
    bool tryAcquire(protocol::LockMode mode);
    // Gives back one hold of the calling thread, of whichever mode it holds. Never throws.
    void release() noexcept;

    bool lost() const noexcept;
    std::size_t holds() const noexcept;
    // The mode of the calling thread's holds; Free when it has none.
    protocol::LockMode heldMode() const noexcept;
    // The fencing token of the calling thread's holds, asked for when its grant did not bring
    // it. Throws std::system_error: errc::not_held, server_too_old, connection_lost,
    // protocol_error.
    std::uint64_t token();

    const std::string& pipeText() const noexcept { return pipeUtf8; }
    const std::string& nameText() const noexcept { return nameUtf8; }

  private:
    Connection* mine() const EXCLUDES(guard);
    void forgetMine() EXCLUDES(guard);
    void forgetEnded() EXCLUDES(guard);
    void forgetAll() EXCLUDES(guard);
    LockClient connectClient() const;
    std::unique_ptr<Connection> connect() const;
    Connection& prepare() EXCLUDES(guard);
    [[noreturn]] void lose(Connection& connection, const char* during);
    Connection& send(Connection& connection, std::uint32_t code, std::uint32_t needed,
                     const char* during);
    // Throws for an answer to a request in `mode` that is neither its echo nor what `allowed`
    // lets pass: would_deadlock for a Refused exclusive request (nothing changed, the
    // connection stays), protocol_error (the connection ended) for anything else.
    [[noreturn]] void refuse(std::uint32_t answer, protocol::LockMode mode, const char* what);
    // Counts the hold a request in `mode` got; `grant` is its answer's (zeros for an echo).
    void granted(Connection& connection, protocol::LockMode mode,
                 const protocol::GrantFields& grant) noexcept;
    // Whether the connection, on which the server sends nothing while the thread holds the
    // lock, has ended: looks without waiting.
    static bool endedWhileHolding(Connection& connection) noexcept;

    std::string pipeUtf8;
    std::string nameUtf8;
    std::u16string pipe;
    std::u16string name;
    std::chrono::milliseconds patience{0};

    // Guards the map only: each Connection is used by its own thread alone.
    mutable Guard guard;
    std::unordered_map<std::thread::id, std::unique_ptr<Connection>> connections GUARDED_BY(guard);
};

}  // namespace latch::detail
