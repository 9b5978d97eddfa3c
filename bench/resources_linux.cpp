// latchbench's OS facts on Linux: resident memory and threads from /proc/PID/status, the
// descriptor limit through RLIMIT_NOFILE.
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "bench/resources.h"

namespace latch::bench {

namespace {

// The number after `field` in /proc/PID/status ("VmRSS:	    1234 kB", "Threads:	3").
std::optional<std::uint64_t> statusField(platform::ProcessId process, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            std::istringstream fields(line.substr(field.size()));
            std::uint64_t value = 0;
            if (fields >> value) {
                return value;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> residentBytes(platform::ProcessId process) {
    const auto kib = statusField(process, "VmRSS:");
    return kib ? std::optional(*kib * 1024) : std::nullopt;
}

std::optional<std::uint64_t> threadCount(platform::ProcessId process) {
    return statusField(process, "Threads:");
}

std::optional<std::uint64_t> handleLimit(platform::ProcessId process) {
    std::ifstream limits("/proc/" + std::to_string(process) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        // "Max open files            20000                20000                files"
        constexpr std::string_view kName = "Max open files";
        if (line.rfind(kName, 0) == 0) {
            std::istringstream fields(line.substr(kName.size()));
            std::uint64_t soft = 0;
            if (fields >> soft) {
                return soft;
            }
        }
    }
    return std::nullopt;
}

std::uint64_t raiseHandleLimit(std::uint64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur >= wanted) {
        return limit.rlim_cur;
    }
    // Raising the hard limit needs privilege; without it, go as far as the hard limit allows.
    rlimit raised{static_cast<rlim_t>(wanted),
                  std::max(limit.rlim_max, static_cast<rlim_t>(wanted))};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        raised = {limit.rlim_max, limit.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

bool pipeReadsAndWritesOverlap() {
    return true;
}

}  // namespace latch::bench
