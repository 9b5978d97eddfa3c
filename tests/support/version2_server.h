// Test support: a stand-in for a latchyard of protocol version 2, served from the test process.
// It answers Hello with version 2 and version 2's features (no shared locks), then a Status or
// a Watch with one state: the given locks in the document without modes (StateForm::Plain), as
// such a server sends it to every client. It serves one connection at a time and nothing else.
//
// Thread safety: constructed and destroyed on one thread; its sessions run on a thread of their
// own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tests/support/stand_in_server.h"

namespace latch::test {

class Version2Server {
  public:
    explicit Version2Server(std::vector<protocol::LockState> locks);
    Version2Server(const Version2Server&) = delete;
    Version2Server& operator=(const Version2Server&) = delete;

    const std::string& pipeName() const { return server.pipeName(); }

  private:
    void serveOne(platform::PipeConnection& connection, const std::atomic<bool>& stopping);

    std::string document;
    std::uint32_t lockCount;
    StandInServer server;  // last: its sessions use the members above
};

}  // namespace latch::test
