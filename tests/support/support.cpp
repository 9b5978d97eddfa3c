// The portable parts of the test support: files, temporary paths and the paths of the programs
// under test.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/system.h"
#include "tests/support/child_process.h"

namespace latch::test {

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};
    }
    std::ostringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    // Programs end their lines with "\r\n" on Windows; the tests expect the texts with "\n".
    // Elsewhere a "\r" is a fault the tests must see.
    if (!linesEndWithCarriageReturn()) {
        return text;
    }
    std::string::size_type kept = 0;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            text[kept++] = text[i];
        }
    }
    text.resize(kept);
    return text;
}

// The test process's own folder for temporary files, removed with everything in it when the
// process exits, so no run leaves files behind.
class TempFolder {
  public:
    TempFolder()
        : root(std::filesystem::temp_directory_path() /
                ("latch-test-" + std::to_string(platform::currentProcessId()) + '-' +
                 uniqueSuffix())) {
        std::filesystem::create_directories(root);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    const std::filesystem::path& path() const { return root; }

  private:
    std::filesystem::path root;
};

std::string tempPath(std::string_view stem) {
    static const TempFolder folder;
    return (folder.path() / (std::string(stem) + '-' + uniqueSuffix())).string();
}

// LATCH_PROGRAM_DIR and LATCH_EXECUTABLE_SUFFIX come from the build (tests/CMakeLists.txt).
std::string programPath(std::string_view name) {
    return std::string(LATCH_PROGRAM_DIR) + '/' + std::string(name) + LATCH_EXECUTABLE_SUFFIX;
}

}  // namespace latch::test
