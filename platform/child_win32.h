// What the Win32 backends that run child processes share (client/supervisor_win32.cpp for
// latchrun's command, launch/child_process_win32.cpp for the programs that the tests and the
// bench start): the command line CreateProcessW takes, and waiting for a process's exit code
// with a time limit. For *_win32.cpp files only.
//
// Thread safety: pure functions, and waits that any thread may make.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace latch::process {

// Appends `argument` so that the C run-time's (and CommandLineToArgvW's) split gives it back
// unchanged: quoted when it is empty or holds whitespace or a quote; inside the quotes a quote
// is escaped, and backslashes are doubled where they precede a quote, the closing one included.
inline void appendQuoted(std::wstring& line, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t unit : argument) {
        if (unit == L'\\') {
            ++backslashes;
            continue;
        }
        if (unit == L'"') {
            line.append(2 * backslashes + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += unit;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// The command line that starts a program with `words` as its argv, the program first.
inline std::wstring commandLine(std::span<const std::u16string> words) {
    std::wstring line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            line += L' ';
        }
        appendQuoted(line, win32::wide(words[i]));
    }
    return line;
}

// Waits until `process` has ended, at most `timeout` when given, and gives its exit code as it
// stands; nullopt when it still runs when the time is up, or the code cannot be read.
inline std::optional<int> waitForExit(HANDLE process,
                                      std::optional<std::chrono::milliseconds> timeout) {
    if (::WaitForSingleObject(process, win32::waitMilliseconds(timeout)) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) {
        return std::nullopt;
    }
    return static_cast<int>(code);
}

}  // namespace latch::process
