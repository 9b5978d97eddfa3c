// The server side of a pipe path: the claimed name and the connections it hands out. One
// backend per OS (listener_linux.cpp, listener_win32.cpp).
//
// Thread safety: a PipeListener belongs to one thread, but stop() and stopped() may be called
// from any.
#pragma once

#include <memory>
#include <string_view>

#include "platform/pipe.h"

namespace latch::platform {

// The server side of a pipe path: owns the name while it lives and hands out one connected
// instance per client.
class PipeListener {
  public:
    // Claims `path`. Throws SystemError when the path cannot be served: too long, already
    // served by another process, or out of resources.
    static PipeListener create(std::u16string_view path);

    PipeListener() noexcept;  // serves nothing
    PipeListener(PipeListener&&) noexcept;
    PipeListener& operator=(PipeListener&&) noexcept;
    ~PipeListener();

    // Waits for the next client. Throws SystemError when no connection can be accepted now
    // (the caller pauses and tries again), or once stop() was called (stopped() tells).
    PipeConnection accept();
    // May be called from any thread, also while another waits in accept(): that accept and
    // every later one throw. Clients not accepted by then find their connection ended when
    // the listener is released or destroyed.
    void stop();
    bool stopped() const;
    // Lets the name go now, not only when the listener is destroyed: no client can connect
    // from here on, and clients that find the name gone know that the server has stopped.
    // Called by the thread that accepts, once accept() has thrown for a stop.
    void release();

    struct State;

  private:
    std::unique_ptr<State> state;
};

}  // namespace latch::platform
