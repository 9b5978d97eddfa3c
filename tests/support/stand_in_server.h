// Test support: what the stand-ins for a latchyard share. A pipe name of its own is served from
// a thread of the test process, one connection at a time: each is handed to the session and
// closed when the session returns. The destructor ends the accept and waits for the session.
//
// Thread safety: constructed and destroyed on one thread; the sessions run on a thread of their
// own and read `stopping`, which the destructor sets.
#pragma once

#include <atomic>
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

}  // namespace latch::test
