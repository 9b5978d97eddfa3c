// Test support: how many OS handles and threads a process has now, to tell that a server gives
// back what its sessions used, and a limit on its handles, to see it run short of them. One backend
// per OS (resources_linux.cpp, resources_win32.cpp).
//
// Thread safety: both functions may be called from any thread.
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

// Sets the number of handles process `pid` may have open (Linux: the soft RLIMIT_NOFILE) and
// returns the limit it replaced; nullopt where the OS has no such limit (Windows) or it cannot
// be changed. Handles already open stay open; the process fails to open more beyond the limit.
std::optional<std::uint64_t> setHandleLimit(std::uint32_t pid, std::uint64_t limit);

}  // namespace latch::test
