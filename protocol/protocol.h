// The wire protocol beyond the four request codes of request.h: the handshake, try-lock,
// cancel and the registry's state (status and watch), as docs/protocol.md describes them byte
// by byte. Server and clients both build and read these messages here.
//
// Everything here is a plain value or a pure function: thread-compatible like any struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/request.h"

namespace latch::protocol {

// The protocol a server or client speaks: 1 is the four codes alone (a server that predates
// the handshake), 2 adds the handshake, try-lock, cancel, status and watch, 3 shared locks,
// 4 fencing tokens.
inline constexpr std::uint32_t kVersion = 4;

// Codes a client sends, each in a 520-byte Request record.
enum ClientCode : std::uint32_t {
    Hello = 100,    // before Open: which protocol the client speaks; answered by HelloReply
    TryLock = 101,  // after Open: Lock if it can be granted at once, else a Busy reply
    Cancel = 102,   // after Open: withdraws this session's queued Lock (a Cancelled reply)
    Status = 103,   // before Open: the registry's state; the session goes on before Open
    Watch = 104,    // instead of Open: the state now and after every change, until the end
    SharedLock = 105,     // after Open: Lock, for a share of the lock
    TrySharedLock = 106,  // after Open: TryLock, for a share of the lock
    Token = 107,          // after Open: the token of this membership's hold (a TokenReply)
};

// Codes the server sends back.
enum ServerCode : std::uint32_t {
    HelloReply = 200,  // 520 bytes: the server's version and features
    Busy = 201,        // 520 bytes: the TryLock record, this code in place of TryLock
    Cancelled = 202,   // 520 bytes: the queued Lock record, this code in place of Lock
    StatePart = 203,   // 8-byte header and up to kMaxPartPayload bytes of a state document
    StateEnd = 204,    // 520 bytes: the state document is complete
    Refused = 205,     // 520 bytes: a request that would deadlock its session, this code in its place
    TokenReply = 206,  // 520 bytes: answers Token with GrantFields
    Granted = 207,     // 520 bytes: GrantFields, in place of the echo of a granted SharedLock or
                       // TrySharedLock to a session whose Hello set TokenFeature
};

// What a server offers, as bits of the HelloReply's feature word.
enum Feature : std::uint32_t {
    TryLockFeature = 1u << 0,
    CancelFeature = 1u << 1,
    StatusFeature = 1u << 2,
    WatchFeature = 1u << 3,
    // SharedLock, TrySharedLock and Refused; a client whose Hello sets it gets the state
    // document with modes (StateForm::WithModes) from then on.
    SharedFeature = 1u << 4,
    // Token, TokenReply and Granted; a client whose Hello sets it gets Granted for its shared
    // grants and the state document with tokens (StateForm::WithTokens) from then on.
    TokenFeature = 1u << 5,
};
inline constexpr std::uint32_t kAllFeatures = TryLockFeature | CancelFeature | StatusFeature |
                                              WatchFeature | SharedFeature | TokenFeature;

// A StatePart message: threadId (4), code (4), payload; never more than kMaxMessage bytes.
inline constexpr std::size_t kMaxMessage = 64 * 1024;
inline constexpr std::size_t kPartHeader = 8;
inline constexpr std::size_t kMaxPartPayload = kMaxMessage - kPartHeader;

// The name field of a Hello or HelloReply record: version, then features, each a
// little-endian 32-bit word; the rest of the field is zero.
struct HelloFields {
    std::uint32_t version = 0;
    std::uint32_t features = 0;
};
Request helloRecord(std::uint32_t threadId, std::uint32_t code, HelloFields fields);
HelloFields helloFields(const Request& record);

// The name field of a StateEnd record: four little-endian 32-bit words, the rest zero.
struct EndFields {
    std::uint32_t documentBytes = 0;  // the payloads of the parts, together
    std::uint32_t parts = 0;          // how many StatePart messages came before
    std::uint32_t locks = 0;          // how many names the document lists
    std::uint32_t number = 0;         // 1 for the first state on this connection, then 2, …
};
Request endRecord(std::uint32_t threadId, EndFields fields);
EndFields endFields(const Request& record);

// How a lock is held, or what a waiter waits for, as the state document with modes gives it.
enum class LockMode : std::uint32_t { Free = 0, Exclusive = 1, Shared = 2 };

// One holding membership: its thread id, how many holds it has, and the fencing token of its
// grant (0 in a state that carries no tokens).
struct HolderState {
    std::uint32_t threadId = 0;
    std::uint32_t holdCount = 0;
    std::uint64_t token = 0;

    bool operator==(const HolderState&) const = default;
};

// One named lock as the state shows it.
struct LockState {
    std::u16string name;
    std::vector<std::uint32_t> users;         // thread ids, the most recent open first
    std::optional<std::uint32_t> ownerIndex;  // the entry of `users` that has the owner mark
    // The exclusive holder, or the share held longest; 0 holds when free. holdCount is the
    // holds of every holder together.
    std::optional<std::uint32_t> holderId;
    std::uint32_t holdCount = 0;
    std::vector<std::uint32_t> waiters;       // thread ids, the first in the queue first

    // Complete in every state the server makes; a document without modes carries none of
    // these, and decodes with `mode` Free, no holders and no waiter modes.
    LockMode mode = LockMode::Free;
    std::vector<HolderState> holders;   // the exclusive holder, or every share, earliest first
    std::vector<LockMode> waiterModes;  // what each entry of `waiters` waits for

    bool operator==(const LockState&) const = default;
};

// The layouts of the state document: Plain is protocol version 2's, which every client gets
// unless its Hello asked for more; WithModes (shared locks asked for) adds each lock's mode,
// every holder with its holds and each waiter's mode; WithTokens (tokens asked for) is
// WithModes with each holder's token.
enum class StateForm { Plain, WithModes, WithTokens };

// The name field of a TokenReply or Granted record, as docs/protocol.md lays it out: what the
// membership holds after the request it answers.
struct GrantFields {
    std::uint64_t token = 0;  // the hold's fencing token; 0 when nothing is held
    LockMode mode = LockMode::Free;
    std::uint32_t holdCount = 0;
    std::uint32_t requestCode = 0;  // Token, SharedLock or TrySharedLock
};
Request grantRecord(std::uint32_t threadId, std::uint32_t code, GrantFields fields);
// nullopt when the fields contradict each other: a mode above Shared, or a hold without a token
// or count (or a token or count without a hold).
std::optional<GrantFields> grantFields(const Request& record);

// The state document: every lock in name order, encoded as docs/protocol.md says.
std::string encodeState(const std::vector<LockState>& locks, StateForm form = StateForm::Plain);
// How many locks a state document lists (its first word), without decoding the rest.
std::uint32_t stateLockCount(std::string_view document);
// nullopt when `document` is not a whole, well-formed state document of `form`. A document
// WithModes or WithTokens also gives holderId and holdCount as a Plain one has them.
std::optional<std::vector<LockState>> decodeState(std::string_view document,
                                                  StateForm form = StateForm::Plain);

// The StatePart messages that carry `document`, in order (at least one, also when it is
// short), each at most kMaxMessage bytes.
std::vector<std::string> stateParts(std::uint32_t threadId, std::string_view document);

// The payload of a StatePart message; nullopt when `message` is not one.
std::optional<std::string_view> partPayload(std::span<const std::byte> message);

}  // namespace latch::protocol
