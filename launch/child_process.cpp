// The portable half of ChildProcess: its life as an object and what each call means, on top of
// the OS half's start, wait, terminate and write (child_process_backend.h); and the portable
// helpers (polling, unique names).
#include "launch/child_process.h"

#include <atomic>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "launch/child_process_backend.h"
#include "platform/system.h"

namespace latch {

using namespace std::chrono_literals;

// `code` is an OS error number, which callers must read before another OS call can overwrite it.
void failStart(const std::string& program, const std::string& what, int code) {
    throw std::runtime_error("cannot start " + program + ": " + what + ": " +
                             platform::errorText(code));
}

bool ChildProcess::State::reap(std::optional<std::chrono::milliseconds> timeout) {
    // Once a status is stored, awaitExit is not called again: on Linux the pid has then been
    // collected and may belong to another process.
    if (!status) {
        status = awaitExit(timeout);
    }
    return status.has_value();
}

ChildProcess ChildProcess::start(Options options) {
    // Both OS halves take args.front(), which is undefined on an empty vector.
    if (options.args.empty()) {
        throw std::runtime_error("cannot start a child process: no program given");
    }
    ChildProcess child;
    child.state = State::start(options);
    return child;
}

ChildProcess::ChildProcess() noexcept = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Destroying a State neither ends nor reaps its child, so the old one is killed before its
        // state is replaced.
        if (state) {
            kill();
        }
        state = std::move(other.state);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (state) {
        kill();
    }
}

std::uint32_t ChildProcess::pid() const {
    // Keeps giving the old pid after the child has ended; 0 means there is no state.
    return state ? state->pid : 0;
}

bool ChildProcess::writeStdin(std::string_view bytes) {
    if (!state || !state->stdinWrite.valid()) {
        return false;
    }
    return state->writeInput(bytes);
}

void ChildProcess::closeStdin() {
    if (state) {
        // Closing the pipe's write end lets the child read end-of-file; later writeStdin calls
        // return false.
        state->stdinWrite.reset();
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!state) {
        return std::nullopt;
    }
    state->reap(timeout);
    return state->status;
}

bool ChildProcess::running() {
    return state && !state->reap(0ms);
}

void ChildProcess::kill() {
    // Looking first keeps the signal from going to a pid that is already collected.
    if (!state || state->reap(0ms)) {
        return;
    }
    state->terminate();
    // terminate() does not wait, so this does, without limit; a later wait() then returns the
    // stored status, such as 137 (128 + 9).
    state->reap(std::nullopt);
}

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look, since the condition may have come true after the call above.
            return done();
        }
        std::this_thread::sleep_for(2ms);
    }
}

std::string uniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long seed = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device();
    }();
    std::ostringstream text;
    // std::hex comes after the counter, so only the seed is in hexadecimal: pid 4120 gives
    // 4120-0-, then 4120-1-, each followed by the same seed.
    text << platform::currentProcessId() << '-' << counter++ << '-' << std::hex << seed;
    return text.str();
}

std::string uniquePipeName(std::string_view stem) {
    return "latch-test-" + std::string(stem) + '-' + uniqueSuffix();
}

}  // namespace latch
