// Test support: a stand-in for a latchyard that predates the handshake, served from the test
// process. Like such a server, it ends each session without a reply when the first request is
// anything but Open; it does nothing else.
//
// Thread safety: constructed and destroyed on one thread; sessions() may be called from any.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/listener.h"

namespace latch::test {

class OldServer {
  public:
    OldServer();
    ~OldServer();
    OldServer(const OldServer&) = delete;
    OldServer& operator=(const OldServer&) = delete;

    const std::string& pipeName() const { return name_; }
    // How many sessions it has ended on a first request other than Open.
    int sessions() const { return sessions_.load(); }

  private:
    void serve();

    std::string name_;
    platform::PipeListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> sessions_{0};
    std::thread thread_;
};

}  // namespace latch::test
