#include "lib/lock_core.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/text.h"
#include "latch/named_mutex.h"
#include "lib/thread_end.h"
#include "protocol/protocol_client.h"
#include "protocol/request.h"

namespace latch {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::LockMode;

class Category : public std::error_category {
  public:
    const char* name() const noexcept override { return "latch"; }
    std::string message(int value) const override {
        switch (static_cast<errc>(value)) {
            case errc::server_not_found:
                return "no latchyard serves the pipe name";
            case errc::refused:
                return "the connection or the request was refused";
            case errc::other_user:
                return "the latchyard runs as another user";
            case errc::server_too_old:
                return "the latchyard is too old for this call";
            case errc::connection_lost:
                return "the connection to the latchyard was lost";
            case errc::invalid_name:
                return "invalid name";
            case errc::protocol_error:
                return "the latchyard broke the protocol";
            case errc::would_deadlock:
                return "the calling thread holds a share of the lock: an exclusive lock would "
                       "wait for itself";
            case errc::not_held:
                return "the calling thread holds no hold of the lock";
        }
        return "unknown latch error";
    }
    // The codes the standard has a condition for.
    std::error_condition default_error_condition(int value) const noexcept override {
        if (static_cast<errc>(value) == errc::would_deadlock) {
            return std::make_error_condition(std::errc::resource_deadlock_would_occur);
        }
        if (static_cast<errc>(value) == errc::not_held) {
            return std::make_error_condition(std::errc::operation_not_permitted);
        }
        return std::error_condition(value, *this);
    }
};

// A failure whose what() is `what` alone: the sentence already says the cause, which
// std::system_error would otherwise repeat in the code's own words after it.
class Failure final : public std::system_error {
  public:
    Failure(errc code, std::string what)
        : std::system_error(make_error_code(code)), sentence(std::move(what)) {}
    const char* what() const noexcept override { return sentence.c_str(); }

  private:
    std::string sentence;
};

[[noreturn]] void fail(errc code, const std::string& what) {
    throw Failure(code, what);
}

[[noreturn]] void rethrow(const ProtocolError& error) {
    switch (error.kind()) {
        case ProtocolError::Kind::CannotConnect:
            fail(errc::server_not_found, error.what());
        case ProtocolError::Kind::Refused:
            fail(errc::refused, error.what());
        case ProtocolError::Kind::TooOld:
            fail(errc::server_too_old, error.what());
        case ProtocolError::Kind::Lost:
            fail(errc::connection_lost, error.what());
        case ProtocolError::Kind::WouldDeadlock:
            fail(errc::would_deadlock, error.what());
        case ProtocolError::Kind::Unexpected:
            break;
    }
    fail(errc::protocol_error, error.what());
}

void checkName(std::u16string_view text, bool isLock) {
    const char* what = isLock ? "the lock name" : "the pipe name";
    if (text.find(u'\0') != std::u16string_view::npos) {
        fail(errc::invalid_name, std::string(what) + " holds a NUL character");
    }
    if (isLock && text.size() > NamedMutex::max_name_units) {
        fail(errc::invalid_name, std::string(what) + " has " + std::to_string(text.size()) +
                                     " UTF-16 code units, more than the " +
                                     std::to_string(NamedMutex::max_name_units) +
                                     " a lock name may have");
    }
    // An empty lock name is the protocol's to allow, for record-level clients; a program that
    // leaves it empty has forgotten it.
    if (text.empty()) {
        fail(errc::invalid_name, std::string(what) + " is empty");
    }
}

std::u16string fromStrictUtf8(std::string_view bytes, bool isLock) {
    if (!isValidUtf8(bytes)) {
        fail(errc::invalid_name,
             std::string(isLock ? "the lock name" : "the pipe name") + " is not valid UTF-8");
    }
    std::u16string text = fromUtf8(bytes);
    checkName(text, isLock);
    return text;
}

std::u16string checkedUtf16(std::u16string_view text, bool isLock) {
    if (!isValidUtf16(text)) {
        fail(errc::invalid_name, std::string(isLock ? "the lock name" : "the pipe name") +
                                     " is not valid UTF-16 (a lone surrogate)");
    }
    checkName(text, isLock);
    return std::u16string(text);
}

// What the server must offer for a request in `mode`: try-lock for the tries, shared locks for
// either shared request.
std::uint32_t featuresFor(LockMode mode, bool isTry) {
    if (mode == LockMode::Shared) {
        return protocol::SharedFeature | (isTry ? std::uint32_t{protocol::TryLockFeature} : 0);
    }
    return isTry ? std::uint32_t{protocol::TryLockFeature} : 0;
}

}  // namespace

const std::error_category& category() noexcept {
    static const Category instance;
    return instance;
}

namespace detail {

Connection::~Connection() {
    if (client.connected() && !lost) {
        client.send(protocol::Close, client.record().nameText());
    }
}

LockCore::LockCore(std::string_view pipeName, std::string_view lockName,
                   std::chrono::milliseconds connectPatience)
    : pipeUtf8(pipeName),
      nameUtf8(lockName),
      pipe(fromStrictUtf8(pipeName, false)),
      name(fromStrictUtf8(lockName, true)),
      patience(std::max(connectPatience, 0ms)) {}

LockCore::LockCore(std::u16string_view pipeName, std::u16string_view lockName,
                   std::chrono::milliseconds connectPatience)
    : pipe(checkedUtf16(pipeName, false)),
      name(checkedUtf16(lockName, true)),
      patience(std::max(connectPatience, 0ms)) {
    pipeUtf8 = toUtf8(pipe);
    nameUtf8 = toUtf8(name);
}

LockCore::~LockCore() {
    forgetAll();
}

// The calling thread's connection. One left by an ended thread whose id this thread now has is
// not this thread's.
Connection* LockCore::mine() const {
    const GuardLock hold(guard);
    const auto found = connections.find(std::this_thread::get_id());
    return found == connections.end() || found->second->threadEnded->load()
               ? nullptr
               : found->second.get();
}

// Ends the calling thread's connection (outside the guard: Close is sent on the way).
void LockCore::forgetMine() {
    std::unique_ptr<Connection> gone;
    {
        const GuardLock hold(guard);
        const auto found = connections.find(std::this_thread::get_id());
        if (found != connections.end()) {
            gone = std::move(found->second);
            connections.erase(found);
        }
    }
}

// Ends the connections whose threads have ended (outside the guard, as forgetMine).
void LockCore::forgetEnded() {
    std::vector<std::unique_ptr<Connection>> gone;
    const GuardLock hold(guard);
    for (auto entry = connections.begin(); entry != connections.end();) {
        if (entry->second->threadEnded->load()) {
            gone.push_back(std::move(entry->second));
            entry = connections.erase(entry);
        } else {
            ++entry;
        }
    }
}

void LockCore::forgetAll() {
    std::unordered_map<std::thread::id, std::unique_ptr<Connection>> gone;
    const GuardLock hold(guard);
    gone.swap(connections);
}

LockClient LockCore::connectClient() const {
    try {
        return LockClient::connect(pipe, patience);
    } catch (const ConnectError& error) {
        switch (error.kind()) {
            case ConnectError::Kind::NotServed:
                fail(errc::server_not_found, error.what());
            case ConnectError::Kind::AnotherUser:
                fail(errc::other_user, error.what());
            case ConnectError::Kind::Unreachable:
                break;
        }
        fail(errc::refused, error.what());
    }
}

// A new connection for the calling thread, shaken hands with and opened.
std::unique_ptr<Connection> LockCore::connect() const {
    auto connection = std::make_unique<Connection>();
    connection->client = connectClient();
    try {
        // Tokens asked for: a share's grant brings its token then.
        connection->features = handshakeOrVersion1(
            connection->client, [&] { connection->client = connectClient(); },
            protocol::kAllFeatures);
    } catch (const ProtocolError& error) {
        rethrow(error);
    }
    if (!connection->client.send(protocol::Open, name)) {
        fail(errc::connection_lost, "lost the connection to " + toUtf8(connection->client.path()) +
                                        " while opening " + nameUtf8);
    }
    return connection;
}

// The calling thread's connection, made now if it has none. A loss not yet reported is reported
// here, once.
Connection& LockCore::prepare() {
    if (Connection* existing = mine()) {
        if (!existing->lost) {
            return *existing;
        }
        const std::string path = toUtf8(existing->client.path());
        forgetMine();
        fail(errc::connection_lost, "the connection to " + path + " ended while this thread held " +
                                        nameUtf8 + ": the lock is gone");
    }
    forgetEnded();
    std::unique_ptr<Connection> fresh = connect();
    Connection& made = *fresh;
    markAtThreadEnd(made.threadEnded);
    std::unique_ptr<Connection> replaced;  // an ended thread's, under this thread's id
    {
        const GuardLock hold(guard);
        replaced = std::exchange(connections[std::this_thread::get_id()], std::move(fresh));
    }
    return made;
}

// Ends the calling thread's connection, which was found ended `during` something done to the
// lock ("while waiting for", followed by the name), and throws connection_lost saying why, as
// well as the server can tell. (A phrase, not a string: the calls that succeed build no
// message.)
void LockCore::lose(Connection& connection, const char* during) {
    const bool held = connection.holds > 0;
    const std::string path = toUtf8(connection.client.path());
    forgetMine();
    std::string why = LockClient::served(pipe)
                          ? ": the server ended it and still serves the name, so it refused "
                            "this client"
                          : ": the server has stopped";
    if (held) {
        why += "; the lock it held is gone";
    }
    fail(errc::connection_lost,
         "lost the connection to " + path + " " + during + " " + nameUtf8 + why);
}

// Sends `code` for the calling thread, when the server offers the features `needed`. An idle
// connection found ended is replaced once.
Connection& LockCore::send(Connection& connection, std::uint32_t code, std::uint32_t needed,
                           const char* during) {
    Connection* current = &connection;
    for (int attempt = 0;; ++attempt) {
        if ((current->features & needed) != needed) {
            fail(errc::server_too_old,
                 "the server on " + toUtf8(current->client.path()) +
                     " is too old for this call: " +
                     ((needed & protocol::SharedFeature) != 0
                          ? "it does not serve shared locks (protocol version 3)"
                          : "it does not speak protocol version 2"));
        }
        if (current->client.send(code, name)) {
            return *current;
        }
        if (current->holds > 0 || attempt > 0) {
            lose(*current, during);
        }
        forgetMine();
        current = &prepare();
    }
}

void LockCore::refuse(std::uint32_t answer, LockMode mode, const char* what) {
    if (answer == protocol::Refused && mode == LockMode::Exclusive) {
        // Nothing changed on the server: the connection and the thread's shares stay.
        fail(errc::would_deadlock, "the server on " + pipeUtf8 + " refused to lock " + nameUtf8 +
                                       " exclusively for a thread that holds a share of it: "
                                       "it would wait for itself");
    }
    forgetMine();
    fail(errc::protocol_error,
         "the server on " + pipeUtf8 + " answered " + what + " with something else");
}

void LockCore::granted(Connection& connection, LockMode mode,
                       const protocol::GrantFields& grant) noexcept {
    if (connection.holds == 0) {
        connection.mode = mode;
        connection.token = 0;
    }
    // A count-up keeps the token the hold has: the server's Granted says the same one.
    if (connection.token == 0) {
        connection.token = grant.token;
    }
    ++connection.holds;
}

bool LockCore::acquire(LockMode mode, std::optional<std::chrono::milliseconds> timeout) {
    const bool shared = mode == LockMode::Shared;
    const char* what = shared ? "a shared lock" : "a lock";
    const std::uint32_t code = lockCode(mode);
    // A plain time (no optional) keeps GCC's uninitialised-use analysis quiet.
    const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    Connection& connection =
        send(prepare(), code, featuresFor(mode, false), "while asking for");
    const auto left = [&]() -> std::optional<std::chrono::milliseconds> {
        if (!timeout) {
            return std::nullopt;
        }
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                        0ms);
    };
    protocol::GrantFields grant;
    switch (connection.client.waitForEcho(left())) {
        case LockClient::Echo::Granted:
            if (!isGrant(connection.client.record(), code, &grant)) {
                refuse(connection.client.record().command, mode, what);
            }
            granted(connection, mode, grant);
            return true;
        case LockClient::Echo::Lost:
            lose(connection, "while waiting for");
        case LockClient::Echo::TimedOut:
            break;
    }
    if ((connection.features & protocol::CancelFeature) == 0) {
        // Only an exclusive Lock gets here: a server without Cancel serves no shares.
        if (connection.holds == 0) {
            // Without Cancel, only the end of the connection withdraws the Lock: should the
            // grant come after all, the server passes the lock straight on.
            forgetMine();
            return false;
        }
        // A Lock of a thread that holds already is granted at once: only the reply is late.
        if (connection.client.waitForEcho() != LockClient::Echo::Granted) {
            lose(connection, "while waiting for");
        }
        if (connection.client.record().command != code) {
            refuse(connection.client.record().command, mode, what);
        }
        granted(connection, mode, grant);
        return true;
    }
    try {
        if (cancelLock(connection.client, name, &grant) == LockOutcome::Cancelled) {
            return false;
        }
    } catch (const ProtocolError& error) {
        switch (error.kind()) {
            case ProtocolError::Kind::Lost:
                lose(connection, "while withdrawing the wait for");
            case ProtocolError::Kind::WouldDeadlock:
                // The refusal came after the wait ran out; the Cancel met nothing queued.
                refuse(protocol::Refused, mode, what);
            default:
                break;
        }
        forgetMine();
        rethrow(error);
    }
    // cancelLock takes either request's grant: this one must be the request's own.
    if (!isGrant(connection.client.record(), code, &grant)) {
        refuse(connection.client.record().command, mode, what);
    }
    granted(connection, mode, grant);
    return true;
}

bool LockCore::tryAcquire(LockMode mode) {
    const std::uint32_t code = tryLockCode(mode);
    Connection& connection = send(prepare(), code, featuresFor(mode, true), "while trying");
    if (connection.client.waitForEcho() != LockClient::Echo::Granted) {
        lose(connection, "while trying");
    }
    const std::uint32_t answer = connection.client.record().command;
    protocol::GrantFields grant;
    if (isGrant(connection.client.record(), code, &grant)) {
        granted(connection, mode, grant);
        return true;
    }
    if (answer == protocol::Busy) {
        return false;
    }
    refuse(answer, mode, mode == LockMode::Shared ? "a shared try-lock" : "a try-lock");
}

void LockCore::release() noexcept {
    Connection* connection = mine();
    if (connection == nullptr || connection->holds == 0) {
        return;
    }
    if (--connection->holds == 0) {
        connection->mode = LockMode::Free;
        connection->token = 0;
    }
    if (!connection->lost && !connection->client.send(protocol::Unlock, name)) {
        connection->lost = true;
    }
}

bool LockCore::endedWhileHolding(Connection& connection) noexcept {
    if (connection.lost) {
        return true;
    }
    // While the thread holds the lock the server sends nothing: a read that does not time out
    // at once is the end of the connection (or a message no protocol allows, as bad).
    std::array<std::byte, kRequestSize> buffer;
    bool timedOut = false;
    if (!connection.client.receive(buffer, 0ms, &timedOut) && timedOut) {
        return false;
    }
    connection.lost = true;
    return true;
}

bool LockCore::lost() const noexcept {
    Connection* connection = mine();
    if (connection == nullptr || connection->holds == 0 || connection->lost) {
        return connection != nullptr && connection->lost;
    }
    return endedWhileHolding(*connection);
}

std::uint64_t LockCore::token() {
    Connection* connection = mine();
    if (connection == nullptr || connection->holds == 0) {
        fail(errc::not_held, "this thread holds no hold of " + nameUtf8 + ", so it has no token");
    }
    // A hold that is gone has no token to give: the resource would refuse it, but the thread
    // should hear it from here first.
    if (endedWhileHolding(*connection)) {
        const std::string path = toUtf8(connection->client.path());
        forgetMine();
        fail(errc::connection_lost, "the connection to " + path + " ended while this thread held " +
                                        nameUtf8 + ": the lock is gone, and its token with it");
    }
    if (connection->token != 0) {
        return connection->token;
    }
    if ((connection->features & protocol::TokenFeature) == 0) {
        fail(errc::server_too_old, "the server on " + toUtf8(connection->client.path()) +
                                       " is too old for this call: it gives no fencing tokens "
                                       "(protocol version 4)");
    }
    protocol::GrantFields fields;
    try {
        fields = askToken(connection->client, name, connection->features);
    } catch (const ProtocolError& error) {
        if (error.kind() == ProtocolError::Kind::Lost) {
            lose(*connection, "while asking for the token of");
        }
        forgetMine();
        rethrow(error);
    }
    // The server counts the holds as this thread does: anything else is a broken protocol.
    if (fields.mode == LockMode::Free || fields.holdCount != connection->holds) {
        forgetMine();
        fail(errc::protocol_error, "the server on " + pipeUtf8 + " answered a token request for " +
                                       nameUtf8 + " with holds that are not this thread's");
    }
    connection->token = fields.token;
    return fields.token;
}

std::size_t LockCore::holds() const noexcept {
    const Connection* connection = mine();
    return connection == nullptr ? 0 : connection->holds;
}

LockMode LockCore::heldMode() const noexcept {
    const Connection* connection = mine();
    return connection == nullptr || connection->holds == 0 ? LockMode::Free : connection->mode;
}

}  // namespace detail
}  // namespace latch
