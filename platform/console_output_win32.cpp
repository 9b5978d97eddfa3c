// Console output for Windows: a console gets UTF-16 through the console API, so the texts show
// whatever the console's code page; a file or pipe gets UTF-8 with "\r\n" line ends.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>

#include "common/text.h"
#include "platform/console.h"
#include "platform/win32.h"

namespace latch::console {

namespace {

// Serialises the writers, so that each call's text stays one block.
std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

// Writes all of `bytes`; a failure drops the rest and returns false, since a closed or full
// output must not stop the program.
bool writeBytes(HANDLE handle, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 16));
        if (!::WriteFile(handle, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

bool writeConsole(HANDLE handle, std::u16string_view text) {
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
            return false;
        }
        done += written;
    }
    return true;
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

bool write(DWORD which, std::u16string_view text) {
    const HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return true;  // started without it: as the null device
    }
    std::lock_guard lock(outputLock());
    return win32::isConsole(handle) ? writeConsole(handle, text) : writeBytes(handle, fileText(text));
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

}  // namespace

bool writeOut(std::u16string_view text) {
    return write(STD_OUTPUT_HANDLE, text);
}

bool writeErr(std::u16string_view text) {
    return write(STD_ERROR_HANDLE, text);
}

void replaceScreen(std::u16string_view text) {
    const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    std::lock_guard lock(outputLock());
    if (win32::isConsole(handle)) {
        clearConsole(handle);
        writeConsole(handle, text);
    } else {
        // Appended rather than "\f" + text: g++ 12 at -O3 warns wrongly (-Wrestrict) inside
        // char_traits for the operator+ of a literal and a string.
        std::string block = "\f";
        block += fileText(text);
        writeBytes(handle, block);
    }
}

}  // namespace latch::console
