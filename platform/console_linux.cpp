// Console input for Linux: words from standard input, watched beside a connection, and the
// interrupt (Ctrl+C). Output is console_output_linux.cpp's.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/console.h"
#include "platform/system.h"
#include "common/text.h"

namespace latch::console {

namespace {

// The interrupt, once caught: a flag, and a pipe the handler writes to, which wakes a read
// waiting for input (the flag alone would miss a read that began just before the signal).
// The pipe's ends are set once, before the handler is installed.
std::atomic<bool> interruptSeen{false};
platform::Handle wakeRead;
platform::Handle wakeWrite;

void onInterrupt(int) {
    interruptSeen.store(true);
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(wakeWrite.get()), "!", 1);
    errno = saved;
}

// The connection a read watches: its socket (-1 for none), and whether it has ended.
struct Watched {
    int socket = -1;
    bool ended = false;
};

// True once standard input has something to read (or has ended), false when an interrupt came
// first or the watched connection ended (then `watched.ended` is set).
bool inputFirst(Watched& watched) {
    if (!wakeRead.valid() && watched.socket < 0) {
        return true;
    }
    // Only the connection's end is asked for: a message on it does not wake the wait.
    constexpr short kEnded = POLLRDHUP | POLLHUP | POLLERR;
    for (;;) {
        if (interruptSeen.load()) {
            return false;
        }
        pollfd ready[3] = {{STDIN_FILENO, POLLIN, 0},
                           {static_cast<int>(wakeRead.get()), POLLIN, 0},
                           {watched.socket, POLLRDHUP, 0}};
        const int result = ::poll(ready, 3, -1);  // a negative descriptor is left out
        if (interruptSeen.load()) {
            return false;
        }
        if (result > 0 && (ready[2].revents & (kEnded | POLLNVAL)) != 0) {
            watched.ended = true;
            return false;
        }
        if (result > 0 || errno != EINTR) {
            return true;  // a failed poll leaves the answer to the read
        }
    }
}

// The next byte of standard input; nullopt at its end, on a failed read, once interrupted and
// once the watched connection has ended. Unbuffered, one byte at a time: the client reads a
// word per prompt, and nothing beyond the word may be consumed from a shared standard input.
std::optional<char> nextInputByte(Watched& watched) {
    for (;;) {
        if (!inputFirst(watched)) {
            return std::nullopt;
        }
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

std::optional<std::u16string> readWord() {
    Watched nothing;
    const auto word = nextWord<std::string>([&] { return nextInputByte(nothing); });
    if (!word || interrupted()) {  // a word cut short by the interrupt is no word
        return std::nullopt;
    }
    return fromUtf8(*word);
}

std::optional<std::u16string> readWord(const platform::PipeConnection& connection,
                                       bool& connectionEnded) {
    Watched watched{connection.valid() ? static_cast<int>(connection.handle().get()) : -1};
    const auto word = nextWord<std::string>([&] { return nextInputByte(watched); });
    connectionEnded = watched.ended;
    if (!word || interrupted() || watched.ended) {
        return std::nullopt;
    }
    return fromUtf8(*word);
}

void catchInterrupts() {
    struct sigaction previous {};
    // A program started with the interrupt ignored (in the background) keeps it ignored.
    if (::sigaction(SIGINT, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
        return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;  // the interrupt then ends the program at once, as without this call
    }
    wakeRead = platform::Handle(ends[0]);
    wakeWrite = platform::Handle(ends[1]);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
}

bool interrupted() {
    return interruptSeen.load();
}

void endInterrupted() {
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
    ::_exit(128 + SIGINT);  // only if the signal is blocked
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
