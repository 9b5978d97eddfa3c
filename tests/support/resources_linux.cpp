// Process resources on Linux: the entries of /proc/PID/fd and /proc/PID/task, and the
// descriptor limit through prlimit.
#include <sys/resource.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "tests/support/resources.h"

namespace latch::test {

namespace {

std::optional<std::size_t> entries(const std::string& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        return std::nullopt;
    }
    std::size_t count = 0;
    // Entries may vanish while they are listed (a descriptor closed, a thread ended); each one
    // seen still counts, and the count is of a moment anyway.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            return std::nullopt;
        }
        ++count;
    }
    return count;
}

}  // namespace

std::optional<ProcessResources> processResources(std::uint32_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto handles = entries(proc + "/fd");
    const auto threads = entries(proc + "/task");
    if (!handles || !threads) {
        return std::nullopt;
    }
    return ProcessResources{*handles, *threads};
}

std::optional<std::uint64_t> setHandleLimit(std::uint32_t pid, std::uint64_t limit) {
    rlimit old{};
    if (::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, nullptr, &old) != 0) {
        return std::nullopt;
    }
    const rlimit wanted{static_cast<rlim_t>(limit), old.rlim_max};
    if (::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &wanted, nullptr) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(old.rlim_cur);
}

}  // namespace latch::test
