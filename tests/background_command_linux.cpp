// The background command on Linux: sh's "&".
#include "tests/background_command.h"

namespace latch::test {

std::string inBackground(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        line += "'" + word + "' ";
    }
    return line + "&";
}

}  // namespace latch::test
