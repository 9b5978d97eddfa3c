// The latchyard a benchmark runs against: either one started for it, on a pipe name of its
// own with its console on the null device, or one that already serves a pipe name.
//
// Thread safety: a BenchServer belongs to one thread; its pipe name may be used by any.
#pragma once

#include <memory>
#include <string>

#include "common/child_process.h"
#include "common/platform.h"

namespace latch::bench {

class BenchServer {
  public:
    // Starts `program` and waits until it accepts connections. Throws std::runtime_error when
    // it does not serve in time.
    static BenchServer start(const std::string& program);
    // The server of `pipeName`. Throws platform::SystemError when nothing serves it.
    static BenchServer attach(const std::u16string& pipeName);

    const std::u16string& pipeName() const { return pipeName_; }
    platform::ProcessId processId() const { return processId_; }
    // True for a server started by start(), which stop() and the destructor end.
    bool owned() const { return process_ != nullptr; }
    // Ends an owned server at once; an attached one is left running.
    void stop();

  private:
    std::u16string pipeName_;
    platform::ProcessId processId_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace latch::bench
