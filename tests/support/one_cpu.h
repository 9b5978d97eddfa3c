// Test support: running the test's processes on one CPU, so that a server and its clients
// take turns on it as they do on a busy machine.
#pragma once

#include <memory>

namespace latch::test {

// While it lives, the calling thread runs on one CPU only, and so does every process it
// starts (they inherit the CPU set); the CPU set it had comes back at the end.
class OneCpu {
  public:
    OneCpu();
    ~OneCpu();
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

    // False when the OS refused: the processes then run wherever the OS puts them.
    bool pinned() const { return saved != nullptr; }

    struct Saved;  // the CPU set to restore

  private:
    std::unique_ptr<Saved> saved;
};

}  // namespace latch::test
