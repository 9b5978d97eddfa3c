// latchhand and latchyard end to end on what only their Windows backends do: latchhand's
// redirected input (text with a UTF-8 or UTF-16 byte-order mark, unmarked UTF-8 and text in the
// input code page each open the name as written, as the listing shows), and the end of a
// session whose client never reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/lock_client.h"
#include "protocol/request.h"
#include "common/text.h"
#include "platform/win32.h"
#include "tests/support/child_process.h"
#include "tests/support/server_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

// The whole input of one latchhand, with the text "NAME\r\nopen\r\nlock\r\n" in one encoding.
using Encoder = std::string (*)(const std::u16string&);

std::string utf16(const std::u16string& text, bool little) {
    std::string bytes;
    for (const char16_t unit : text) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        bytes += little ? low : high;
        bytes += little ? high : low;
    }
    return bytes;
}

// The code page latchhand reads unmarked text in that is not UTF-8; it inherits this process's
// console, or its lack of one.
UINT inputCodePage() {
    const UINT console = ::GetConsoleCP();
    return console != 0 ? console : ::GetACP();
}

// `text` in `codePage`; empty when the code page cannot show all of it.
std::string inCodePage(const std::u16string& text, UINT codePage) {
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int units = static_cast<int>(text.size());
    BOOL lossy = FALSE;
    const bool utf = codePage == CP_UTF8;
    // No best fit: a character the code page lacks must not pass as a look-alike.
    const DWORD flags = utf ? 0 : WC_NO_BEST_FIT_CHARS;
    const int size = ::WideCharToMultiByte(codePage, flags, wide, units, nullptr, 0, nullptr,
                                           utf ? nullptr : &lossy);
    if (size <= 0 || lossy) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(codePage, flags, wide, units, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

bool isUtf8(const std::string& bytes) {
    return toUtf8(fromUtf8(bytes)) == bytes;
}

class HandInput : public ::testing::Test {
  protected:
    ServerProcess server{"input"};

    // Runs latchhand on `input` while this thread holds the lock `expected`: latchhand opens
    // it and queues, so the listing shows whichever name it opened. True when the listing
    // shows exactly `expected`, held here and waited for by latchhand.
    void expectOpens(const std::string& input, const std::u16string& expected) {
        LockClient holder = LockClient::connect(fromUtf8(server.pipeName()));
        const std::string t = std::to_string(platform::currentThreadId());
        ASSERT_TRUE(holder.send(protocol::Open, expected));
        ASSERT_TRUE(holder.send(protocol::Lock, expected));
        ASSERT_EQ(holder.waitForEcho(), LockClient::Echo::Granted);

        const std::string out = tempPath("input_out");
        ChildProcess hand = ChildProcess::start(
            {{programPath("latchhand"), "--connect-timeout", "20", server.pipeName()},
             out,
             "",
             true});
        ASSERT_TRUE(hand.writeStdin(input));
        hand.closeStdin();
        const std::string prefix = "ThreadId: ";
        ASSERT_TRUE(pollUntil([&] { return readFile(out).find(">> >> ") != std::string::npos; }))
            << readFile(out);
        const std::string text = readFile(out);
        const std::string h = text.substr(prefix.size(), text.find('\n') - prefix.size());
        EXPECT_TRUE(server.waitForListing(toUtf8(expected) + " -  " + h + " [" + t + "]\n\n"))
            << server.listing();

        // Granted at the unlock, latchhand then meets the end of its input and closes.
        ASSERT_TRUE(holder.send(protocol::Unlock, expected));
        EXPECT_EQ(hand.wait(), 0);
        ASSERT_TRUE(holder.send(protocol::Close, expected));
        holder.close();
        EXPECT_TRUE(server.waitForListing("\n")) << server.listing();
    }
};

const std::u16string kName = u"żółw-Źdźbło";

std::string commands(Encoder encode, const std::u16string& name) {
    return encode(name + u"\r\nopen\r\nlock\r\n");
}

TEST_F(HandInput, AByteOrderMarkSetsTheEncodingAndIsDropped) {
    struct Case {
        const char* what;
        std::string mark;
        Encoder encode;
    };
    const Case cases[] = {
        {"UTF-8", "\xEF\xBB\xBF", [](const std::u16string& t) { return toUtf8(t); }},
        {"UTF-16LE", "\xFF\xFE", [](const std::u16string& t) { return utf16(t, true); }},
        {"UTF-16BE", "\xFE\xFF", [](const std::u16string& t) { return utf16(t, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectOpens(c.mark + commands(c.encode, kName), kName);
    }
}

TEST_F(HandInput, UnmarkedUtf8IsUtf8) {
    expectOpens(commands([](const std::u16string& t) { return toUtf8(t); }, kName), kName);
}

// Text that is not UTF-8 is in the input code page. The names are picked to fit the code page
// this run has and to be invalid as UTF-8; the second begins like a UTF-8 mark without being one.
TEST_F(HandInput, UnmarkedTextThatIsNotUtf8IsInTheInputCodePage) {
    const UINT codePage = inputCodePage();
    if (codePage == CP_UTF8) {
        GTEST_SKIP() << "the input code page here is UTF-8, so no text is in another one";
    }
    const std::u16string candidates[] = {u"café-żółw", u"café", u"ï»x", u"ĂŞ"};
    int tried = 0;
    for (const std::u16string& name : candidates) {
        const std::string bytes = inCodePage(name + u"\r\nopen\r\nlock\r\n", codePage);
        if (bytes.empty() || isUtf8(inCodePage(name, codePage))) {
            continue;
        }
        SCOPED_TRACE(toUtf8(name) + " in code page " + std::to_string(codePage));
        ++tried;
        expectOpens(bytes, name);
    }
    if (tried == 0) {
        GTEST_SKIP() << "none of the names fits code page " << codePage;
    }
}

// The session of a client that never reads its echoes still ends at its Close: the server
// disconnects it, with the echoes unread, and the lock it held passes on to the next client.
TEST(SessionEnd, AClientThatNeverReadsDoesNotHoldItsSession) {
    ServerProcess server("lazy");
    platform::PipeConnection lazy =
        platform::PipeConnection::connect(pipePath(fromUtf8(server.pipeName())));
    const std::string l = std::to_string(platform::currentThreadId());
    Request request;
    request.threadId = platform::currentThreadId();
    request.setName(u"idle");
    const auto send = [&](protocol::Command command) {
        request.command = command;
        return lazy.write(request.bytes());
    };
    for (const protocol::Command command : {protocol::Open, protocol::Lock, protocol::Lock, protocol::Lock}) {
        ASSERT_TRUE(send(command));
    }
    ASSERT_TRUE(server.waitForListing("idle -  [" + l + "]\n\n")) << server.listing();

    TestClient other(server.pipeName());
    const std::string o = std::to_string(other.threadId());
    ASSERT_TRUE(other.send(other.request(protocol::Open, u"idle")));
    ASSERT_TRUE(other.send(other.request(protocol::Lock, u"idle")));
    ASSERT_TRUE(server.waitForListing("idle -  " + o + " [" + l + "]\n\n")) << server.listing();
    auto echo = other.receive();
    ASSERT_TRUE(send(protocol::Close));

    ASSERT_TRUE(readyWithin(echo, 20s)) << "the lock never passed on";
    EXPECT_TRUE(echo.get().has_value());
    EXPECT_TRUE(server.waitForListing("idle -  [" + o + "]\n\n")) << server.listing();
    const HANDLE pipe = win32::native(lazy.handle());
    EXPECT_TRUE(pollUntil([&] {
        DWORD available = 0;
        return !::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr);
    })) << "the server still holds the connection of a client that does not read";
    EXPECT_TRUE(server.healthy()) << server.errors();
}

}  // namespace
}  // namespace latch::test
