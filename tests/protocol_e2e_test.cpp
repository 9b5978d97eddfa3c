// Protocol versions 2 to 4 against a real latchyard: every new code in every state of a session,
// as a table; the handshake with a server that predates it; Cancel racing the grant; fencing
// tokens in Token's reply, in Granted and in the state; the state through Status and Watch
// while clients come, go, lock and unlock, in each form a Hello can ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/lock_client.h"
#include "platform/system.h"
#include "protocol/protocol.h"
#include "protocol/protocol_client.h"
#include "protocol/request.h"
#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/old_server.h"
#include "tests/support/resources.h"
#include "tests/support/server_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

using protocol::LockState;

constexpr std::size_t kReadCapacity = protocol::kMaxMessage + 1;

// Reads the next reply and names it: L the echo of a Lock, T of a TryLock, l of a SharedLock, t
// of a TrySharedLock, B busy, C cancelled, R refused, H the server's hello, S a whole state (its
// parts and its end), K a TokenReply for a membership that holds nothing and k for one that
// holds, G a Granted, E the connection's end, ? a message this protocol does not allow, W
// nothing within the deadline.
char nextReply(TestClient& client) {
    std::size_t parts = 0;
    std::string document;
    for (;;) {
        auto message = client.receive(kReadCapacity);
        if (!readyWithin(message, 20s)) {
            return 'W';
        }
        const std::optional<std::vector<std::byte>> bytes = message.get();
        if (!bytes) {
            return 'E';
        }
        if (const auto payload = protocol::partPayload(*bytes)) {
            document += *payload;
            ++parts;
            continue;
        }
        if (bytes->size() != kRequestSize) {
            return '?';
        }
        Request record;
        std::memcpy(&record, bytes->data(), kRequestSize);
        if (record.threadId != client.threadId()) {
            return '?';
        }
        switch (record.command) {
            case protocol::Lock:
                return parts == 0 ? 'L' : '?';
            case protocol::TryLock:
                return parts == 0 ? 'T' : '?';
            case protocol::SharedLock:
                return parts == 0 ? 'l' : '?';
            case protocol::TrySharedLock:
                return parts == 0 ? 't' : '?';
            case protocol::Refused:
                return parts == 0 ? 'R' : '?';
            case protocol::Busy:
                return parts == 0 ? 'B' : '?';
            case protocol::Cancelled:
                return parts == 0 ? 'C' : '?';
            case protocol::TokenReply: {
                const auto fields = protocol::grantFields(record);
                if (parts != 0 || !fields || fields->requestCode != protocol::Token) {
                    return '?';
                }
                return fields->mode == protocol::LockMode::Free ? 'K' : 'k';
            }
            case protocol::Granted: {
                const auto fields = protocol::grantFields(record);
                return parts == 0 && fields && fields->mode != protocol::LockMode::Free &&
                               (fields->requestCode == protocol::SharedLock ||
                                fields->requestCode == protocol::TrySharedLock)
                           ? 'G'
                           : '?';
            }
            case protocol::HelloReply: {
                const protocol::HelloFields fields = protocol::helloFields(record);
                return parts == 0 && fields.version == protocol::kVersion &&
                               fields.features == protocol::kAllFeatures
                           ? 'H'
                           : '?';
            }
            case protocol::StateEnd: {
                const protocol::EndFields end = protocol::endFields(record);
                const auto state = protocol::decodeState(document);
                return state && end.parts == parts && end.documentBytes == document.size() &&
                               end.locks == state->size()
                           ? 'S'
                           : '?';
            }
            default:
                return '?';
        }
    }
}

// The next message on `client`'s connection as a record; nullopt unless one of 520 bytes comes
// within the deadline.
std::optional<Request> nextRecord(TestClient& client) {
    auto message = client.receive(kReadCapacity);
    if (!readyWithin(message, 20s)) {
        return std::nullopt;
    }
    const std::optional<std::vector<std::byte>> bytes = message.get();
    if (!bytes || bytes->size() != kRequestSize) {
        return std::nullopt;
    }
    Request record;
    std::memcpy(&record, bytes->data(), kRequestSize);
    return record;
}

bool sameBytes(const Request& a, const Request& b) {
    return std::memcmp(&a, &b, kRequestSize) == 0;
}

// The record `client` sends for `code` on `name`, with units after the name's end that mean
// nothing, so that an echo that is the request byte for byte shows it.
Request requestWithTail(const TestClient& client, std::uint32_t code, std::u16string_view name) {
    Request record = client.request(code);
    record.name.fill(u'z');
    record.setName(name);
    return record;
}

// What a membership holds as a TokenReply or Granted says it.
struct Held {
    std::uint64_t token = 0;
    protocol::LockMode mode = protocol::LockMode::Free;
    std::uint32_t holds = 0;
    std::uint32_t code = 0;  // the reply's code
    std::uint32_t requestCode = 0;
};

// The next reply as a TokenReply or Granted to `client`; code 0 when it is neither, or is not
// well formed.
Held nextHeld(TestClient& client) {
    const std::optional<Request> record = nextRecord(client);
    if (!record || record->threadId != client.threadId() ||
        (record->command != protocol::TokenReply && record->command != protocol::Granted)) {
        return Held{};
    }
    const std::optional<protocol::GrantFields> fields = protocol::grantFields(*record);
    if (!fields) {
        return Held{};
    }
    return Held{fields->token, fields->mode, fields->holdCount, record->command,
                fields->requestCode};
}

// Asks with Token what `client`'s membership holds.
Held tokenOf(TestClient& client, std::u16string_view name) {
    if (!client.send(protocol::Token, name)) {
        return Held{};
    }
    const Held held = nextHeld(client);
    return held.code == protocol::TokenReply && held.requestCode == protocol::Token ? held : Held{};
}

// Sends a Hello as a client of `version` that asks for `features` would, and checks the answer:
// version 4 and every feature (63), whatever the client asked.
void shakeHands(TestClient& client, std::uint32_t version, std::uint32_t features);

// The features a client of protocol version 3 asks for: everything but tokens.
constexpr std::uint32_t kVersion3Features = 31;

// What the session has been brought to before the record under test.
enum class Before {
    Fresh,            // connected, nothing sent
    Opened,           // Open sent, the lock free
    Holding,          // Open and Lock, granted
    Contended,        // Open sent, another client holds the lock
    Queued,           // Open and Lock, queued behind another client that holds it
    Sharing,          // Open and SharedLock, granted
    SharedContended,  // Open sent, another client holds a share
    QueuedShared,     // Open and SharedLock, queued behind another client that holds the lock
};

struct Row {
    const char* title;
    Before before;
    std::uint32_t code;
    // The replies to the record, in order. In the queued state, '|' is where the holder
    // unlocks. E: the connection ends.
    const char* replies;
    // The subject's membership afterwards, as the state shows it: "none", "open", "queued",
    // "holding×N" (exclusively) or "sharing×N". Unless the session has ended, a probe then
    // shows it still answers: Hello when it has no membership, TryLock otherwise.
    const char* next;
    bool zeroThreadId = false;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.title;
}

const Row kRows[] = {
    // Before Open: the handshake and Status are answered and the session goes on; any other
    // new code ends the session without a reply, as every code but Open did before.
    {"FreshHelloIsAnswered", Before::Fresh, protocol::Hello, "H", "none"},
    {"FreshHelloWithThreadIdZeroEnds", Before::Fresh, protocol::Hello, "E", "none", true},
    {"FreshStatusSendsTheStateAndTheSessionGoesOn", Before::Fresh, protocol::Status, "S", "none"},
    {"FreshStatusWithThreadIdZeroEnds", Before::Fresh, protocol::Status, "E", "none", true},
    {"FreshTryLockEnds", Before::Fresh, protocol::TryLock, "E", "none"},
    {"FreshCancelEnds", Before::Fresh, protocol::Cancel, "E", "none"},
    {"FreshReplyCodeEnds", Before::Fresh, protocol::Busy, "E", "none"},
    {"FreshCodeFourEndsAsBefore", Before::Fresh, 4, "E", "none"},
    // After Open: Hello, Status, Watch and a Cancel with nothing queued are codes without
    // meaning, ignored.
    {"OpenedHelloIsIgnored", Before::Opened, protocol::Hello, "", "open"},
    {"OpenedStatusIsIgnored", Before::Opened, protocol::Status, "", "open"},
    {"OpenedWatchIsIgnored", Before::Opened, protocol::Watch, "", "open"},
    {"OpenedCancelWithNothingQueuedIsIgnored", Before::Opened, protocol::Cancel, "", "open"},
    {"OpenedTryLockIsGranted", Before::Opened, protocol::TryLock, "T", "holding×1"},
    {"OpenedTryLockWithThreadIdZeroEnds", Before::Opened, protocol::TryLock, "E", "none", true},
    {"HoldingTryLockCountsOneMoreHold", Before::Holding, protocol::TryLock, "T", "holding×2"},
    {"HoldingCancelIsIgnored", Before::Holding, protocol::Cancel, "", "holding×1"},
    {"HoldingLockIsEchoedAtOnce", Before::Holding, protocol::Lock, "L", "holding×2"},
    {"ContendedTryLockIsBusyAndQueuesNothing", Before::Contended, protocol::TryLock, "B", "open"},
    {"ContendedCancelIsIgnored", Before::Contended, protocol::Cancel, "", "open"},
    // While a Lock is queued: Cancel is carried out at once; Close and thread id 0 end the
    // session at once; anything else waits for the grant and is then carried out.
    {"QueuedCancelWithdrawsTheLock", Before::Queued, protocol::Cancel, "C", "open"},
    {"QueuedCancelWithThreadIdZeroEnds", Before::Queued, protocol::Cancel, "E", "none", true},
    {"QueuedTryLockWaitsForTheGrant", Before::Queued, protocol::TryLock, "|LT", "holding×2"},
    {"QueuedHelloWaitsAndIsIgnored", Before::Queued, protocol::Hello, "|L", "holding×1"},
    {"QueuedStatusWaitsAndIsIgnored", Before::Queued, protocol::Status, "|L", "holding×1"},
    {"QueuedLockWaitsAndCountsOneMoreHold", Before::Queued, protocol::Lock, "|LL", "holding×2"},
    {"QueuedUnlockWaitsForTheGrant", Before::Queued, protocol::Unlock, "|L", "open"},
    {"QueuedCloseEnds", Before::Queued, protocol::Close, "E", "none"},
    // Shared locks. Before Open the new codes end the session, as Lock does.
    {"FreshSharedLockEnds", Before::Fresh, protocol::SharedLock, "E", "none"},
    {"FreshTrySharedLockEnds", Before::Fresh, protocol::TrySharedLock, "E", "none"},
    {"FreshRefusedCodeEnds", Before::Fresh, protocol::Refused, "E", "none"},
    {"OpenedSharedLockIsEchoed", Before::Opened, protocol::SharedLock, "l", "sharing×1"},
    {"OpenedTrySharedLockIsGranted", Before::Opened, protocol::TrySharedLock, "t", "sharing×1"},
    {"OpenedSharedLockWithThreadIdZeroEnds", Before::Opened, protocol::SharedLock, "E", "none",
     true},
    {"OpenedRefusedCodeIsIgnored", Before::Opened, protocol::Refused, "", "open"},
    // An exclusive holder's shared request is one more exclusive hold.
    {"HoldingSharedLockCountsOneMoreExclusiveHold", Before::Holding, protocol::SharedLock, "l",
     "holding×2"},
    {"HoldingTrySharedLockCountsOneMoreExclusiveHold", Before::Holding, protocol::TrySharedLock,
     "t", "holding×2"},
    {"SharingSharedLockCountsOneMoreShareHold", Before::Sharing, protocol::SharedLock, "l",
     "sharing×2"},
    {"SharingTrySharedLockCountsOneMoreShareHold", Before::Sharing, protocol::TrySharedLock, "t",
     "sharing×2"},
    {"SharingLockIsRefusedAndChangesNothing", Before::Sharing, protocol::Lock, "R", "sharing×1"},
    {"SharingTryLockIsRefusedAndChangesNothing", Before::Sharing, protocol::TryLock, "R",
     "sharing×1"},
    {"SharingUnlockReleasesTheShare", Before::Sharing, protocol::Unlock, "", "open"},
    {"SharingCancelIsIgnored", Before::Sharing, protocol::Cancel, "", "sharing×1"},
    {"SharingCloseEnds", Before::Sharing, protocol::Close, "E", "none"},
    {"ContendedTrySharedLockIsBusy", Before::Contended, protocol::TrySharedLock, "B", "open"},
    {"SharedContendedSharedLockIsEchoed", Before::SharedContended, protocol::SharedLock, "l",
     "sharing×1"},
    {"SharedContendedTrySharedLockIsGranted", Before::SharedContended, protocol::TrySharedLock, "t",
     "sharing×1"},
    {"SharedContendedTryLockIsBusy", Before::SharedContended, protocol::TryLock, "B", "open"},
    // While a SharedLock is queued the rule is Lock's: Cancel and Close at once, the rest after
    // the grant.
    {"QueuedSharedCancelWithdrawsTheSharedLock", Before::QueuedShared, protocol::Cancel, "C",
     "open"},
    {"QueuedSharedCloseEnds", Before::QueuedShared, protocol::Close, "E", "none"},
    {"QueuedSharedUnlockWaitsForTheGrant", Before::QueuedShared, protocol::Unlock, "|l", "open"},
    {"QueuedSharedTrySharedLockWaitsAndCountsOneMoreShareHold", Before::QueuedShared,
     protocol::TrySharedLock, "|lt", "sharing×2"},
    {"QueuedSharedLockWaitsAndIsThenRefused", Before::QueuedShared, protocol::Lock, "|lR",
     "sharing×1"},
    {"QueuedSharedLockAfterALockWaitsAndCountsOneMoreExclusiveHold", Before::Queued,
     protocol::SharedLock, "|Ll", "holding×2"},
    // Tokens: Token ends a fresh session like Lock; after Open it is answered at once with
    // what is held (nothing: zeros), changing nothing; while queued it waits for the grant.
    // The new server codes mean nothing from a client.
    {"FreshTokenEnds", Before::Fresh, protocol::Token, "E", "none"},
    {"FreshTokenReplyCodeEnds", Before::Fresh, protocol::TokenReply, "E", "none"},
    {"FreshGrantedCodeEnds", Before::Fresh, protocol::Granted, "E", "none"},
    {"OpenedTokenAnswersNothingHeld", Before::Opened, protocol::Token, "K", "open"},
    {"OpenedTokenWithThreadIdZeroEnds", Before::Opened, protocol::Token, "E", "none", true},
    {"OpenedGrantedCodeIsIgnored", Before::Opened, protocol::Granted, "", "open"},
    {"HoldingTokenAnswersTheHold", Before::Holding, protocol::Token, "k", "holding×1"},
    {"SharingTokenAnswersTheShare", Before::Sharing, protocol::Token, "k", "sharing×1"},
    {"ContendedTokenAnswersNothingHeld", Before::Contended, protocol::Token, "K", "open"},
    {"QueuedTokenWaitsForTheGrant", Before::Queued, protocol::Token, "|Lk", "holding×1"},
    {"QueuedSharedTokenWaitsForTheGrant", Before::QueuedShared, protocol::Token, "|lk",
     "sharing×1"},
};

// The subject's membership of `name` in `state`, in a Row's words.
std::string membership(const std::vector<LockState>& state, std::u16string_view name,
                       platform::ThreadId subject) {
    for (const LockState& lock : state) {
        if (lock.name != name) {
            continue;
        }
        for (const protocol::HolderState& holder : lock.holders) {
            if (holder.threadId == subject) {
                return (lock.mode == protocol::LockMode::Shared ? "sharing×" : "holding×") +
                       std::to_string(holder.holdCount);
            }
        }
        if (std::find(lock.waiters.begin(), lock.waiters.end(), subject) != lock.waiters.end()) {
            return "queued";
        }
        if (std::find(lock.users.begin(), lock.users.end(), subject) != lock.users.end()) {
            return "open";
        }
    }
    return "none";
}

class ProtocolServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new ServerProcess("proto"); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void TearDown() override { EXPECT_TRUE(server->healthy()) << server->errors(); }

    static const std::string& pipe() { return server->pipeName(); }
    static std::u16string pipe16() { return fromUtf8(server->pipeName()); }

    // Polls the state until `done` holds for it.
    static bool stateUntil(const std::function<bool(const std::vector<LockState>&)>& done) {
        return pollUntil([&] { return done(readStatus(pipe16())); });
    }
    static const LockState* find(const std::vector<LockState>& state, std::u16string_view name) {
        for (const LockState& lock : state) {
            if (lock.name == name) {
                return &lock;
            }
        }
        return nullptr;
    }

    // Cancel racing the grant, for a Lock or a SharedLock.
    // With `tokens`, the waiter's Hello asks for them.
    static void raceCancelAgainstTheGrant(protocol::LockMode mode, bool tokens = false);

    static ServerProcess* server;
};

ServerProcess* ProtocolServer::server = nullptr;

class ProtocolRules : public ProtocolServer, public ::testing::WithParamInterface<Row> {};

TEST_P(ProtocolRules, StateRecordReplyNextState) {
    const Row& row = GetParam();
    const std::u16string name = fromUtf8(row.title);
    TestClient subject(pipe());
    TestClient holder(pipe());
    ASSERT_TRUE(subject.connected() && holder.connected());
    const bool queuedBefore = row.before == Before::Queued || row.before == Before::QueuedShared;
    const bool contended =
        row.before == Before::Contended || queuedBefore || row.before == Before::SharedContended;
    if (contended) {
        const bool share = row.before == Before::SharedContended;
        ASSERT_TRUE(holder.send(protocol::Open, name));
        ASSERT_TRUE(holder.send(
            lockCode(share ? protocol::LockMode::Shared : protocol::LockMode::Exclusive), name));
        ASSERT_EQ(nextReply(holder), share ? 'l' : 'L');
    }
    if (row.before != Before::Fresh) {
        ASSERT_TRUE(subject.send(protocol::Open, name));
    }
    if (row.before == Before::Holding) {
        ASSERT_TRUE(subject.send(protocol::Lock, name));
        ASSERT_EQ(nextReply(subject), 'L');
    }
    if (row.before == Before::Sharing) {
        ASSERT_TRUE(subject.send(protocol::SharedLock, name));
        ASSERT_EQ(nextReply(subject), 'l');
    }
    const platform::ThreadId id = subject.threadId();
    const std::string before = row.before == Before::Fresh     ? "none"
                               : row.before == Before::Holding ? "holding×1"
                               : row.before == Before::Sharing ? "sharing×1"
                               : queuedBefore                  ? "queued"
                                                               : "open";
    if (queuedBefore) {
        ASSERT_TRUE(subject.send(
            lockCode(row.before == Before::QueuedShared ? protocol::LockMode::Shared
                                                        : protocol::LockMode::Exclusive),
            name));
    }
    ASSERT_TRUE(
        stateUntil([&](const auto& state) { return membership(state, name, id) == before; }));

    Request record = subject.request(row.code, name);
    if (row.zeroThreadId) {
        record.threadId = 0;
    }
    ASSERT_TRUE(subject.send(record));
    std::string replies;
    bool released = false;
    for (const char* expected = row.replies; *expected != '\0'; ++expected) {
        if (*expected == '|') {
            ASSERT_TRUE(holder.send(protocol::Unlock, name));
            released = true;
            replies += '|';
            continue;
        }
        replies += nextReply(subject);
        if (replies.back() == 'E' || replies.back() == 'W') {
            break;
        }
    }
    EXPECT_EQ(replies, row.replies);
    EXPECT_TRUE(stateUntil([&](const auto& state) {
        return membership(state, name, id) == row.next;
    })) << "now "
        << membership(readStatus(pipe16()), name, id) << ", not " << row.next;
    const bool ended = std::string_view(row.replies).ends_with('E');
    if (!ended) {
        // The session still answers: nothing was left to read before the probe's reply.
        const std::string_view next = row.next;
        const bool member = next != "none";
        ASSERT_TRUE(subject.send(member ? protocol::TryLock : protocol::Hello, name));
        const bool busy = contended && !released && !next.starts_with("h");
        // A share holder's TryLock is an upgrade: refused.
        EXPECT_EQ(nextReply(subject), !member                 ? 'H'
                                      : next.starts_with("s") ? 'R'
                                      : busy                  ? 'B'
                                                              : 'T');
    }
    // Whatever happened, the lock is not left with anyone who has gone.
    holder.disconnect();
    subject.disconnect();
    EXPECT_TRUE(stateUntil(
        [&](const std::vector<LockState>& state) { return find(state, name) == nullptr; }));
}

INSTANTIATE_TEST_SUITE_P(Codes, ProtocolRules, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.title);
                         });

// ---- The client side ----------------------------------------------------------------------------

TEST_F(ProtocolServer, HandshakeTellsTheServersVersionAndFeatures) {
    LockClient client = connectTo(pipe16());
    const protocol::HelloFields fields = handshake(client, protocol::kAllFeatures);
    EXPECT_EQ(fields.version, protocol::kVersion);
    EXPECT_EQ(fields.features, protocol::kAllFeatures);
}

TEST(OldServerTest, NewClientRecognisesAServerWithoutTheHandshake) {
    OldServer old;
    LockClient client = connectTo(fromUtf8(old.pipeName()));
    try {
        handshake(client);
        FAIL() << "the handshake passed";
    } catch (const ProtocolError& error) {
        EXPECT_EQ(error.kind(), ProtocolError::Kind::TooOld);
        EXPECT_NE(std::string(error.what()).find("does not support protocol version 2"),
                  std::string::npos)
            << error.what();
    }
    try {
        readStatus(fromUtf8(old.pipeName()));
        FAIL() << "a status from an old server";
    } catch (const ProtocolError& error) {
        EXPECT_EQ(error.kind(), ProtocolError::Kind::TooOld) << error.what();
    }
    EXPECT_EQ(old.sessions(), 2);
}

TEST_F(ProtocolServer, ClientCallsTryLockCancelAndLockWithin) {
    const std::u16string name = u"client-calls";
    TestClient holder(pipe());
    ASSERT_TRUE(holder.send(protocol::Open, name));
    ASSERT_TRUE(holder.send(protocol::Lock, name));
    ASSERT_EQ(nextReply(holder), 'L');
    std::thread([&] {
        LockClient client = connectTo(pipe16());
        handshake(client, protocol::TryLockFeature | protocol::CancelFeature);
        ASSERT_TRUE(client.send(protocol::Open, name));
        EXPECT_EQ(tryLock(client, name), TryResult::Busy);
        EXPECT_FALSE(lockWithin(client, name, 50ms));  // queued, then withdrawn
        ASSERT_TRUE(holder.send(protocol::Unlock, name));
        EXPECT_TRUE(lockWithin(client, name, 20s));
        EXPECT_EQ(tryLock(client, name), TryResult::Granted);
        client.close();
    }).join();
}

TEST_F(ProtocolServer, LostConnectionIsSaidAsSuch) {
    std::thread([&] {
        LockClient client = connectTo(pipe16());
        handshake(client);
        ASSERT_TRUE(client.send(protocol::Close, u""));  // before Open: the session ends
        try {
            tryLock(client, u"x");
            FAIL() << "a try-lock on an ended session";
        } catch (const ProtocolError& error) {
            EXPECT_EQ(error.kind(), ProtocolError::Kind::Lost) << error.what();
            EXPECT_NE(std::string(error.what()).find("lost the connection"), std::string::npos);
        }
    }).join();
    try {
        connectTo(u"latch-nobody-serves-this-" + fromUtf8(uniqueSuffix()));
        FAIL() << "connected to nobody";
    } catch (const ProtocolError& error) {
        EXPECT_EQ(error.kind(), ProtocolError::Kind::CannotConnect) << error.what();
    }
}

// ---- Cancel racing the grant
// ----------------------------------------------------------------------

// The holder unlocks just as the waiter cancels. Exactly one reply answers the waiter's Lock
// (its echo or "cancelled"), nothing else follows, and the waiter then leaves, holding or not:
// the holder is granted again every round, so the lock never stays with a client that has gone.
void ProtocolServer::raceCancelAgainstTheGrant(protocol::LockMode mode, bool tokens) {
    const std::uint32_t code = lockCode(mode);
    const bool shared = mode == protocol::LockMode::Shared;
    const char echoed = shared ? (tokens ? 'G' : 'l') : 'L';
    const std::u16string name =
        std::u16string(shared ? u"race-shared" : u"race") + (tokens ? u"-tokens" : u"");
    TestClient holder(pipe());
    ASSERT_TRUE(holder.send(protocol::Open, name));
    constexpr int kRounds = 100;
    int granted = 0;
    int cancelled = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(holder.send(protocol::Lock, name));
        ASSERT_EQ(nextReply(holder), 'L');
        TestClient waiter(pipe());
        if (tokens) {
            shakeHands(waiter, protocol::kVersion, protocol::kAllFeatures);
        }
        ASSERT_TRUE(waiter.send(protocol::Open, name));
        ASSERT_TRUE(waiter.send(code, name));
        const platform::ThreadId id = waiter.threadId();
        ASSERT_TRUE(stateUntil([&](const std::vector<LockState>& state) {
            const LockState* lock = find(state, name);
            return lock != nullptr && lock->waiters == std::vector<std::uint32_t>{id};
        }));
        // Both sends leave their threads together.
        auto unlock = std::async(std::launch::async, [&] { return holder.send(protocol::Unlock, name); });
        ASSERT_TRUE(waiter.send(protocol::Cancel, name));
        ASSERT_TRUE(unlock.get());
        const char first = nextReply(waiter);
        ASSERT_TRUE(first == echoed || first == 'C') << first;
        (first == echoed ? granted : cancelled) += 1;
        // The next reply is the probe's: the lock is the waiter's already, or will be once the
        // holder's unlock is carried out.
        ASSERT_TRUE(waiter.send(code, name));
        ASSERT_EQ(nextReply(waiter), echoed);
    }  // the waiter goes, holding
    // The last waiter has gone too: the holder gets the lock again.
    ASSERT_TRUE(holder.send(protocol::Lock, name));
    EXPECT_EQ(nextReply(holder), 'L');
    std::cout << "cancel racing the grant: " << granted << " granted first, " << cancelled
              << " cancelled first\n";
}

TEST_F(ProtocolServer, CancelRacingTheGrantGetsExactlyOneReply) {
    raceCancelAgainstTheGrant(protocol::LockMode::Exclusive);
}

// A waiting SharedLock is withdrawn alike: its echo or "cancelled", never both.
TEST_F(ProtocolServer, CancelOfASharedLockRacingTheGrantGetsExactlyOneReply) {
    raceCancelAgainstTheGrant(protocol::LockMode::Shared);
}

// After a Hello with bit 5, Granted counts as the echo: Granted or Cancelled, never both.
TEST_F(ProtocolServer, CancelOfASharedLockRacingTheGrantAfterTokensGetsGrantedOrCancelled) {
    raceCancelAgainstTheGrant(protocol::LockMode::Shared, true);
}
// A Lock's echo stays the echo after bit 5.
TEST_F(ProtocolServer, CancelRacingTheGrantAfterTokensGetsTheEchoOrCancelled) {
    raceCancelAgainstTheGrant(protocol::LockMode::Exclusive, true);
}

// ---- Fencing tokens ----------------------------------------------------------------------------

// Token answers what the membership holds: zeros before a grant, then the grant's token, kept
// by every count-up (a TryLock, an exclusive holder's SharedLock), zeros after the last
// Unlock, and a higher token for the next grant. A Lock's and a TryLock's echo is the request
// byte for byte, with bit 5 in the Hello or without; an exclusive holder's SharedLock is
// answered Granted (mode 1, its token) after bit 5 and echoed without.
TEST_F(ProtocolServer, TokenAnswersTheHoldAndTheLockEchoStaysTheRequest) {
    for (const bool tokens : {false, true}) {
        SCOPED_TRACE(tokens ? "bit 5" : "no bit 5");
        const std::u16string name = tokens ? u"token-hold-5" : u"token-hold-3";
        TestClient client(pipe());
        shakeHands(client, protocol::kVersion, tokens ? protocol::kAllFeatures : kVersion3Features);
        ASSERT_TRUE(client.send(protocol::Open, name));
        const Held none = tokenOf(client, name);
        EXPECT_EQ(none.code, protocol::TokenReply);
        EXPECT_EQ(none.token, 0u);
        EXPECT_EQ(none.mode, protocol::LockMode::Free);
        EXPECT_EQ(none.holds, 0u);

        const Request lock = requestWithTail(client, protocol::Lock, name);
        ASSERT_TRUE(client.send(lock));
        const std::optional<Request> echo = nextRecord(client);
        ASSERT_TRUE(echo && sameBytes(*echo, lock));
        const Held first = tokenOf(client, name);
        EXPECT_NE(first.token, 0u);
        EXPECT_EQ(first.mode, protocol::LockMode::Exclusive);
        EXPECT_EQ(first.holds, 1u);

        const Request tryLock = requestWithTail(client, protocol::TryLock, name);
        ASSERT_TRUE(client.send(tryLock));
        const std::optional<Request> tryEcho = nextRecord(client);
        ASSERT_TRUE(tryEcho && sameBytes(*tryEcho, tryLock));
        const Held counted = tokenOf(client, name);
        EXPECT_EQ(counted.token, first.token);
        EXPECT_EQ(counted.holds, 2u);

        const Request shared = requestWithTail(client, protocol::SharedLock, name);
        ASSERT_TRUE(client.send(shared));
        if (tokens) {
            const Held granted = nextHeld(client);
            EXPECT_EQ(granted.code, protocol::Granted);
            EXPECT_EQ(granted.requestCode, protocol::SharedLock);
            EXPECT_EQ(granted.token, first.token);
            EXPECT_EQ(granted.mode, protocol::LockMode::Exclusive);
            EXPECT_EQ(granted.holds, 3u);
        } else {
            const std::optional<Request> sharedEcho = nextRecord(client);
            ASSERT_TRUE(sharedEcho && sameBytes(*sharedEcho, shared));
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(client.send(protocol::Unlock, name));
        }
        const Held released = tokenOf(client, name);
        EXPECT_EQ(released.code, protocol::TokenReply);
        EXPECT_EQ(released.token, 0u);
        EXPECT_EQ(released.mode, protocol::LockMode::Free);
        EXPECT_EQ(released.holds, 0u);

        ASSERT_TRUE(client.send(lock));
        const std::optional<Request> again = nextRecord(client);
        ASSERT_TRUE(again && sameBytes(*again, lock));
        EXPECT_GT(tokenOf(client, name).token, first.token);
    }
}

// A Token sent while the session's Lock waits is held back: the echo comes first, then the
// TokenReply with the grant's token, above the earlier holder's.
TEST_F(ProtocolServer, TokenWhileQueuedIsAnsweredAfterTheGrant) {
    const std::u16string name = u"token-queued";
    TestClient holder(pipe()), subject(pipe());
    ASSERT_TRUE(holder.send(protocol::Open, name));
    ASSERT_TRUE(holder.send(protocol::Lock, name));
    ASSERT_EQ(nextReply(holder), 'L');
    const Held held = tokenOf(holder, name);
    ASSERT_NE(held.token, 0u);
    ASSERT_TRUE(subject.send(protocol::Open, name));
    ASSERT_TRUE(subject.send(protocol::Lock, name));
    const platform::ThreadId id = subject.threadId();
    ASSERT_TRUE(
        stateUntil([&](const auto& state) { return membership(state, name, id) == "queued"; }));
    ASSERT_TRUE(subject.send(protocol::Token, name));
    ASSERT_TRUE(holder.send(protocol::Unlock, name));
    EXPECT_EQ(nextReply(subject), 'L');
    const Held granted = nextHeld(subject);
    EXPECT_EQ(granted.code, protocol::TokenReply);
    EXPECT_GT(granted.token, held.token);
    EXPECT_EQ(granted.mode, protocol::LockMode::Exclusive);
    EXPECT_EQ(granted.holds, 1u);
}

// After a Hello with bit 5, every granted SharedLock and TrySharedLock is answered Granted with
// the share's token, at once and from the queue: shares granted together and shares granted
// beside them have tokens of their own, each above the last; a count-up keeps its share's. A
// client whose Hello did not set bit 5 gets the echo, byte for byte, for the same requests.
TEST_F(ProtocolServer, SharedGrantsAreGrantedAfterBit5AndEchoedWithout) {
    for (const bool tokens : {false, true}) {
        SCOPED_TRACE(tokens ? "bit 5" : "no bit 5");
        const std::u16string name = tokens ? u"granted-5" : u"granted-3";
        TestClient writer(pipe()), first(pipe()), second(pipe()), third(pipe());
        for (TestClient* reader : {&first, &second, &third}) {
            shakeHands(*reader, protocol::kVersion,
                       tokens ? protocol::kAllFeatures : kVersion3Features);
        }
        // The answer to `request` from `reader`: Granted with a share, or the echo.
        const auto answered = [&](TestClient& reader, const Request& request,
                                  std::uint32_t holds) -> std::uint64_t {
            if (!tokens) {
                const std::optional<Request> echo = nextRecord(reader);
                EXPECT_TRUE(echo && sameBytes(*echo, request));
                return 0;
            }
            const Held granted = nextHeld(reader);
            EXPECT_EQ(granted.code, protocol::Granted);
            EXPECT_EQ(granted.requestCode, request.command);
            EXPECT_EQ(granted.mode, protocol::LockMode::Shared);
            EXPECT_EQ(granted.holds, holds);
            return granted.token;
        };
        ASSERT_TRUE(writer.send(protocol::Open, name));
        ASSERT_TRUE(writer.send(protocol::Lock, name));
        ASSERT_EQ(nextReply(writer), 'L');
        const std::uint64_t writers = tokenOf(writer, name).token;
        ASSERT_NE(writers, 0u);
        const Request firstShared = requestWithTail(first, protocol::SharedLock, name);
        const Request secondShared = requestWithTail(second, protocol::SharedLock, name);
        for (auto [reader, request] : {std::pair{&first, &firstShared}, {&second, &secondShared}}) {
            ASSERT_TRUE(reader->send(protocol::Open, name));
            ASSERT_TRUE(reader->send(*request));
            const platform::ThreadId id = reader->threadId();
            ASSERT_TRUE(stateUntil(
                [&](const auto& state) { return membership(state, name, id) == "queued"; }));
        }
        ASSERT_TRUE(writer.send(protocol::Unlock, name));
        // Both from the queue, in one step, in the queue's order.
        const std::uint64_t firstToken = answered(first, firstShared, 1);
        const std::uint64_t secondToken = answered(second, secondShared, 1);
        // At once: a count-up, and a share beside the others.
        const Request more = requestWithTail(first, protocol::TrySharedLock, name);
        ASSERT_TRUE(first.send(more));
        const std::uint64_t countedUp = answered(first, more, 2);
        ASSERT_TRUE(third.send(protocol::Open, name));
        const Request beside = requestWithTail(third, protocol::TrySharedLock, name);
        ASSERT_TRUE(third.send(beside));
        const std::uint64_t thirdToken = answered(third, beside, 1);
        if (tokens) {
            EXPECT_GT(firstToken, writers);
            EXPECT_GT(secondToken, firstToken);
            EXPECT_EQ(countedUp, firstToken);
            EXPECT_GT(thirdToken, secondToken);
        }
        // Token tells the same, whatever the Hello said.
        const Held asked = tokenOf(first, name);
        EXPECT_EQ(asked.mode, protocol::LockMode::Shared);
        EXPECT_EQ(asked.holds, 2u);
        EXPECT_NE(asked.token, 0u);
        if (tokens) {
            EXPECT_EQ(asked.token, firstToken);
        }
    }
}

// A token rises across a restart of the server on the same pipe: the new server makes the
// lock anew, above the wall clock, which has moved on past the old server's last token.
TEST(TokenRestartTest, ATokenRisesAcrossARestartOnTheSamePipe) {
    const std::string pipe = uniquePipeName("restart");
    const std::string err = tempPath("restart-err");
    // Starts a server on `pipe`, takes the lock and asks its token, then ends the server.
    const auto tokenOfANewServer = [&]() -> std::uint64_t {
        const auto start = [&] {
            return ChildProcess::start(
                {{programPath("latchyard"), "--listing=none", pipe}, "", err, false});
        };
        ChildProcess server = start();
        std::unique_ptr<TestClient> client;
        const bool up = pollUntil([&] {
            if (!server.running()) {
                server = start();  // the name was not free yet
            }
            client = std::make_unique<TestClient>(pipe);
            return client->connected();
        });
        std::uint64_t token = 0;
        if (up && client->send(protocol::Open, u"door") && client->send(protocol::Lock, u"door") &&
            nextReply(*client) == 'L') {
            token = tokenOf(*client, u"door").token;
        }
        client.reset();
        server.kill();
        return token;
    };
    const std::uint64_t before = tokenOfANewServer();
    ASSERT_NE(before, 0u);
    const std::uint64_t after = tokenOfANewServer();
    EXPECT_GT(after, before);
}

// ---- The state
// -------------------------------------------------------------------------------------

TEST_F(ProtocolServer, StatusShowsUsersMarkHolderCountAndWaitersInOrder) {
    const std::u16string name = u"status-shape";
    TestClient a(pipe()), b(pipe()), c(pipe());
    ASSERT_TRUE(a.send(protocol::Open, name));
    ASSERT_TRUE(a.send(protocol::Lock, name));
    ASSERT_EQ(nextReply(a), 'L');
    ASSERT_TRUE(a.send(protocol::Lock, name));
    ASSERT_EQ(nextReply(a), 'L');
    ASSERT_TRUE(a.send(protocol::Unlock, name));  // the mark goes; one hold stays
    ASSERT_TRUE(b.send(protocol::Open, name));
    ASSERT_TRUE(b.send(protocol::Lock, name));
    ASSERT_TRUE(stateUntil([&](const std::vector<LockState>& s) {
        const LockState* lock = find(s, name);
        return lock != nullptr && lock->waiters.size() == 1;
    }));
    ASSERT_TRUE(c.send(protocol::Open, name));
    ASSERT_TRUE(c.send(protocol::Lock, name));
    const LockState expected{name,
                             {c.threadId(), b.threadId(), a.threadId()},
                             std::nullopt,
                             a.threadId(),
                             1,
                             {b.threadId(), c.threadId()},
                             protocol::LockMode::Exclusive,
                             {{a.threadId(), 1}},
                             {protocol::LockMode::Exclusive, protocol::LockMode::Exclusive}};
    // The state with modes: the holder's token is not what this test looks at.
    EXPECT_TRUE(pollUntil([&] {
        const std::vector<LockState> s = readStatus(pipe16(), nullptr, kWithoutTokens);
        const LockState* lock = find(s, name);
        return lock != nullptr && *lock == expected;
    }));
}

// ---- The two forms of the state ----------------------------------------------------------------

// The words and units of a state document, appended as docs/protocol.md lays them out.
struct DocumentBytes {
    std::string bytes;
    DocumentBytes& word(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes += static_cast<char>((value >> shift) & 0xffu);
        }
        return *this;
    }
    DocumentBytes& quad(std::uint64_t value) {
        return word(static_cast<std::uint32_t>(value))
            .word(static_cast<std::uint32_t>(value >> 32));
    }
    DocumentBytes& name(std::u16string_view text) {
        word(static_cast<std::uint32_t>(text.size()));
        for (const char16_t unit : text) {
            bytes += static_cast<char>(unit & 0xffu);
            bytes += static_cast<char>(unit >> 8);
        }
        return *this;
    }
};

void shakeHands(TestClient& client, std::uint32_t version, std::uint32_t features) {
    ASSERT_TRUE(client.send(
        protocol::helloRecord(client.threadId(), protocol::Hello, {version, features})));
    auto answer = client.receive();
    ASSERT_TRUE(readyWithin(answer, 20s));
    const auto bytes = answer.get();
    ASSERT_TRUE(bytes && bytes->size() == kRequestSize);
    Request reply;
    std::memcpy(&reply, bytes->data(), kRequestSize);
    EXPECT_EQ(reply.command, protocol::HelloReply);
    EXPECT_EQ(protocol::helloFields(reply).version, 4u);
    EXPECT_EQ(protocol::helloFields(reply).features, 63u);
}

// One lock held shared by a (twice) and b, a writer c and a reader d waiting, on a server of
// its own: what each kind of client reads of it, byte by byte. A client of protocol 2 (or one
// that never shook hands) reads the plain document as protocol 2 gives it: the share held
// longest as holder, the holds of all shares together, the waiters of both modes, no mark. A
// client whose Hello asked for shared locks (protocol 3) reads the document with modes as
// protocol 3 gives it, and one whose Hello asked for tokens the document with tokens.
class StateFormTest : public ::testing::Test {
  protected:
    ServerProcess server{"forms"};
    TestClient a{server.pipeName()}, b{server.pipeName()}, c{server.pipeName()},
        d{server.pipeName()};

    void SetUp() override {
        // Each Open is in before the next, so the users stand in a known order.
        std::size_t opened = 0;
        for (TestClient* client : {&a, &b, &c, &d}) {
            ASSERT_TRUE(client->send(protocol::Open, u"ab"));
            ++opened;
            ASSERT_TRUE(pollUntil([&] {
                const auto state = readStatus(fromUtf8(server.pipeName()));
                return !state.empty() && state[0].users.size() == opened;
            }));
        }
        for (TestClient* client : {&a, &a, &b}) {
            ASSERT_TRUE(client->send(protocol::SharedLock, u"ab"));
            ASSERT_EQ(nextReply(*client), 'l');
        }
        aToken = tokenOf(a, u"ab").token;
        bToken = tokenOf(b, u"ab").token;
        ASSERT_NE(aToken, 0u);
        ASSERT_GT(bToken, aToken);
        ASSERT_TRUE(c.send(protocol::Lock, u"ab"));
        ASSERT_TRUE(pollUntil([&] { return waiters() == 1; }));
        ASSERT_TRUE(d.send(protocol::SharedLock, u"ab"));
        ASSERT_TRUE(pollUntil([&] { return waiters() == 2; }));
    }
    void TearDown() override { EXPECT_TRUE(server.healthy()) << server.errors(); }

    std::size_t waiters() {
        const auto state = readStatus(fromUtf8(server.pipeName()));
        return state.empty() ? 0 : state[0].waiters.size();
    }

    std::uint64_t aToken = 0;
    std::uint64_t bToken = 0;

    // The document's start, the same in both forms: one lock, its name, its users, no mark.
    DocumentBytes start() const {
        DocumentBytes document;
        document.word(1).name(u"ab").word(4);
        for (const TestClient* client : {&d, &c, &b, &a}) {
            document.word(client->threadId());
        }
        document.word(0xffffffffu);
        return document;
    }
    std::string plain() const {
        return start()
            .word(a.threadId())
            .word(3)
            .word(2)
            .word(c.threadId())
            .word(d.threadId())
            .bytes;
    }
    std::string withModes() const {
        return start()
            .word(2)  // shared
            .word(2)
            .word(a.threadId())
            .word(2)
            .word(b.threadId())
            .word(1)
            .word(2)
            .word(c.threadId())
            .word(1)  // exclusive
            .word(d.threadId())
            .word(2)  // shared
            .bytes;
    }
    std::string withTokens() const {
        return start()
            .word(2)  // shared
            .word(2)
            .word(a.threadId())
            .word(2)
            .quad(aToken)
            .word(b.threadId())
            .word(1)
            .quad(bToken)
            .word(2)
            .word(c.threadId())
            .word(1)  // exclusive
            .word(d.threadId())
            .word(2)  // shared
            .bytes;
    }
};

TEST_F(StateFormTest, StatusOfEachClientIsTheFormItsHelloAskedFor) {
    TestClient unshaken(server.pipeName()), old(server.pipeName()), three(server.pipeName()),
        fresh(server.pipeName()), tokensOnly(server.pipeName()), changed(server.pipeName());
    ASSERT_TRUE(unshaken.send(protocol::Status));
    EXPECT_EQ(readStateDocument(unshaken), plain());
    shakeHands(old, 2,
               protocol::TryLockFeature | protocol::CancelFeature | protocol::StatusFeature |
                   protocol::WatchFeature);
    ASSERT_TRUE(old.send(protocol::Status));
    EXPECT_EQ(readStateDocument(old), plain());
    shakeHands(three, 3, kVersion3Features);
    ASSERT_TRUE(three.send(protocol::Status));
    EXPECT_EQ(readStateDocument(three), withModes());
    shakeHands(fresh, protocol::kVersion, protocol::kAllFeatures);
    ASSERT_TRUE(fresh.send(protocol::Status));
    EXPECT_EQ(readStateDocument(fresh), withTokens());
    // Bit 5 alone asks for tokens, and so for the form with tokens.
    shakeHands(tokensOnly, protocol::kVersion, protocol::StatusFeature | protocol::TokenFeature);
    ASSERT_TRUE(tokensOnly.send(protocol::Status));
    EXPECT_EQ(readStateDocument(tokensOnly), withTokens());
    // The last Hello decides.
    shakeHands(changed, protocol::kVersion, protocol::kAllFeatures);
    shakeHands(changed, 3, kVersion3Features);
    ASSERT_TRUE(changed.send(protocol::Status));
    EXPECT_EQ(readStateDocument(changed), withModes());
    // The client side reads the form its handshake led to.
    const auto state = readStatus(fromUtf8(server.pipeName()));
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0].holders, (std::vector<protocol::HolderState>{{a.threadId(), 2, aToken},
                                                                    {b.threadId(), 1, bToken}}));
}

// Watchers of every form at once each get every state in their own form.
TEST_F(StateFormTest, WatchersOfEveryFormEachReadTheirs) {
    TestClient old(server.pipeName()), three(server.pipeName()), fresh(server.pipeName());
    shakeHands(old, 2, protocol::WatchFeature);
    shakeHands(three, 3, kVersion3Features);
    shakeHands(fresh, protocol::kVersion, protocol::kAllFeatures);
    ASSERT_TRUE(old.send(protocol::Watch));
    ASSERT_TRUE(three.send(protocol::Watch));
    ASSERT_TRUE(fresh.send(protocol::Watch));
    EXPECT_EQ(readStateDocument(old), plain());
    EXPECT_EQ(readStateDocument(three), withModes());
    EXPECT_EQ(readStateDocument(fresh), withTokens());
    // The reader d withdraws: a Cancelled, and the next state in each form.
    ASSERT_TRUE(d.send(protocol::Cancel, u"ab"));
    EXPECT_EQ(nextReply(d), 'C');
    const std::string plainAfter =
        start().word(a.threadId()).word(3).word(1).word(c.threadId()).bytes;
    const std::string modesAfter = start()
                                       .word(2)
                                       .word(2)
                                       .word(a.threadId())
                                       .word(2)
                                       .word(b.threadId())
                                       .word(1)
                                       .word(1)
                                       .word(c.threadId())
                                       .word(1)
                                       .bytes;
    const std::string tokensAfter = start()
                                        .word(2)
                                        .word(2)
                                        .word(a.threadId())
                                        .word(2)
                                        .quad(aToken)
                                        .word(b.threadId())
                                        .word(1)
                                        .quad(bToken)
                                        .word(1)
                                        .word(c.threadId())
                                        .word(1)
                                        .bytes;
    EXPECT_EQ(readStateDocument(old), plainAfter);
    EXPECT_EQ(readStateDocument(three), modesAfter);
    EXPECT_EQ(readStateDocument(fresh), tokensAfter);
}

// Watch tests count the states that come, so each has a server of its own: no other test's
// clients end their sessions meanwhile.
class WatchTest : public ::testing::Test {
  protected:
    ServerProcess server{"watch"};
    std::u16string pipe16() const { return fromUtf8(server.pipeName()); }
    const std::string& pipe() const { return server.pipeName(); }
    void TearDown() override { EXPECT_TRUE(server.healthy()) << server.errors(); }
};

// A watcher under churn: clients open, lock, unlock and close while it reads every state it
// gets. Once the churn has stopped, the last state it shows is the real one.
TEST_F(WatchTest, UnderChurnTheLastStateIsTheRealOne) {
    StateWatch watch = StateWatch::start(pipe16());
    ASSERT_TRUE(watch.next(20s).has_value());

    constexpr int kClients = 6;
    constexpr int kRounds = 200;
    std::vector<std::thread> churn;
    std::atomic<bool> failed{false};
    for (int c = 0; c < kClients; ++c) {
        churn.emplace_back([&, c] {
            try {
                for (int round = 0; round < kRounds; ++round) {
                    LockClient client = connectTo(pipe16());
                    const std::u16string name = u"churn" + decimal((c + round) % 3);
                    if (!client.send(protocol::Open, name) || !lockWithin(client, name, 20s)) {
                        failed = true;
                        return;
                    }
                    client.send(protocol::Unlock, name);
                    if (round % 2 == 0) {
                        client.send(protocol::Close, name);
                    }
                }
            } catch (const ProtocolError&) {
                failed = true;
            }
        });
    }
    // Meanwhile the watcher reads as fast as states come.
    std::atomic<bool> churning{true};
    std::thread reader([&] {
        while (churning) {
            watch.next(50ms);
        }
    });
    for (std::thread& thread : churn) {
        thread.join();
    }
    churning = false;
    reader.join();
    EXPECT_FALSE(failed);
    // Every churner has gone; one more change, and the watch must show the state after it.
    TestClient stayer(pipe());
    ASSERT_TRUE(stayer.send(protocol::Open, u"churn-stay"));
    ASSERT_TRUE(stayer.send(protocol::Lock, u"churn-stay"));
    ASSERT_EQ(nextReply(stayer), 'L');
    const std::vector<LockState> real = readStatus(pipe16());
    std::optional<std::vector<LockState>> last;
    // States come at most every 50 ms; once nothing changes, nothing more comes.
    ASSERT_TRUE(pollUntil([&] {
        while (auto state = watch.next(200ms)) {
            last = std::move(state);
        }
        return last == real;
    })) << "the watch does not end on the real state";
    EXPECT_FALSE(watch.next(300ms).has_value()) << "a state while nothing changed";
    EXPECT_GE(watch.number(), 2u) << "the changes were not followed";
}

// A watcher that asks and then never reads, while every state is some 30 KB: its connection
// fills after a few states, and still every session goes on, other watchers see every change,
// and its session ends when it goes.
TEST_F(WatchTest, AWatcherThatDoesNotReadHoldsUpNobody) {
    // The baseline once the server serves (its listing's threads start with the accept loop).
    ASSERT_TRUE(readStatus(pipe16()).empty());
    const auto before = processResources(server.process().pid());
    std::vector<std::unique_ptr<TestClient>> bystanders;
    for (int i = 0; i < 50; ++i) {
        bystanders.push_back(std::make_unique<TestClient>(pipe()));
        ASSERT_TRUE(bystanders.back()->send(protocol::Open, std::u16string(250, u'b') + decimal(i)));
    }
    TestClient sleeper(pipe());
    ASSERT_TRUE(sleeper.send(protocol::Watch));
    std::optional<StateWatch> reading = StateWatch::start(pipe16());
    StateWatch& watch = *reading;
    std::vector<std::unique_ptr<TestClient>> openers;
    for (int i = 0; i < 16; ++i) {
        const std::u16string name = u"sleeper-" + decimal(i);
        openers.push_back(std::make_unique<TestClient>(pipe()));
        ASSERT_TRUE(openers.back()->send(protocol::Open, name));
        ASSERT_TRUE(openers.back()->send(protocol::Lock, name));
        ASSERT_EQ(nextReply(*openers.back()), 'L');
        // Each change is seen by the watcher that reads: it is a state of its own.
        ASSERT_TRUE(pollUntil([&] {
            while (auto state = watch.next(100ms)) {
                for (const LockState& lock : *state) {
                    if (lock.name == name && lock.holdCount == 1) {
                        return true;
                    }
                }
            }
            return false;
        })) << "change "
            << i;
    }
    sleeper.disconnect();
    bystanders.clear();
    openers.clear();
    reading.reset();
    EXPECT_TRUE(pollUntil([&] { return readStatus(pipe16()).empty(); }));
    // Every session has ended, the sleeper's too, which was writing to a full connection.
    // (At most as many as before: the baseline's status may still have had a session.)
    if (before) {
        EXPECT_TRUE(pollUntil([&] {
            const auto now = processResources(server.process().pid());
            return now && now->threads <= before->threads && now->handles <= before->handles;
        })) << "threads "
            << processResources(server.process().pid())->threads << " vs " << before->threads
            << ", handles " << processResources(server.process().pid())->handles << " vs "
            << before->handles;
    }
}

TEST_F(WatchTest, NothingIsSentWhileNothingChanges) {
    StateWatch watch = StateWatch::start(pipe16());
    ASSERT_TRUE(watch.next(20s).has_value());
    // Requests that change nothing: refreshes without a change of state.
    TestClient idle(pipe());
    ASSERT_TRUE(idle.send(protocol::Open, u"idle-watch"));
    ASSERT_TRUE(watch.next(20s).has_value());  // the Open is a change
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(idle.send(4, u"idle-watch"));
        ASSERT_TRUE(idle.send(protocol::Cancel, u"idle-watch"));
    }
    EXPECT_FALSE(watch.next(500ms).has_value());
    ASSERT_TRUE(idle.send(protocol::Lock, u"idle-watch"));
    EXPECT_TRUE(watch.next(20s).has_value());
}

}  // namespace
}  // namespace latch::test
