// The fenced file on Linux. docs/fencing.md quotes everything inside the namespace below as
// its recipe, and fencing_test checks that the two stay the same text.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "tests/support/fenced_file.h"

namespace latch::test {

// The file: the last token it accepted in 20 digits and a line end, then the data written
// with it. flock(2) makes "read the last token, compare, write" one step for every process.
bool fencedWrite(const std::string& path, std::uint64_t token, std::string_view data) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    char last[21] = {};  // a new, empty file has accepted nothing: token 0
    bool done = ::flock(fd, LOCK_EX) == 0 && ::pread(fd, last, 20, 0) >= 0;
    const bool accepted = done && token >= std::strtoull(last, nullptr, 10);
    if (accepted) {
        char head[22];
        std::snprintf(head, sizeof head, "%020" PRIu64 "\n", token);
        const std::string text = head + std::string(data);
        done = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
               ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    }
    const int error = errno;
    ::close(fd);  // and with it the lock
    if (!done) {
        throw std::system_error(error, std::generic_category(), "cannot write " + path);
    }
    return accepted;
}

}  // namespace latch::test
