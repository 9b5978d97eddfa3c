// Console backend for Windows: a console gets UTF-16 through the console API, so the texts show
// whatever the console's code page; a file or pipe gets UTF-8 with "\r\n" line ends. Words come
// from ReadConsoleW on a console and from UTF-8 bytes otherwise.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/text.h"
#include "common/win32.h"

namespace latch::console {

namespace {

// Serialises the writers, so that each call's text stays one block.
std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetConsoleMode(handle, &mode) != FALSE;
}

// Writes all of `bytes`; a failure drops the rest, since a closed or full output must not stop
// the program.
void writeBytes(HANDLE handle, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 16));
        if (!::WriteFile(handle, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            return;
        }
        done += written;
    }
}

void writeConsole(HANDLE handle, std::u16string_view text) {
    // Invalid UTF-16 shows as U+FFFD, as it does in UTF-8 output.
    const std::u16string clean = fromUtf8(toUtf8(text));
    std::size_t done = 0;
    while (done < clean.size()) {
        std::size_t chunk = std::min<std::size_t>(clean.size() - done, 8192);
        // Never split a surrogate pair between two calls.
        if (done + chunk < clean.size() && clean[done + chunk] >= 0xDC00 &&
            clean[done + chunk] <= 0xDFFF) {
            --chunk;
        }
        DWORD written = 0;
        if (!::WriteConsoleW(handle, clean.data() + done, static_cast<DWORD>(chunk), &written,
                             nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

// UTF-8 with the line ends Windows files and pipes use.
std::string fileText(std::u16string_view text) {
    std::u16string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char16_t unit : text) {
        if (unit == u'\n') {
            crlf += u'\r';
        }
        crlf += unit;
    }
    return toUtf8(crlf);
}

void write(DWORD which, std::u16string_view text) {
    const HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    std::lock_guard lock(outputLock());
    if (isConsole(handle)) {
        writeConsole(handle, text);
    } else {
        writeBytes(handle, fileText(text));
    }
}

// Blanks the whole screen buffer, scroll-back included, and homes the cursor. The console API
// does it in place; starting a command processor for it would cost far more per refresh.
void clearConsole(HANDLE handle) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(handle, &info)) {
        return;
    }
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    const COORD home{0, 0};
    DWORD done = 0;
    ::FillConsoleOutputCharacterW(handle, L' ', cells, home, &done);
    ::FillConsoleOutputAttribute(handle, info.wAttributes, cells, home, &done);
    ::SetConsoleCursorPosition(handle, home);
}

// Console input arrives a line at a time; what follows the word waits here for the next call.
struct ConsoleInput {
    std::mutex lock;
    std::u16string pending;
    bool ended = false;
};

ConsoleInput& consoleInput() {
    static ConsoleInput input;
    return input;
}

// The next code unit typed at the console, or nullopt at the end of input (Ctrl+Z at the start
// of a line, or a failed read).
std::optional<char16_t> nextConsoleUnit(HANDLE handle, ConsoleInput& input) {
    while (input.pending.empty()) {
        if (input.ended) {
            return std::nullopt;
        }
        wchar_t line[512];
        DWORD read = 0;
        if (!::ReadConsoleW(handle, line, 512, &read, nullptr) || read == 0 || line[0] == 0x1A) {
            input.ended = true;
            return std::nullopt;
        }
        input.pending.assign(reinterpret_cast<const char16_t*>(line), read);
    }
    const char16_t unit = input.pending.front();
    input.pending.erase(0, 1);
    return unit;
}

std::optional<std::u16string> readConsoleWord(HANDLE handle) {
    ConsoleInput& input = consoleInput();
    std::lock_guard lock(input.lock);
    return nextWord<std::u16string>([&] { return nextConsoleUnit(handle, input); });
}

// The next byte of a file or pipe; nullopt at its end or on a failed read. One byte at a time:
// nothing beyond the word may be taken from a shared standard input.
std::optional<char> nextFileByte(HANDLE handle) {
    char c;
    DWORD read = 0;
    if (!::ReadFile(handle, &c, 1, &read, nullptr) || read == 0) {
        return std::nullopt;
    }
    return c;
}

std::optional<std::u16string> readFileWord(HANDLE handle) {
    const auto word = nextWord<std::string>([&] { return nextFileByte(handle); });
    if (!word) {
        return std::nullopt;
    }
    return fromUtf8(*word);
}

// Splits a command line as the C run-time does for argv: whitespace separates arguments, double
// quotes group, backslashes escape only the quotes they precede. The program path is taken as
// it stands, up to its closing quote or first whitespace.
std::vector<std::u16string> splitCommandLine(std::u16string_view line) {
    std::vector<std::u16string> args;
    std::size_t i = 0;
    std::u16string program;
    if (i < line.size() && line[i] == u'"') {
        ++i;
        while (i < line.size() && line[i] != u'"') {
            program += line[i++];
        }
        if (i < line.size()) {
            ++i;
        }
    } else {
        while (i < line.size() && line[i] != u' ' && line[i] != u'\t') {
            program += line[i++];
        }
    }
    args.push_back(std::move(program));
    for (;;) {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::u16string arg;
        bool quoted = false;
        while (i < line.size()) {
            const char16_t c = line[i];
            if (!quoted && (c == u' ' || c == u'\t')) {
                break;
            }
            if (c == u'\\') {
                std::size_t slashes = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++slashes;
                    ++i;
                }
                if (i < line.size() && line[i] == u'"') {
                    arg.append(slashes / 2, u'\\');
                    if (slashes % 2 == 1) {
                        arg += u'"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg += u'"';  // "" inside quotes stands for one quote
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace

void writeOut(std::u16string_view text) {
    write(STD_OUTPUT_HANDLE, text);
}

void writeErr(std::u16string_view text) {
    write(STD_ERROR_HANDLE, text);
}

void replaceScreen(std::u16string_view text) {
    const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    std::lock_guard lock(outputLock());
    if (isConsole(handle)) {
        clearConsole(handle);
        writeConsole(handle, text);
    } else {
        writeBytes(handle, "\f" + fileText(text));
    }
}

std::optional<std::u16string> readWord() {
    const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    return isConsole(handle) ? readConsoleWord(handle) : readFileWord(handle);
}

std::vector<std::u16string> arguments(int, char**) {
    // argv holds the command line in the ANSI code page, which loses characters; the wide
    // command line has them all.
    const wchar_t* line = ::GetCommandLineW();
    if (line == nullptr) {
        return {};
    }
    return splitCommandLine(reinterpret_cast<const char16_t*>(line));
}

}  // namespace latch::console
