// Console output for Linux: UTF-8 on standard output and error whatever the locale, and the
// screen replaced in place on a terminal.
#include <errno.h>
#include <unistd.h>

#include <string>

#include "common/text.h"
#include "platform/console.h"

namespace latch::console {

namespace {

// Writes all of `bytes`, retrying short writes and interruptions. Any other failure drops the
// rest and returns false: a closed or full output must not stop the program (SIGPIPE is
// ignored by the programs, so a closed pipe only yields EPIPE here).
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

bool writeOut(std::u16string_view text) {
    return writeAll(STDOUT_FILENO, toUtf8(text));
}

bool writeErr(std::u16string_view text) {
    return writeAll(STDERR_FILENO, toUtf8(text));
}

void replaceScreen(std::u16string_view text) {
    // Home, clear the screen, clear the scroll-back: only the newest listing stays visible.
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::string block = terminal ? "\x1b[H\x1b[2J\x1b[3J" : "\f";
    block += toUtf8(text);
    writeAll(STDOUT_FILENO, block);
}

}  // namespace latch::console
