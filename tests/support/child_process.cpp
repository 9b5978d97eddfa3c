// The portable half of ChildProcess: its life as an object and what each call means, on top of
// the OS half's start, wait, terminate and write (child_process_backend.h).
#include "tests/support/child_process.h"

#include <stdexcept>

#include "common/platform.h"
#include "tests/support/child_process_backend.h"

namespace latch::test {

void failStart(const std::string& program, const std::string& what, int code) {
    throw std::runtime_error("cannot start " + program + ": " + what + ": " +
                             platform::errorText(code));
}

bool ChildProcess::State::reap(std::optional<std::chrono::milliseconds> timeout) {
    // Once a status is recorded the OS half is not asked again, so later calls keep returning the
    // same result.
    if (!status) {
        status = awaitExit(timeout);
    }
    return status.has_value();
}

ChildProcess ChildProcess::start(Options options) {
    if (options.args.empty()) {
        throw std::runtime_error("cannot start a child process: no program given");
    }
    ChildProcess child;
    child.state_ = State::start(options);
    return child;
}

ChildProcess::ChildProcess() noexcept = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    // Without this test, moving an object onto itself would kill its own child.
    if (this != &other) {
        if (state_) {
            // The child held so far must end before its state is replaced, or nothing would be
            // left to end it.
            kill();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (state_) {
        kill();
    }
}

std::uint32_t ChildProcess::pid() const {
    return state_ ? state_->pid : 0;
}

bool ChildProcess::writeStdin(std::string_view bytes) {
    if (!state_ || !state_->stdinWrite.valid()) {
        return false;
    }
    return state_->writeInput(bytes);
}

void ChildProcess::closeStdin() {
    if (state_) {
        // Dropping the write end lets the child see the end of its input; writeStdin returns false
        // from then on.
        state_->stdinWrite.reset();
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!state_) {
        return std::nullopt;
    }
    // If the time runs out first, the status stays empty and the child runs on.
    state_->reap(timeout);
    return state_->status;
}

bool ChildProcess::running() {
    // A zero timeout only polls, yet an exit found here is recorded for a later wait.
    return state_ && !state_->reap(0ms);
}

void ChildProcess::kill() {
    // A child that has already ended keeps its own exit status and is not terminated.
    if (!state_ || state_->reap(0ms)) {
        return;
    }
    state_->terminate();
    // Waits without a limit, so the status is there for wait once the child is gone.
    state_->reap(std::nullopt);
}

}  // namespace latch::test
