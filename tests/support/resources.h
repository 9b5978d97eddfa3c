// Test support: how many OS handles and threads a process has now, to tell that a server gives
// back what its sessions used. One backend per OS (resources_linux.cpp, resources_win32.cpp).
//
// Thread safety: processResources may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace latch::test {

struct ProcessResources {
    std::size_t handles = 0;  // open file descriptors (Linux), handles (Windows)
    std::size_t threads = 0;

    bool operator==(const ProcessResources&) const = default;
};

// The counts of process `pid` now; nullopt where they cannot be read (the process has gone, or
// the OS gives no trustworthy count, as under wine).
std::optional<ProcessResources> processResources(std::uint32_t pid);

}  // namespace latch::test
