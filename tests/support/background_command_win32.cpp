// The background command on Windows: cmd's "start /b".
#include <array>

#include "common/text.h"
#include "platform/win32.h"
#include "tests/support/background_command.h"

namespace latch::test {

std::string inBackground(const std::vector<std::string>& words) {
    // start takes its first quoted argument as a window title, so the empty one keeps the quoted
    // program from being read as that.
    std::string line = "start \"\" /b";
    for (const std::string& word : words) {
        line += " \"" + word + "\"";
    }
    return line;
}

std::string ownProgram() {
    std::array<wchar_t, 32768> path{};
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // Only the first length characters are taken, which leaves out the zeros that fill the array.
    return toUtf8(std::u16string(path.data(), path.data() + length));
}

}  // namespace latch::test
