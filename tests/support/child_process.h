// Test support: the programs under test and their files. Starting and driving them is
// ChildProcess's job (launch/child_process.h), which the tests know under latch::test too.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "launch/child_process.h"

namespace latch::test {

using namespace std::chrono_literals;

using latch::ChildProcess;
using latch::pollUntil;
using latch::uniquePipeName;

// The whole content of a file, empty when it does not exist. Where programs end their lines
// with "\r\n" (Windows), such a line end reads as "\n".
std::string readFile(const std::string& path);

// A fresh file path in a temporary folder of the test process, removed with its files when
// the process exits (the file itself is not created).
std::string tempPath(std::string_view stem);

// Removes the file or folder `path` with everything in it, trying again for up to `patience`
// while something in it stays (a file a process that is ending still holds). True when it is
// gone, also when it never was.
bool removeTree(const std::string& path, std::chrono::milliseconds patience);

// The path of a program under test (latchyard, latchhand, helpers) in the build's program
// folder, with the executable suffix of this OS ("" or ".exe").
std::string programPath(std::string_view name);

// True when the tests run under wine rather than on Windows or Linux itself.
bool runningUnderWine();

// True where the programs end their text lines with "\r\n".
bool linesEndWithCarriageReturn();

// A command prefix that runs a program as another, unprivileged user, when the tests can do
// that (Linux, as root, with setpriv); empty otherwise.
std::vector<std::string> asAnotherUser();

}  // namespace latch::test
