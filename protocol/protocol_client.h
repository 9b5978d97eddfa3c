// The client side of the protocol (protocol/protocol.h, docs/protocol.md) over a LockClient:
// the handshake, try-lock, a Lock withdrawn through Cancel, shared locks, fencing tokens, and
// the registry's state, once or as it changes. Every failure is a ProtocolError that says what
// happened.
//
// Thread safety: as LockClient's: a LockClient, and a StateWatch, belongs to one thread at a
// time, and the records carry the id of the thread that calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/lock_client.h"
#include "protocol/protocol.h"

namespace latch {

class ProtocolError : public std::runtime_error {
  public:
    enum class Kind {
        CannotConnect,  // nobody serves the pipe, or the OS refused the connection
        Refused,        // the server runs as another user (or cannot be checked)
        TooOld,         // the server predates protocol 2, or lacks a feature asked for
        Lost,           // the connection ended, or no answer came in time
        Unexpected,     // the server sent something this protocol does not allow here
        WouldDeadlock,  // the server refused a lock that would wait for the session itself
    };

    // `what` is one sentence, ready to follow a program's name.
    ProtocolError(Kind kind, const std::string& what) : std::runtime_error(what), errorKind(kind) {}
    Kind kind() const noexcept { return errorKind; }

  private:
    Kind errorKind;
};

// LockClient::connect with its failures as ProtocolError: CannotConnect or Refused.
LockClient connectTo(std::u16string_view pipeName);

// What a Hello asks for unless told otherwise: everything but tokens, so a shared grant is
// answered with its echo and the state comes with modes, as from a server of version 3. A
// client that wants tokens asks for protocol::kAllFeatures: then its shared grants are
// answered Granted, and its states come with tokens.
inline constexpr std::uint32_t kWithoutTokens = protocol::kAllFeatures & ~protocol::TokenFeature;

// Sends Hello, asking for the features `asked`, and reads the server's answer: its version and
// features. TooOld when the server ends the connection instead (it predates the handshake), or
// when it lacks any of the features in `needed`. Lost when no answer comes within `timeout`.
protocol::HelloFields handshake(LockClient& client, std::uint32_t needed = 0,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                std::uint32_t asked = kWithoutTokens);

// The handshake (asking for `asked`), or where the server predates it (protocol version 1 ends
// the connection on the Hello), a new connection made by `reconnect`: that server serves the
// four codes of its version on a connection that begins with Open. Gives the server's
// features, 0 for version 1. Throws the handshake's other failures, and whatever `reconnect`
// throws.
std::uint32_t handshakeOrVersion1(LockClient& client, const std::function<void()>& reconnect,
                                  std::uint32_t asked = kWithoutTokens);

// Sends Token for the membership opened before and reads the TokenReply: what it holds now,
// zeros when nothing. `features` are the server's from the handshake: TooOld without
// TokenFeature (a server of version 3 ignores Token, and the reply would never come).
// Unexpected for another reply, or fields that contradict each other or the request; Lost when
// the connection ends.
protocol::GrantFields askToken(LockClient& client, std::u16string_view name,
                               std::uint32_t features);

// The code that asks for the lock in `mode` (Lock or SharedLock), and the code that tries it
// (TryLock or TrySharedLock). Exclusive for Free.
std::uint32_t lockCode(protocol::LockMode mode);
std::uint32_t tryLockCode(protocol::LockMode mode);

// Where a grant is reported (`grant` of tryLock, cancelLock and lockWithin): a shared request
// answered Granted gives its fields (the token, the mode and holds after the grant); an echo
// gives zeros, a grant without a token.

// Whether `answer` grants a request of `code`: its echo, or for a shared request a Granted
// whose fields agree with it (given in `grant`, when given; an echo leaves zeros there).
bool isGrant(const Request& answer, std::uint32_t code, protocol::GrantFields* grant = nullptr);

enum class TryResult { Granted, Busy };
// Sends TryLock (or TrySharedLock) for the membership opened before and reads the answer:
// Granted (one more hold, as Lock; for a share its echo or Granted) or Busy (nothing was
// queued). WouldDeadlock when the server refused it: an exclusive try from a session that holds
// a share.
TryResult tryLock(LockClient& client, std::u16string_view name,
                  protocol::LockMode mode = protocol::LockMode::Exclusive,
                  protocol::GrantFields* grant = nullptr);

enum class LockOutcome { Granted, Cancelled };
// After a Lock (or SharedLock) whose echo has not come: sends Cancel and reads the one reply
// the request gets. Granted when the grant came first (its echo, or Granted for a share: the
// lock is held and must be unlocked), Cancelled when the request left the queue.
LockOutcome cancelLock(LockClient& client, std::u16string_view name,
                       protocol::GrantFields* grant = nullptr);

// How lockWithin waits for the lock.
struct LockWait {
    protocol::LockMode mode = protocol::LockMode::Exclusive;
    // The longest wait; none: as long as it takes.
    std::optional<std::chrono::milliseconds> timeout{};
    // Whether a wait that runs out is withdrawn through Cancel. Without it (a server that
    // lacks Cancel) lockWithin gives false with the request still queued: only the end of the
    // connection withdraws it then, which the caller must bring about.
    bool cancel = true;
    // Called once, on the calling thread, when the grant has not come within `noticeAfter`
    // and the wait has time left.
    std::function<void()> notice{};
    std::chrono::milliseconds noticeAfter{0};
    // When given, called in place of lockWithin's own ProtocolError, and expected to throw:
    // `lost` when the connection is found ended while asking for the lock ("while asking for")
    // or waiting for it ("while waiting for"), `wrongAnswer` when the one reply to the request
    // is not its echo (nor a well-formed Granted, for a share). A withdrawal's failures are
    // cancelLock's.
    std::function<void(const char* during)> lost{};
    std::function<void()> wrongAnswer{};
};

// Lock (or SharedLock) as `wait` says; a wait that runs out is withdrawn through Cancel. True
// when the lock is held (its grant in `grant`, if given). WouldDeadlock as for tryLock.
bool lockWithin(LockClient& client, std::u16string_view name, const LockWait& wait,
                protocol::GrantFields* grant = nullptr);
// The same, waiting at most `timeout`.
bool lockWithin(LockClient& client, std::u16string_view name, std::chrono::milliseconds timeout,
                protocol::LockMode mode = protocol::LockMode::Exclusive);

// The registry's state, as one Status (after a handshake asking for `asked`) on a connection
// of its own. From a server of protocol version 3 it has every lock's mode, holders and
// waiters' modes, from one of version 4 each holder's token too (unless `asked` leaves tokens
// out). `form`, when given, is set to the layout the server sent.
std::vector<protocol::LockState> readStatus(std::u16string_view pipeName,
                                            protocol::StateForm* form = nullptr,
                                            std::uint32_t asked = protocol::kAllFeatures);

// A Watch on a connection of its own: the state now, then a new state after every change.
class StateWatch {
  public:
    // Connects, shakes hands (asking for `asked`, as readStatus) and asks for the watch. Throws
    // ProtocolError.
    static StateWatch start(std::u16string_view pipeName,
                            std::uint32_t asked = protocol::kAllFeatures);

    // The next state: the first call gives the state at the start. nullopt when `timeout`
    // passes first. Throws ProtocolError (Lost when the server ends the watch).
    std::optional<std::vector<protocol::LockState>> next(
        std::optional<std::chrono::milliseconds> timeout = {});
    // The number the server gave the last state read: 1 for the first, one more for each
    // state after it (a client that reads slowly gets fewer states, never an old one last).
    std::uint32_t number() const noexcept { return stateNumber; }
    // The layout of every state this watch reads: WithModes from a server of version 3,
    // WithTokens from one of version 4 (unless tokens were left out of `asked`).
    protocol::StateForm stateForm() const noexcept { return form; }

  private:
    StateWatch(LockClient client, protocol::StateForm form)
        : client(std::move(client)), form(form) {}

    LockClient client;
    protocol::StateForm form;
    std::uint32_t stateNumber = 0;
};

}  // namespace latch
