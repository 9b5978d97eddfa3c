// The held pipe on Linux: a FIFO in the test's temp folder, its read end opened without waiting
// for a writer and its buffer shrunk to one page.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/held_pipe.h"
#include "tests/support/child_process.h"

namespace latch::test {

struct HeldPipe::State {
    std::string path;
    int readEnd = -1;
    ~State() {
        if (readEnd >= 0) {
            ::close(readEnd);
        }
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

std::optional<HeldPipe> HeldPipe::create() {
    auto state = std::make_unique<State>();
    const std::string path = tempPath("held-pipe");
    if (::mkfifo(path.c_str(), 0600) != 0) {
        return std::nullopt;
    }
    state->path = path;
    state->readEnd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (state->readEnd < 0) {
        return std::nullopt;
    }
    // One page, so that a screen or two fills it.
    ::fcntl(state->readEnd, F_SETPIPE_SZ, 4096);
    return HeldPipe(std::move(state));
}

HeldPipe::HeldPipe(std::unique_ptr<State> state) : state(std::move(state)) {}
HeldPipe::HeldPipe(HeldPipe&&) noexcept = default;
HeldPipe& HeldPipe::operator=(HeldPipe&&) noexcept = default;
HeldPipe::~HeldPipe() = default;

const std::string& HeldPipe::path() const {
    return state->path;
}

bool HeldPipe::writerWaits(std::uint32_t pid) const {
    int pending = 0;
    if (::ioctl(state->readEnd, FIONREAD, &pending) != 0 || pending == 0) {
        return false;
    }
    // A thread inside a system call shows its number and arguments there; one asleep in
    // "write" on descriptor 1 waits for this pipe's reader. (Pipe space is counted in pages, so
    // the bytes pending alone do not tell whether a write has to wait.)
    const std::string inWrite = std::to_string(SYS_write) + " 0x1 ";
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream syscall(task.path() / "syscall");
        std::string line;
        if (!std::getline(syscall, line) || !line.starts_with(inWrite)) {
            continue;
        }
        // Asleep in it, not merely preempted while copying: the state after "(comm) ".
        std::ifstream stat(task.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto end = text.rfind(") ");
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S') {
            return true;
        }
    }
    return false;
}

std::string HeldPipe::readAvailable() {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(state->readEnd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return text;  // nothing more now (EAGAIN), or no writer left
        }
    }
}

}  // namespace latch::test
