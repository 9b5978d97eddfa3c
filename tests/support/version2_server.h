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
#include <thread>
#include <vector>

#include "platform/listener.h"
#include "protocol/protocol.h"

namespace latch::test {

class Version2Server {
  public:
    explicit Version2Server(std::vector<protocol::LockState> locks);
    ~Version2Server();
    Version2Server(const Version2Server&) = delete;
    Version2Server& operator=(const Version2Server&) = delete;

    const std::string& pipeName() const { return name; }

  private:
    void serve();
    void serveOne(platform::PipeConnection& connection);

    std::string name;
    std::string document;
    std::uint32_t lockCount;
    platform::PipeListener listener;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace latch::test
