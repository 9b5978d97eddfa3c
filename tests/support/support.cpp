// The portable parts of the test support: polling with a deadline, files, unique names and the
// paths of the programs under test.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/platform.h"
#include "tests/support/child_process.h"

namespace latch::test {

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(2ms);
    }
}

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

// pid + a per-process counter + a random number, so neither a parallel test process nor a
// leftover of an earlier run can collide.
std::string uniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long seed = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device();
    }();
    std::ostringstream text;
    text << platform::currentProcessId() << '-' << counter++ << '-' << std::hex << seed;
    return text.str();
}

}  // namespace

// The test process's own folder for temporary files, removed with everything in it when the
// process exits, so no run leaves files behind.
class TempFolder {
  public:
    TempFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("latch-test-" + std::to_string(platform::currentProcessId()) + '-' +
                 uniqueSuffix())) {
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string tempPath(std::string_view stem) {
    static const TempFolder folder;
    return (folder.path() / (std::string(stem) + '-' + uniqueSuffix())).string();
}

std::string uniquePipeName(std::string_view stem) {
    return "latch-test-" + std::string(stem) + '-' + uniqueSuffix();
}

// LATCH_PROGRAM_DIR and LATCH_EXECUTABLE_SUFFIX come from the build (tests/CMakeLists.txt).
std::string programPath(std::string_view name) {
    return std::string(LATCH_PROGRAM_DIR) + '/' + std::string(name) + LATCH_EXECUTABLE_SUFFIX;
}

}  // namespace latch::test
