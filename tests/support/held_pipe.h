// Test support for the listing's end-to-end test: a pipe that a child process writes its
// standard output into and that nobody reads until the test says so, as a paused terminal or a
// stalled reader would leave it. One backend per OS (held_pipe_linux.cpp, held_pipe_win32.cpp).
//
// Thread safety: a HeldPipe belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace latch::test {

class HeldPipe {
  public:
    // A pipe with a small buffer, its read end open here; nullopt where the OS backend has
    // none to offer.
    static std::optional<HeldPipe> create();

    HeldPipe(HeldPipe&&) noexcept;
    HeldPipe& operator=(HeldPipe&&) noexcept;
    ~HeldPipe();

    // The path a child opens for writing as its standard output.
    const std::string& path() const;
    // True when process `pid`, whose standard output this pipe is, waits for the reader: the
    // pipe holds unread output and a thread of the process is inside a write to it.
    bool writerWaits(std::uint32_t pid) const;
    // Everything written so far and not yet read, without waiting for more.
    std::string readAvailable();

    struct State;

  private:
    explicit HeldPipe(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace latch::test
