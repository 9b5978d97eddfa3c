// The floor: the least a lock+unlock cycle can cost. A client sends a 520-byte record to a peer
// process that echoes it, reads the echo, then sends one more record that the peer only reads:
// the same messages as Lock, its echo and Unlock, over the same kind of pipe, with no server
// logic. The peer is latchbench itself, started in its peer mode.
//
// Thread safety: each function is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "launch/child_process.h"
#include "platform/pipe.h"

namespace latch::bench {

// The peer process and the connection to it, kept for several measurements.
class FloorPeer {
  public:
    // Starts the peer process `peerProgram` and connects to it. Throws std::runtime_error when
    // the peer cannot be started or reached.
    static FloorPeer start(const std::string& peerProgram);

    // Runs cycles for `window`; returns the nanoseconds from one Lock record sent to the next,
    // one per cycle. Throws std::runtime_error when the peer breaks the connection.
    std::vector<std::uint32_t> measure(std::chrono::duration<double> window);

  private:
    FloorPeer(ChildProcess process, platform::PipeConnection connection);

    ChildProcess process;
    platform::PipeConnection connection;
};

// The peer mode: serves one connection on `pipeName`, echoing every record whose command is
// Lock, until the connection ends. Returns the process's exit status.
int runFloorPeer(const std::u16string& pipeName);

// The command-line switch that selects the peer mode; the pipe name follows it.
inline constexpr const char* kFloorPeerSwitch = "--floor-peer";

}  // namespace latch::bench
