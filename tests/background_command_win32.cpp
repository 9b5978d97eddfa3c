// The background command on Windows: cmd's "start /b".
#include "tests/background_command.h"

namespace latch::test {

std::string inBackground(const std::vector<std::string>& words) {
    std::string line = "start \"\" /b";
    for (const std::string& word : words) {
        line += " \"" + word + "\"";
    }
    return line;
}

}  // namespace latch::test
