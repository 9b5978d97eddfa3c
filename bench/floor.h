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

namespace latch::bench {

struct FloorRun {
    std::uint64_t cycles = 0;
    // Nanoseconds from one record sent to the next round's, one per cycle.
    std::vector<std::uint32_t> cycleTimes;
};

// Starts the peer process `peerProgram` and measures cycles for `window`. Throws
// std::runtime_error when the peer cannot be started or reached.
FloorRun measureFloor(const std::string& peerProgram, std::chrono::duration<double> window);

// The peer mode: serves one connection on `pipeName`, echoing every record whose command is
// Lock, until the connection ends. Returns the process's exit status.
int runFloorPeer(const std::u16string& pipeName);

// The command-line switch that selects the peer mode; the pipe name follows it.
inline constexpr const char* kFloorPeerSwitch = "--floor-peer";

}  // namespace latch::bench
