// The latchyard a benchmark runs against: either one started for it, on a pipe name of its
// own with its console on the null device, a file or a pseudo-terminal, or one that already
// serves a pipe name.
//
// Thread safety: a BenchServer belongs to one thread; its pipe name may be used by any.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "launch/child_process.h"
#include "bench/terminal.h"
#include "platform/system.h"

namespace latch::bench {

class BenchServer {
  public:
    // Where a started server's console goes.
    enum class Console { Null, File, Terminal };

    // Starts `program` and waits until it accepts connections. Throws std::runtime_error when
    // it does not serve in time, or when the OS has no pseudo-terminal for Console::Terminal.
    static BenchServer start(const std::string& program, Console console = Console::Null);
    // The server of `pipeName`. Throws platform::SystemError when nothing serves it.
    static BenchServer attach(const std::u16string& pipeName);

    const std::u16string& pipeName() const { return servedName; }
    platform::ProcessId processId() const { return serverProcessId; }
    // True for a server started by start(), which stop() and the destructor end.
    bool owned() const { return process != nullptr; }
    // Ends an owned server at once; an attached one is left running.
    void stop();

    // What the server has written to a file or terminal console so far; zero for the null
    // device and attached servers. Reads only what the file has gained since the last call.
    OutputTally output();
    // The text after the last form feed of a file console: the listing it shows now.
    std::string listing();

  private:
    std::u16string servedName;
    platform::ProcessId serverProcessId = 0;
    // A console file, removed with the server: a run may write gigabytes to it.
    struct ConsoleFile {
        std::string path;
        // Scanned so far for form feeds: the bytes, the feeds, where the last one is.
        std::uint64_t scanned = 0;
        std::uint64_t feeds = 0;
        std::optional<std::uint64_t> lastFeed;

        explicit ConsoleFile(std::string filePath) : path(std::move(filePath)) {}
        ConsoleFile(const ConsoleFile&) = delete;
        ConsoleFile& operator=(const ConsoleFile&) = delete;
        ~ConsoleFile();
        void scan();
    };

    std::unique_ptr<TerminalSink> terminal;
    std::unique_ptr<ConsoleFile> file;  // destroyed after the process that writes it
    std::unique_ptr<ChildProcess> process;
};

}  // namespace latch::bench
