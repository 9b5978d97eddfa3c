// Test support: a file guarded by fencing tokens, the recipe docs/fencing.md quotes. One
// backend per OS: fenced_file_linux.cpp (flock(2), the form the document shows) and
// fenced_file_win32.cpp (LockFileEx).
//
// The file is the last token it accepted, as 20 decimal digits and a line end, then the data
// of the write that token made. A file that does not exist, or is empty, has accepted nothing.
//
// Thread safety: any number of threads and processes may write the same file at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace latch::test {

// Writes `data` to the file at `path` when `token` is no lower than the last token the file
// accepted (equal: the same holder writing again), and keeps `token` as the last; the read,
// the comparison and the write are one step under the file's own lock. False, and the file
// unchanged, when `token` is lower. Throws std::system_error when the file cannot be opened,
// locked, read or written.
bool fencedWrite(const std::string& path, std::uint64_t token, std::string_view data);

}  // namespace latch::test
