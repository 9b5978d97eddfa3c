// Console input for Windows: words from ReadConsoleW on a console, redirected input decoded as
// console.h describes, reads watched beside a connection, and Ctrl+C. Output is
// console_output_win32.cpp's.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/console.h"
#include "platform/win32.h"

namespace latch::console {

namespace {

// ---- The interrupt ----
//
// Ctrl+C and Ctrl+Break call the control handler on a thread of the system's. It marks the
// interrupt and cancels the read the input thread may be waiting in; `reading` tells it whether
// there is one, so a read that starts just after the mark sees the mark instead.

struct Interrupt {
    std::atomic<bool> seen{false};
    std::atomic<bool> reading{false};
    platform::Handle inputThread;  // the thread that called catchInterrupts
    platform::Handle seenEvent;    // set with `seen`
    // The thread that reads for the watched reads, once started; it reads instead of the
    // caller's thread from then on.
    std::atomic<HANDLE> readerThread{nullptr};
};

Interrupt& interrupt() {
    // Never destroyed: the handler may run while the process exits.
    static Interrupt& state = *new Interrupt;
    return state;
}

BOOL WINAPI onControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
        return FALSE;  // closing the console or logging off: the default, which ends the program
    }
    Interrupt& state = interrupt();
    state.seen.store(true);
    ::SetEvent(win32::native(state.seenEvent));
    // A read that cannot be cancelled would hold the program: after a while it ends as the
    // interrupt would have, and the server closes what the connection held.
    constexpr ULONGLONG kCancelForMs = 2000;
    const ULONGLONG deadline = ::GetTickCount64() + kCancelForMs;
    while (state.reading.load()) {
        if (::GetTickCount64() >= deadline) {
            ::ExitProcess(130);
        }
        ::CancelSynchronousIo(win32::native(state.inputThread));
        if (const HANDLE reader = state.readerThread.load(); reader != nullptr) {
            ::CancelSynchronousIo(reader);
        }
        ::Sleep(1);
    }
    return TRUE;
}

// Marks a read of the input thread for onControl while it lasts.
class Reading {
  public:
    Reading() { interrupt().reading.store(true); }
    ~Reading() { interrupt().reading.store(false); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
};

// Tells a read that ended early by the interrupt from the end of input: the interrupt cancels
// the read, or, at a console, ends ReadConsoleW before the handler has run.
bool endedByInterrupt(bool failed) {
    Interrupt& state = interrupt();
    if (failed && ::GetLastError() == ERROR_OPERATION_ABORTED) {
        state.seen.store(true);
    }
    if (!state.seen.load() && state.seenEvent.valid()) {
        constexpr DWORD kHandlerDelayMs = 200;
        ::WaitForSingleObject(win32::native(state.seenEvent), kHandlerDelayMs);
    }
    return state.seen.load();
}

// ---- Console input ----

// Console input arrives a line at a time; what follows the word waits here for the next call.
struct ConsoleInput {
    std::mutex lock;
    std::u16string pending;
    bool ended = false;
};

ConsoleInput& consoleInput() {
    // Never destroyed: the reader thread may still wait in a read while the process exits.
    static ConsoleInput& input = *new ConsoleInput;
    return input;
}

// The next code unit typed at the console, or nullopt at the end of input (Ctrl+Z at the start
// of a line, or a failed read) and once interrupted.
std::optional<char16_t> nextConsoleUnit(HANDLE handle, ConsoleInput& input) {
    while (input.pending.empty()) {
        if (input.ended || interrupt().seen.load()) {
            return std::nullopt;
        }
        wchar_t line[512];
        DWORD read = 0;
        BOOL ok;
        {
            const Reading reading;
            if (interrupt().seen.load()) {
                return std::nullopt;
            }
            ok = ::ReadConsoleW(handle, line, 512, &read, nullptr);
        }
        if (!ok || read == 0) {
            if (!endedByInterrupt(!ok)) {
                input.ended = true;
            }
            return std::nullopt;
        }
        if (line[0] == 0x1A) {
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

// ---- Redirected input ----

// How redirected input is encoded, as its first bytes tell.
enum class Encoding {
    Unknown,  // nothing read yet
    Utf8,     // after a UTF-8 byte-order mark
    Utf16LE,
    Utf16BE,
    Unmarked,  // each word UTF-8 when it is valid UTF-8, else in the input code page
};

struct FileInput {
    std::mutex lock;
    Encoding encoding = Encoding::Unknown;
    std::string pending;  // bytes read while looking for a mark that belong to the text
    bool ended = false;
};

FileInput& fileInput() {
    // Never destroyed, as consoleInput().
    static FileInput& input = *new FileInput;
    return input;
}

// The next byte of a file or pipe; nullopt at its end, on a failed read and once interrupted.
// One byte at a time: nothing beyond the word may be taken from a shared standard input.
std::optional<char> nextFileByte(HANDLE handle, FileInput& input) {
    if (!input.pending.empty()) {
        const char c = input.pending.front();
        input.pending.erase(0, 1);
        return c;
    }
    if (input.ended || interrupt().seen.load()) {
        return std::nullopt;
    }
    char c;
    DWORD read = 0;
    BOOL ok;
    {
        const Reading reading;
        if (interrupt().seen.load()) {
            return std::nullopt;
        }
        ok = ::ReadFile(handle, &c, 1, &read, nullptr);
    }
    if (!ok || read == 0) {
        if (!ok && ::GetLastError() == ERROR_OPERATION_ABORTED) {
            interrupt().seen.store(true);
        } else {
            input.ended = true;
        }
        return std::nullopt;
    }
    return c;
}

// Reads the first bytes of the input as far as they may be a byte-order mark: a mark is
// dropped and sets the encoding; any other bytes stay pending as the start of the text.
Encoding readMark(HANDLE handle, FileInput& input) {
    struct Mark {
        std::string_view bytes;
        Encoding encoding;
    };
    static constexpr Mark kMarks[] = {{"\xEF\xBB\xBF", Encoding::Utf8},
                                      {"\xFF\xFE", Encoding::Utf16LE},
                                      {"\xFE\xFF", Encoding::Utf16BE}};
    std::string start;
    for (;;) {
        bool prefix = false;
        for (const Mark& mark : kMarks) {
            if (start == mark.bytes) {
                return mark.encoding;
            }
            prefix = prefix || mark.bytes.starts_with(start);
        }
        if (!prefix) {
            break;
        }
        const auto byte = nextFileByte(handle, input);
        if (!byte) {
            break;
        }
        start += *byte;
    }
    input.pending = std::move(start);
    return Encoding::Unmarked;
}

// The code page of input that is not UTF-8: the console's, or the ANSI code page without one.
UINT inputCodePage() {
    const UINT console = ::GetConsoleCP();
    return console != 0 ? console : ::GetACP();
}

std::u16string fromCodePage(std::string_view bytes, UINT codePage) {
    if (bytes.empty()) {
        return {};
    }
    const int size = static_cast<int>(bytes.size());
    const int units = ::MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    if (units <= 0) {
        return fromUtf8(bytes);  // an unknown code page: at least the ASCII shows
    }
    std::u16string text(static_cast<std::size_t>(units), u'\0');
    ::MultiByteToWideChar(codePage, 0, bytes.data(), size, reinterpret_cast<wchar_t*>(text.data()),
                          units);
    return text;
}

std::optional<std::u16string> readFileWord(HANDLE handle) {
    FileInput& input = fileInput();
    std::lock_guard lock(input.lock);
    if (input.encoding == Encoding::Unknown) {
        input.encoding = readMark(handle, input);
    }
    const auto nextByte = [&] { return nextFileByte(handle, input); };
    if (input.encoding == Encoding::Utf16LE || input.encoding == Encoding::Utf16BE) {
        const bool little = input.encoding == Encoding::Utf16LE;
        return nextWord<std::u16string>([&]() -> std::optional<char16_t> {
            const auto first = nextByte();
            const auto second = first ? nextByte() : std::nullopt;
            if (!second) {
                return std::nullopt;  // an odd last byte is no code unit
            }
            const auto low = static_cast<unsigned char>(little ? *first : *second);
            const auto high = static_cast<unsigned char>(little ? *second : *first);
            return static_cast<char16_t>(low | (high << 8));
        });
    }
    const auto word = nextWord<std::string>(nextByte);
    if (!word) {
        return std::nullopt;
    }
    if (input.encoding == Encoding::Utf8 || isValidUtf8(*word)) {
        return fromUtf8(*word);
    }
    return fromCodePage(*word, inputCodePage());
}

// The next word of standard input, read on the calling thread.
std::optional<std::u16string> readWordHere() {
    const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    auto word = win32::isConsole(handle) ? readConsoleWord(handle) : readFileWord(handle);
    if (interrupt().seen.load()) {
        return std::nullopt;  // a word cut short by the interrupt is no word
    }
    return word;
}

// ---- Watched reads ----
//
// Neither kind of input can be waited for beside the connection: a console's handle signals at
// every input event, redirected input not at all. A thread of its own reads each word asked
// for, and the caller waits for that word, the connection's end and the interrupt together.

struct WordReader {
    platform::Handle wanted;             // auto-reset: the caller asks for a word
    platform::Handle ready;              // auto-reset: the word asked for is in `word`
    std::optional<std::u16string> word;  // written by the reader before `ready`
    bool asked = false;                  // a word was asked for and not taken yet (caller only)
};

DWORD WINAPI readWords(void* context) {
    WordReader& reader = *static_cast<WordReader*>(context);
    for (;;) {
        if (::WaitForSingleObject(win32::native(reader.wanted), INFINITE) != WAIT_OBJECT_0) {
            return 0;
        }
        reader.word = readWordHere();
        ::SetEvent(win32::native(reader.ready));
    }
}

// The reader, its thread started by the first call; nullptr when it cannot be started.
WordReader* wordReader() {
    // Never destroyed: its thread may still wait in a read while the process exits.
    static WordReader* const started = []() -> WordReader* {
        auto* reader = new WordReader;
        reader->wanted = win32::adopt(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        reader->ready = win32::adopt(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        if (!reader->wanted.valid() || !reader->ready.valid()) {
            return nullptr;
        }
        const HANDLE thread = ::CreateThread(nullptr, 0, readWords, reader, 0, nullptr);
        if (thread == nullptr) {
            return nullptr;
        }
        interrupt().readerThread.store(thread);  // kept open: the interrupt cancels its reads
        return reader;
    }();
    return started;
}

// An overlapped read kept on the connection while the caller waits: it completes when the
// connection ends. A message that comes instead is dropped and the read starts again.
class EndWatch {
  public:
    explicit EndWatch(HANDLE connection)
        : pipe(connection), done(win32::adopt(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;
    ~EndWatch() {
        if (pending) {
            DWORD moved = 0;
            ::CancelIoEx(pipe, &overlapped);
            ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
        }
    }

    // The event set when the read completes; invalid when it could not be made.
    const platform::Handle& event() const { return done; }

    // Starts the next read; false when the connection has ended.
    bool start() {
        for (;;) {
            ::ResetEvent(win32::native(done));
            overlapped = OVERLAPPED{};
            overlapped.hEvent = win32::native(done);
            if (::ReadFile(pipe, dropped.data(), static_cast<DWORD>(dropped.size()), nullptr,
                           &overlapped)) {
                continue;
            }
            const DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                pending = true;
                return true;
            }
            if (error != ERROR_MORE_DATA) {
                return false;
            }
        }
    }

    // After the event: true when the connection has ended, else the next read is under way.
    bool ended() {
        pending = false;
        DWORD moved = 0;
        if (!::GetOverlappedResult(pipe, &overlapped, &moved, FALSE) &&
            ::GetLastError() != ERROR_MORE_DATA) {
            return true;
        }
        return !start();
    }

  private:
    HANDLE pipe;
    platform::Handle done;
    OVERLAPPED overlapped{};
    bool pending = false;
    std::array<std::byte, 1024> dropped{};
};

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

std::optional<std::u16string> readWord() {
    return readWordHere();
}

std::optional<std::u16string> readWord(const platform::PipeConnection& connection,
                                       bool& connectionEnded) {
    connectionEnded = false;
    WordReader* const reader = wordReader();
    if (reader == nullptr || !connection.valid()) {
        return readWordHere();  // unwatched: the end is seen at the next request instead
    }
    if (interrupted()) {
        return std::nullopt;
    }
    EndWatch watch(win32::native(connection.handle()));
    if (!watch.event().valid()) {
        return readWordHere();
    }
    if (!watch.start()) {
        connectionEnded = true;
        return std::nullopt;
    }
    if (!reader->asked) {
        reader->asked = true;
        ::SetEvent(win32::native(reader->wanted));
    }
    const Interrupt& state = interrupt();
    for (;;) {
        std::array<HANDLE, 3> handles{win32::native(reader->ready), win32::native(watch.event())};
        DWORD count = 2;
        if (state.seenEvent.valid()) {
            handles[count++] = win32::native(state.seenEvent);
        }
        const DWORD woken = ::WaitForMultipleObjects(count, handles.data(), FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0) {
            reader->asked = false;
            if (interrupted()) {
                return std::nullopt;
            }
            return std::move(reader->word);
        }
        if (woken == WAIT_OBJECT_0 + 1) {
            if (watch.ended()) {
                connectionEnded = true;
                return std::nullopt;
            }
            continue;
        }
        // The interrupt, or a failed wait: the word asked for stays with the reader.
        return std::nullopt;
    }
}

void catchInterrupts() {
    Interrupt& state = interrupt();
    HANDLE thread = nullptr;
    // CancelSynchronousIo needs a real handle with the right to end the thread.
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                           &thread, THREAD_TERMINATE, FALSE, 0)) {
        return;  // the interrupt then ends the program at once, as without this call
    }
    state.inputThread = win32::adopt(thread);
    state.seenEvent = win32::adopt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

bool interrupted() {
    return interrupt().seen.load();
}

void endInterrupted() {
    ::ExitProcess(130);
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
