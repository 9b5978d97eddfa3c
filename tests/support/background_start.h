// Test support for latchyard --background: starting it and reading what it answered, and the
// background server it leaves, ended with the test.
//
// Thread safety: a BackgroundServer belongs to one thread; the functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace latch::test {

struct BackgroundStart {
    std::optional<int> status;  // the caller's exit status
    std::string out;
    std::string err;
    std::string outPath;  // the caller's stdout
    std::string errPath;  // the caller's stderr, which --log leaves to the server
};

// Runs `latchyard --background ARGS...` to its end.
BackgroundStart startInBackground(std::vector<std::string> args);

// The pid the caller printed, 0 when it printed no pid line.
std::uint32_t pidOf(const BackgroundStart& started);

// True when a server accepts a connection on `pipeName` now.
bool served(const std::string& pipeName);

// The background server of one test, ended with it; it is no child of the test's, so its end
// shows as its pipe name falling free.
class BackgroundServer {
  public:
    BackgroundServer(std::string pipeName, std::uint32_t pid);
    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;
    ~BackgroundServer();

  private:
    std::string pipeName;
    std::uint32_t pid;
};

}  // namespace latch::test
