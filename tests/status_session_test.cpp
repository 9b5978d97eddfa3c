// The state of a large registry through the real session code and transport: 20,000 names
// (some held, some shared, with waiters) read by Status and by Watch over a pipe served in
// this process, with modes and, for a client that never asked for them, plain.
// The registry is filled directly, since 20,000 real clients would need 20,000 connections
// and threads on each side, more than a test machine's descriptor limit allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/protocol.h"
#include "protocol/protocol_client.h"
#include "protocol/request.h"
#include "common/text.h"
#include "server/listing.h"
#include "server/registry.h"
#include "server/session.h"
#include "tests/support/child_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

struct Holder : Mutex::Waiter {
    bool granted(const Mutex::Hold&) override { return true; }
};

// Serves a pipe name from this process: each connection gets the server's own session code.
class InProcessServer {
  public:
    InProcessServer(MutexBase& registry, Listing& listing)
        : servedName(uniquePipeName("big")),
          listener(platform::PipeListener::create(pipePath(fromUtf8(servedName)))),
          thread([this, &registry, &listing] {
              while (!stopping) {
                  platform::PipeConnection connection;
                  try {
                      connection = listener.accept();
                  } catch (const platform::SystemError&) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                      continue;  // out of handles for a moment: the client waits meanwhile
                  }
                  if (stopping) {
                      return;
                  }
                  sessions.emplace_back(
                      [&registry, &listing, c = std::move(connection)]() mutable {
                          runSession(std::move(c), registry, listing);
                      });
              }
          }) {}
    ~InProcessServer() {
        stopping = true;
        try {
            platform::PipeConnection::connect(pipePath(fromUtf8(servedName)));
        } catch (const platform::SystemError&) {
        }
        thread.join();
        for (std::thread& session : sessions) {
            session.join();
        }
    }
    std::u16string name() const { return fromUtf8(servedName); }

  private:
    std::string servedName;
    platform::PipeListener listener;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> sessions;  // only the accept thread touches it
    std::thread thread;
};

// One Status on a raw connection that never shook hands: the plain document, whole.
std::optional<std::vector<protocol::LockState>> readPlainStatus(const std::u16string& pipe) {
    TestClient client(toUtf8(pipe));
    if (!client.send(protocol::Status)) {
        return std::nullopt;
    }
    const std::optional<std::string> document = readStateDocument(client);
    if (!document) {
        return std::nullopt;
    }
    return protocol::decodeState(*document);
}

// What the plain document keeps of a state: everything but the modes and the holders.
std::vector<protocol::LockState> plainOf(std::vector<protocol::LockState> state) {
    for (protocol::LockState& lock : state) {
        lock.mode = protocol::LockMode::Free;
        lock.holders.clear();
        lock.waiterModes.clear();
    }
    return state;
}

TEST(LargeState, TwentyThousandNamesArriveWholeThroughStatusAndWatch) {
    MutexBase registry;
    Listing listing(registry, [](std::u16string_view) {});
    constexpr int kNames = 20000;
    std::vector<std::unique_ptr<Holder>> holders;
    std::vector<MutexUser> users;
    for (int i = 0; i < kNames; ++i) {
        // Names of 1 to 255 units, some beyond ASCII and a lone surrogate among them.
        std::u16string name = decimal(i) + u"-";
        name.append(static_cast<std::size_t>(i * 7919 % 250), i % 3 == 0 ? u'ł' : u'x');
        if (i % 1000 == 0) {
            name += u'\xdc00';
        }
        name.resize(std::min<std::size_t>(name.size(), kMaxNameUnits));
        holders.push_back(std::make_unique<Holder>());
        users.push_back(
            registry.open(name, static_cast<platform::ThreadId>(i + 1), holders.back().get()));
        if (i % 10 == 0) {
            users.back().mutex->lock(users.back());
            holders.push_back(std::make_unique<Holder>());
            users.push_back(registry.open(name, static_cast<platform::ThreadId>(100000 + i),
                                          holders.back().get()));
            users.back().mutex->lock(users.back());  // queued behind the first
        }
        if (i % 10 == 5) {
            // Two shares, and a writer and a reader queued behind them.
            users.back().mutex->lock(users.back(), Mutex::Mode::Shared);
            const std::pair<int, Mutex::Mode> others[] = {{200000, Mutex::Mode::Shared},
                                                          {300000, Mutex::Mode::Exclusive},
                                                          {400000, Mutex::Mode::Shared}};
            for (const auto& [base, mode] : others) {
                holders.push_back(std::make_unique<Holder>());
                users.push_back(registry.open(name, static_cast<platform::ThreadId>(base + i),
                                              holders.back().get()));
                users.back().mutex->lock(users.back(), mode);
            }
        }
    }
    const std::vector<protocol::LockState> expected = registry.state();
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kNames));
    ASSERT_GT(protocol::encodeState(expected).size(), 10 * protocol::kMaxMessage);

    ASSERT_EQ(std::count_if(expected.begin(), expected.end(),
                            [](const protocol::LockState& lock) {
                                return lock.mode == protocol::LockMode::Shared &&
                                       lock.holders.size() == 2 && lock.waiters.size() == 2;
                            }),
              kNames / 10);

    InProcessServer server(registry, listing);
    EXPECT_EQ(readStatus(server.name()), expected);
    EXPECT_EQ(readPlainStatus(server.name()), plainOf(expected));

    std::optional<StateWatch> watch;
    std::thread([&] { watch.emplace(StateWatch::start(server.name())); }).join();
    EXPECT_EQ(watch->next(std::chrono::seconds(20)), expected);
    // One change, and the watch shows the whole state after it.
    users[0].mutex->unlock(users[0]);
    listing.refresh();
    const auto changed = watch->next(std::chrono::seconds(20));
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, registry.state());
    EXPECT_EQ(watch->number(), 2u);
    watch.reset();

    for (const MutexUser& user : users) {
        registry.close(user);
    }
}

}  // namespace
}  // namespace latch::test
