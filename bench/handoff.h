// The hand-off floor: the least a grant can cost when N clients share one lock. A peer process
// serves the clients over the same kind of pipe, a thread per connection, with no lock logic
// beyond a FIFO: a Lock on a free lock is echoed at once, otherwise its connection joins the
// queue; the thread that reads an Unlock writes the echo to the queue's front itself. Open and
// Close are read and ignored. The peer is latchbench itself, started in its hand-off mode, and
// the clients are the same as P2's.
//
// Thread safety: a HandoffPeer belongs to one thread; its pipe name may be used by any.
#pragma once

#include <string>

#include "launch/child_process.h"

namespace latch::bench {

class HandoffPeer {
  public:
    // Starts the peer process `peerProgram` and waits until it serves. Throws
    // std::runtime_error when it does not.
    static HandoffPeer start(const std::string& peerProgram);

    const std::u16string& pipeName() const { return servedName; }

  private:
    std::u16string servedName;
    ChildProcess process;
};

// The hand-off mode: serves `pipeName` until the process is ended. Returns its exit status.
int runHandoffPeer(const std::u16string& pipeName);

// The command-line switch that selects the hand-off mode; the pipe name follows it.
inline constexpr const char* kHandoffPeerSwitch = "--handoff-peer";

}  // namespace latch::bench
