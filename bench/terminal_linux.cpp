// The pseudo-terminal on Linux: a master from posix_openpt, read by a thread until it is
// closed; the server opens the slave by its path.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "bench/terminal.h"

namespace latch::bench {

namespace {

// The server clears a terminal with ESC[H ESC[2J ESC[3J: one per screen.
constexpr std::string_view kClear = "\x1b[2J";

class LinuxTerminal final : public TerminalSink {
  public:
    LinuxTerminal(int master, std::string path) : master(master), devicePath(std::move(path)) {
        ::pipe2(stopPipe, O_CLOEXEC);
        thread = std::thread([this] { run(); });
    }
    ~LinuxTerminal() override {
        const char byte = 0;
        [[maybe_unused]] const auto ignored = ::write(stopPipe[1], &byte, 1);
        thread.join();
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
        ::close(master);
    }

    const std::string& path() const override { return devicePath; }
    OutputTally tally() const override { return {bytes.load(), screens.load()}; }

  private:
    void run() {
        char buffer[1 << 16];
        std::string carry;  // the end of the last read, where a clear may have been cut
        for (;;) {
            pollfd fds[2] = {{master, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                }
                // EIO: no slave open (yet, or any more); wait for the stop or a new writer.
                pollfd stop{stopPipe[0], POLLIN, 0};
                if (::poll(&stop, 1, 10) > 0) {
                    return;
                }
                continue;
            }
            bytes += static_cast<std::uint64_t>(got);
            std::string text = carry + std::string(buffer, static_cast<std::size_t>(got));
            std::uint64_t found = 0;
            for (auto at = text.find(kClear); at != std::string::npos;
                 at = text.find(kClear, at + kClear.size())) {
                ++found;
            }
            screens += found;
            const std::size_t keep = std::min(text.size(), kClear.size() - 1);
            carry = text.substr(text.size() - keep);
            if (carry.find(kClear) != std::string::npos) {
                carry.clear();
            }
        }
    }

    int master;
    std::string devicePath;
    int stopPipe[2] = {-1, -1};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> screens{0};
    std::thread thread;
};

}  // namespace

std::unique_ptr<TerminalSink> TerminalSink::open() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        return nullptr;
    }
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return nullptr;
    }
    return std::make_unique<LinuxTerminal>(master, name);
}

}  // namespace latch::bench
