// The background command on Linux: sh's "&".
#include <filesystem>

#include "tests/support/background_command.h"

namespace latch::test {

std::string inBackground(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        // Single quotes make sh take each word literally, spaces and $ included: {"a", "b c"}
        // becomes 'a' 'b c' &.
        line += "'" + word + "' ";
    }
    return line + "&";
}

std::string ownProgram() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

}  // namespace latch::test
