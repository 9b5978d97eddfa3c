// Test support: what the stand-ins for a latchyard share. A pipe name of its own is served from
// a thread of the test process, one connection at a time: each is handed to the session and
// closed when the session returns. The destructor ends the accept and waits for the session.
// OlderLockServer, a stand-in that grants one client's locks as a server of an older protocol
// does, is built on it.
//
// Thread safety: constructed and destroyed on one thread; the sessions run on a thread of their
// own and read `stopping`, which the destructor sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/listener.h"

namespace latch::test {

class StandInServer {
  public:
    using Session = std::function<void(platform::PipeConnection& connection,
                                       const std::atomic<bool>& stopping)>;

    // Serves a fresh pipe name that begins with `stem`.
    StandInServer(std::string_view stem, Session handler);
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    const std::string& pipeName() const { return name; }

  private:
    void serve();

    std::string name;
    Session session;
    platform::PipeListener listener;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// A latchyard of protocol version 1, 2 or 3 as its one client at a time sees it: every lock
// request is granted at once with its echo (Lock; from version 2 TryLock; from version 3
// SharedLock and TrySharedLock), Unlock is taken, any other code after Open ignored (Token
// too, as such a server does), Close ends the session. Version 1 ends a session whose first
// request is not Open; versions 2 and 3 answer Hello with their version and features first.
class OlderLockServer {
  public:
    explicit OlderLockServer(std::uint32_t version);
    OlderLockServer(const OlderLockServer&) = delete;
    OlderLockServer& operator=(const OlderLockServer&) = delete;

    const std::string& pipeName() const { return server.pipeName(); }
    // How many sessions have opened a name.
    int opened() const { return openCount.load(); }

  private:
    void serveOne(platform::PipeConnection& connection, const std::atomic<bool>& stopping);

    std::uint32_t version;
    std::atomic<int> openCount{0};
    StandInServer server;  // last: its sessions use the members above
};

}  // namespace latch::test
