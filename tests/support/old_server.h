// Test support: a stand-in for a latchyard that predates the handshake, served from the test
// process. Like such a server, it ends each session without a reply when the first request is
// anything but Open; it does nothing else.
//
// Thread safety: constructed and destroyed on one thread; sessions() may be called from any.
#pragma once

#include <atomic>
#include <string>

#include "tests/support/stand_in_server.h"

namespace latch::test {

class OldServer {
  public:
    OldServer();
    OldServer(const OldServer&) = delete;
    OldServer& operator=(const OldServer&) = delete;

    const std::string& pipeName() const { return server.pipeName(); }
    // How many sessions it has ended on a first request other than Open.
    int sessions() const { return sessionCount.load(); }

  private:
    void serveOne(platform::PipeConnection& connection);

    std::atomic<int> sessionCount{0};
    StandInServer server;  // last: its sessions use the members above
};

}  // namespace latch::test
