// The record's wire form and its name codec, the UTF-16/UTF-8 conversions and word splitting.
#include "protocol/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/text.h"

namespace latch {
namespace {

// The count is in UTF-16 units only when `unit` is a single unit, as in the calls below; a longer
// `unit` gives count times its length.
std::u16string repeated(std::u16string_view unit, std::size_t count) {
    std::u16string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

// The size follows from two 4-byte fields and 256 two-byte units: 8 + 512 = 520.
TEST(RequestTest, WireLayoutIsLittleEndianWithNameAtOffsetEight) {
    Request r;
    r.threadId = 0x04030201;
    r.command = protocol::Unlock;
    r.setName(u"Ab");
    const auto bytes = r.bytes();
    ASSERT_EQ(bytes.size(), 520u);
    // The thread id 0x04030201 goes out lowest byte first as 1, 2, 3, 4. The last two zeros are
    // the name's NUL unit, so the comparison covers the terminator too.
    const unsigned char expected[] = {1, 2, 3, 4, 2, 0, 0, 0, 'A', 0, 'b', 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
}

struct NameCase {
    const char* label;
    std::u16string written;
    std::u16string read;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of `NameCase`. Failures then show the label instead of the whole value.
void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.label;
}

class NameCodecTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameCodecTest, WrittenNameReadsBackCutTo255Units) {
    Request r;
    r.setName(GetParam().written);
    EXPECT_EQ(r.nameText(), GetParam().read);
    // The terminator comes straight after the text that was kept. For the cut names that is index
    // 255, the last of the 256 units, which is why at most 255 units of text fit.
    EXPECT_EQ(r.name[GetParam().read.size()], u'\0');
}

// Labels become part of the test names, so they must be unique within the suite and hold only
// letters, digits or underscores. The lengths 255 and 256 sit on either side of the cut.
INSTANTIATE_TEST_SUITE_P(
    Names, NameCodecTest,
    ::testing::Values(NameCase{"empty", u"", u""}, NameCase{"one", u"x", u"x"},
                      NameCase{"caseKept", u"MuTeX", u"MuTeX"},
                      NameCase{"polish", u"zażółć", u"zażółć"},
                      NameCase{"exactly255", repeated(u"a", 255), repeated(u"a", 255)},
                      NameCase{"256", repeated(u"b", 256), repeated(u"b", 255)},
                      NameCase{"300", repeated(u"ą", 300), repeated(u"ą", 255)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RequestTest, FieldWithoutNulReadsAll256Units) {
    Request r;
    // Filling the array directly goes round `setName`, which would have put a NUL in it.
    // `nameText` must then stop at the end of the array.
    r.name.fill(u'z');
    EXPECT_EQ(r.nameText(), repeated(u"z", 256));
}

TEST(RequestTest, UnitsAfterTheNulAreLeftAsTheyWere) {
    Request r;
    r.name.fill(u'#');
    r.setName(u"short");
    EXPECT_EQ(r.nameText(), u"short");
    // "short" takes indexes 0 to 4 and its NUL index 5, so 6 is the first unit `setName` leaves
    // alone.
    EXPECT_EQ(r.name[6], u'#');
    EXPECT_EQ(r.name[255], u'#');
}

TEST(RequestTest, AnyCommandValueDecodes) {
    Request r;
    const unsigned char raw[8] = {7, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    // `bytes()` is a writable view of the record itself, so copying into it sets the fields. Only
    // the first 8 bytes are replaced, which leaves the name out of it.
    std::memcpy(r.bytes().data(), raw, sizeof raw);
    EXPECT_EQ(r.threadId, 7u);
    EXPECT_EQ(r.command, 0xffffffffu);
}

TEST(RequestTest, PipePathPrefixesTheNameUnchanged) {
    EXPECT_EQ(pipePath(u"demo"), u"\\\\.\\pipe\\demo");
    // Slashes, dots and spaces in the name go through as they are: nothing is escaped, normalised
    // or rejected.
    EXPECT_EQ(pipePath(u"A/../b c"), u"\\\\.\\pipe\\A/../b c");
    EXPECT_EQ(pipePath(u""), u"\\\\.\\pipe\\");
}

struct Utf8Case {
    const char* label;
    std::u16string text;
    std::string utf8;
};

void PrintTo(const Utf8Case& c, std::ostream* out) {
    *out << c.label;
}

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, EncodesAsUtf8) {
    EXPECT_EQ(toUtf8(GetParam().text), GetParam().utf8);
}

// An unpaired surrogate becomes U+FFFD, the bytes ef bf bd, and the units around it survive. The
// literal before "b" is split because a hex escape takes in every hex digit that follows, and b is
// one.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Test,
    ::testing::Values(Utf8Case{"ascii", u"abc", "abc"},
                      Utf8Case{"polish", u"Użycie",
                               "U\xc5\xbc"
                               "ycie"},
                      Utf8Case{"surrogatePair", u"\U0001F512", "\xf0\x9f\x94\x92"},
                      Utf8Case{"loneHigh", std::u16string{u'a', 0xD800, u'b'},
                               "a\xef\xbf\xbd"
                               "b"},
                      Utf8Case{"loneLowAtEnd", std::u16string{u'a', 0xDC00}, "a\xef\xbf\xbd"},
                      Utf8Case{"nulKept", std::u16string(1, u'\0'), std::string(1, '\0')}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Utf8Test, DecodesAndReplacesMalformedBytes) {
    EXPECT_EQ(fromUtf8("Nazwa muteksa: \xc5\xbc"), u"Nazwa muteksa: ż");
    EXPECT_EQ(fromUtf8("\xf0\x9f\x94\x92"), u"\U0001F512");
    // A stray continuation byte, a truncated sequence, an overlong form and an encoded
    // surrogate each become one replacement, and decoding goes on after them.
    EXPECT_EQ(fromUtf8("a\x80"
                       "b"),
              u"a\uFFFDb");
    EXPECT_EQ(fromUtf8("a\xc5"), u"a\uFFFD");
    // Two bytes give a single replacement here, and the three of the encoded surrogate below do as
    // well, so replacements are not counted per byte.
    EXPECT_EQ(fromUtf8("\xc0\xaf"
                       "x"),
              u"\uFFFDx");
    EXPECT_EQ(fromUtf8("\xed\xa0\x80"
                       "x"),
              u"\uFFFDx");
    // The sequence lacks its third byte. The "x" that breaks it off is not swallowed but decoded
    // by itself.
    EXPECT_EQ(fromUtf8("\xe2\x82"
                       "x"),
              u"\uFFFDx");
}

TEST(DecimalTest, PrintsUnsignedWithoutPadding) {
    EXPECT_EQ(decimal(0), u"0");
    EXPECT_EQ(decimal(42), u"42");
    // This is the largest 32-bit unsigned value, so a conversion that went through a signed 32-bit
    // type would show up here.
    EXPECT_EQ(decimal(4294967295u), u"4294967295");
}

// Gives the units of `input` one at a time and counts those it gave, as a console reader does.
template <typename Unit>
struct UnitSource {
    // The view does not own its text, which must outlive the source; the tests pass string
    // literals.
    std::basic_string_view<Unit> input;
    std::size_t taken = 0;
    std::optional<Unit> operator()() {
        // At the end `taken` stays put, so further calls keep returning nullopt and the count
        // never exceeds the input size.
        if (taken == input.size()) {
            return std::nullopt;
        }
        return input[taken++];
    }
};

TEST(WordTest, BytesSplitOnTheSixWhitespaceCharactersAndNothingPastTheWordIsRead) {
    // NBSP and NEL in Latin-1, and the bytes of "ż", are no whitespace.
    UnitSource<char> source{" \t\r\n\v\fzamek\tb\xc5\xbc\xa0\x85\n\n c"};
    EXPECT_EQ(nextWord<std::string>(source), "zamek");
    // Six whitespace characters, five letters and the closing tab make 12. The delimiter has to be
    // consumed to see that the word is over.
    EXPECT_EQ(source.taken, 12u);  // the tab after the word, and no more
    EXPECT_EQ(nextWord<std::string>(source), "b\xc5\xbc\xa0\x85");
    // The input ends right after this "c", so the end of input closes a word just as whitespace
    // does.
    EXPECT_EQ(nextWord<std::string>(source), "c");
    EXPECT_EQ(nextWord<std::string>(source), std::nullopt);
    EXPECT_EQ(source.taken, source.input.size());
}

TEST(WordTest, InputEndingBeforeAWordHasNone) {
    UnitSource<char> empty{""};
    EXPECT_EQ(nextWord<std::string>(empty), std::nullopt);
    // Leading whitespace is skipped, and running out while skipping gives nullopt rather than an
    // empty word.
    UnitSource<char> blank{" \n\t"};
    EXPECT_EQ(nextWord<std::string>(blank), std::nullopt);
}

TEST(WordTest, Utf16UnitsSplitOnlyOnTheSameWhitespace) {
    // No-break and ideographic spaces belong to the word.
    UnitSource<char16_t> source{u"\r\n\u017c\u00f3\u0142w\u00a0x\u3000y\fz"};
    // The leading CR and LF are skipped and the form feed ends the word, while U+00A0 and U+3000
    // stay inside it.
    EXPECT_EQ(nextWord<std::u16string>(source), u"\u017c\u00f3\u0142w\u00a0x\u3000y");
    EXPECT_EQ(nextWord<std::u16string>(source), u"z");
    EXPECT_EQ(nextWord<std::u16string>(source), std::nullopt);
}

}  // namespace
}  // namespace latch
