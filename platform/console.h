// Text on the console: the programs' UTF-16 texts out, whitespace-separated words in.
// One backend per OS (console_linux.cpp, console_win32.cpp).
//
// Texts use "\n" for a line end; the backend writes what the OS expects. On Linux, output is
// UTF-8 whatever the locale; code units that are not valid UTF-16 show as U+FFFD. No text ever
// silences later output, and a failing stream (its reader gone, a full device) never raises a
// signal or throws: the rest of the text is dropped and the call returns false. A stream the
// program was started without is the null device, which takes every text.
//
// Thread safety: each call writes its text as one block; calls from several threads do not
// interleave within a text, but nothing orders them beyond that.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe.h"

namespace latch::console {

// True when the whole text was written.
bool writeOut(std::u16string_view text);
bool writeErr(std::u16string_view text);

// Clears the screen and writes `text`, as one block. When standard output is a terminal the
// screen and its scroll-back are cleared; otherwise a form feed stands for the clear, so a
// redirected output is a sequence of screens separated by form feeds.
void replaceScreen(std::u16string_view text);

// Reads the next word from standard input: leading whitespace is skipped and the word ends
// before the next whitespace. nullopt at the end of input with no word read, and once
// interrupted() (see catchInterrupts).
// Windows: a console is read with ReadConsoleW. Redirected input that starts with a UTF-8 or
// UTF-16 byte-order mark is read in that encoding, the mark dropped; without one, a word that
// is valid UTF-8 is read as UTF-8, any other in the console's input code page (the ANSI code
// page when there is no console). Linux: UTF-8.
std::optional<std::u16string> readWord();

// readWord() that also watches `connection`: when the connection ends before a whole word is
// read, returns nullopt at once with `connectionEnded` set; what was read of the word is
// dropped. The wait never takes a message from the connection on Linux; on Windows one that
// comes meanwhile is dropped (a client at its prompt expects none). Windows reads the input on
// a thread of its own, started by the first call, since a console's input handle signals at
// every input event (a key released, the mouse moved) and redirected input cannot be waited
// for at all: once a program has called this, it reads only through it.
std::optional<std::u16string> readWord(const platform::PipeConnection& connection,
                                       bool& connectionEnded);

// From this call on, the user's interrupt (Ctrl+C or Ctrl+Break on Windows, SIGINT on Linux)
// no longer ends the program at once: interrupted() turns true and readWord() returns nullopt,
// also when it is waiting for input, so the program can finish what it has started and then
// end with endInterrupted(). Call it once, from the thread that reads the input.
void catchInterrupts();
bool interrupted();
// Ends the program as the interrupt would have: on Linux by SIGINT itself, so the parent sees
// the signal (a shell reports 130), on Windows with exit status 130.
[[noreturn]] void endInterrupted();

// The program's command line as UTF-16 texts, the program path first, exactly as passed.
// Linux decodes argv as UTF-8; Windows reads the wide command line, since argv there is in
// the ANSI code page.
std::vector<std::u16string> arguments(int argc, char** argv);

}  // namespace latch::console
