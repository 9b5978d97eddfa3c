// The portable parts of the test support: files, temporary paths and the paths of the programs
// under test.
#include <cstdio>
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

namespace {

// One pass over `folder`: removes what it can, deepest first, and takes an entry that is gone
// before its turn as removed.
void removeWhatCanGo(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code entryError;
        const fs::file_status status = entry->symlink_status(entryError);
        if (fs::is_directory(status)) {
            removeWhatCanGo(entry->path());
        }
        fs::remove(entry->path(), entryError);
    }
    fs::remove(folder, error);
}

bool gone(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() ==
           std::filesystem::file_type::not_found;
}

}  // namespace

// std::filesystem::remove_all is not used: libstdc++'s, on Windows, loops forever when an entry
// it has listed is gone before it removes it, which is what a file removed while a child still
// had it open does when the child ends and its last handle goes.
bool removeTree(const std::string& path, std::chrono::milliseconds patience) {
    const std::filesystem::path root(path);
    return pollUntil(
        [&] {
            removeWhatCanGo(root);
            return gone(root);
        },
        patience);
}

// The test process's own folder for temporary files, removed with everything in it when the
// process exits, so no run leaves files behind. A child that is still ending may hold a file
// a moment longer; one that holds it beyond the patience is reported.
class TempFolder {
  public:
    TempFolder()
        : root(std::filesystem::temp_directory_path() /
                ("latch-test-" + std::to_string(platform::currentProcessId()) + '-' +
                 uniqueSuffix())) {
        std::filesystem::create_directories(root);
    }
    ~TempFolder() {
        if (!removeTree(root.string(), 10s)) {
            std::fprintf(stderr, "test support: %s stays: a process still holds a file in it\n",
                         root.string().c_str());
        }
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
