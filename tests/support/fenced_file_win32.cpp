// The fenced file on Windows: the recipe of fenced_file_linux.cpp with LockFileEx in place of
// flock(2). The lock is the whole file's, taken through the handle and gone with it.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/text.h"
#include "platform/win32.h"
#include "tests/support/fenced_file.h"

namespace latch::test {

bool fencedWrite(const std::string& path, std::uint64_t token, std::string_view data) {
    const HANDLE file = ::CreateFileW(win32::wide(fromUtf8(path)).c_str(),
                                      GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "cannot open " + path);
    }
    OVERLAPPED whole{};
    char last[21] = {};  // a new, empty file has accepted nothing: token 0
    DWORD count = 0;
    bool done = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) &&
                ::ReadFile(file, last, 20, &count, nullptr);
    const bool accepted = done && token >= std::strtoull(last, nullptr, 10);
    if (accepted) {
        char head[22];
        std::snprintf(head, sizeof head, "%020" PRIu64 "\n", token);
        const std::string text = head + std::string(data);
        done = ::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 &&
               ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &count, nullptr) &&
               count == text.size() && ::SetEndOfFile(file);
    }
    const auto error = static_cast<int>(::GetLastError());
    ::CloseHandle(file);  // and with it the lock
    if (!done) {
        throw std::system_error(error, std::system_category(), "cannot write " + path);
    }
    return accepted;
}

}  // namespace latch::test
