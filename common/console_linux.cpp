// Console backend for Linux: UTF-8 on standard output and error whatever the locale, words
// from standard input.
#include <errno.h>
#include <unistd.h>

#include <string>

#include "common/console.h"
#include "common/text.h"

namespace latch::console {

namespace {

// Writes all of `bytes`, retrying short writes and interruptions. Any other failure drops the
// rest: a closed or full output must not stop the program (SIGPIPE is ignored by both
// programs, so a closed pipe only yields EPIPE here).
void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// The next byte of standard input; nullopt at its end or on a failed read. Unbuffered, one
// byte at a time: the client reads a word per prompt, and nothing beyond the word may be
// consumed from a shared standard input.
std::optional<char> nextInputByte() {
    for (;;) {
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n > 0) {
            return c;
        }
        if (n == 0 || errno != EINTR) {
            return std::nullopt;
        }
    }
}

}  // namespace

void writeOut(std::u16string_view text) {
    writeAll(STDOUT_FILENO, toUtf8(text));
}

void writeErr(std::u16string_view text) {
    writeAll(STDERR_FILENO, toUtf8(text));
}

void replaceScreen(std::u16string_view text) {
    // Home, clear the screen, clear the scroll-back: only the newest listing stays visible.
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::string block = terminal ? "\x1b[H\x1b[2J\x1b[3J" : "\f";
    block += toUtf8(text);
    writeAll(STDOUT_FILENO, block);
}

std::optional<std::u16string> readWord() {
    const auto word = nextWord<std::string>(nextInputByte);
    if (!word) {
        return std::nullopt;
    }
    return fromUtf8(*word);
}

std::vector<std::u16string> arguments(int argc, char** argv) {
    std::vector<std::u16string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        args.push_back(fromUtf8(argv[i]));
    }
    return args;
}

}  // namespace latch::console
