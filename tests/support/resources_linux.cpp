// Process resources on Linux: the entries of /proc/PID/fd and /proc/PID/task.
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

}  // namespace latch::test
