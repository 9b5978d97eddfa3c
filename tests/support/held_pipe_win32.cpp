// The held pipe on Windows: none. The test support starts a child with its output in a file
// it creates, which cannot be the client end of a named pipe, so the test is skipped there.
#include "tests/support/held_pipe.h"

namespace latch::test {

struct HeldPipe::State {
    std::string path;
};

std::optional<HeldPipe> HeldPipe::create() {
    return std::nullopt;
}

HeldPipe::HeldPipe(std::unique_ptr<State> state) : state(std::move(state)) {}
HeldPipe::HeldPipe(HeldPipe&&) noexcept = default;
HeldPipe& HeldPipe::operator=(HeldPipe&&) noexcept = default;
HeldPipe::~HeldPipe() = default;

const std::string& HeldPipe::path() const {
    return state->path;
}

bool HeldPipe::writerWaits(std::uint32_t) const {
    return false;
}

std::string HeldPipe::readAvailable() {
    return {};
}

}  // namespace latch::test
