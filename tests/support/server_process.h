// Test support: a real latchyard started on a pipe name of its own, with its console output
// in a file, and the means to read its status listing from that file.
//
// Redirected, the server separates its screens with form feeds, so the text after the last
// one is the listing it shows now.
#pragma once

#include <chrono>
#include <string>

#include "tests/support/child_process.h"

namespace latch::test {

class ServerProcess {
  public:
    // Starts latchyard and waits until it accepts connections; throws std::runtime_error
    // when it does not within the deadline.
    // `stdoutPath` replaces the output file (listing() then reads nothing useful).
    explicit ServerProcess(std::string stem = "srv", std::string listingPath = "");
    // Ends the server and removes the files it wrote.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::string& pipeName() const { return servedName; }
    ChildProcess& process() { return child; }
    std::string output() const { return readFile(stdoutPath); }
    std::string errors() const { return readFile(stderrPath); }

    // The current listing: the output after its last form feed.
    std::string listing() const;
    // Still running, and nothing on its standard error (where a sanitizer would report).
    bool healthy() { return child.running() && errors().empty(); }
    // How many screens the server has written so far.
    std::size_t refreshes() const;
    // Polls until the current listing is `expected`; true when it became so in time.
    bool waitForListing(const std::string& expected, std::chrono::milliseconds timeout = 20s);

  private:
    std::string servedName;
    std::string stdoutPath;
    std::string stderrPath;
    bool ownStdout;
    ChildProcess child;
};

}  // namespace latch::test
