// The command-line reader the programs share (common/options.h), and the command lines of the
// five programs as their --help, manual pages and README document them: every form of every
// option, values that are wrong, options that do not exist, values that are missing, --help
// and --version, and the text and exit status each one gives. Each program runs for real with
// the arguments of a case and must end with the case's status and texts. An accepted command
// line is seen to be accepted by how it fails later: the clients reach for a pipe nobody
// serves, latchyard for a name too long to serve, latchbench for a server program that does
// not exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/options.h"
#include "common/text.h"
#include "common/version.h"
#include "protocol/request.h"
#include "tests/support/child_process.h"

namespace latch::test {
namespace {

// How an output is compared with the case's text.
enum class Match {
    Whole,           // the whole output
    FirstLine,       // its first line, with the line end; more lines may follow
    OneLineStarting  // exactly one line, which begins with the text (an OS's reason follows)
};

// What one output stream must look like. The text still holds placeholders such as {pipe};
// expectText fills them in just before it compares, so that an Expected can be a constant shared
// by cases that run with different pipe names.
struct Expected {
    Match match = Match::Whole;
    std::string text;
};

Expected whole(std::string text) {
    return {Match::Whole, std::move(text)};
}
// The line end is added here because expectText cuts the actual output just after its first '\n'
// and compares that piece, line end included. Give the text without one: "Usage: x" is stored as
// "Usage: x\n".
Expected firstLine(std::string text) {
    return {Match::FirstLine, std::move(text) + "\n"};
}
// The text is a beginning only, so it stops where the system's own words start, usually after ":
// ". No line end belongs in it: expectText checks for the single line end by itself.
Expected oneLineStarting(std::string text) {
    return {Match::OneLineStarting, std::move(text)};
}
// This is a whole match, not a skipped check: a case that uses it for a stream still has that
// stream read and compared.
const Expected kNothing = whole("");

// latchyard's and latchhand's status for wrong arguments: main returns -1, which Linux reports
// as 255 and Windows as the exit code 0xFFFFFFFF.
constexpr int kWrongArguments = 255;

// One command line and what it gives. In `args` and in the texts, {pipe} stands for a pipe name
// nobody serves, {path} for its path, {long} for a pipe name too long to be served, {nofile}
// for a program that does not exist, {program} for the path the program was started by and
// {version} for the version.
struct Case {
    // Without the program itself: runCases puts the program's path in front, so the first entry
    // here is the first real argument.
    std::vector<std::string> args;
    // Written as Linux reports it. runCases translates kWrongArguments for Windows; other statuses
    // are compared as they stand.
    int status;
    Expected out;
    Expected err;
};

// Replaces each occurrence of `token`, going left to right, and hands back the changed copy. With
// text "a{x}b{x}", token "{x}" and by "12", the first hit at 1 gives "a12b{x}", the search goes on
// from 3, finds the next at 4 and gives "a12b12".
std::string replaced(std::string text, std::string_view token, const std::string& by) {
    // The search resumes behind the inserted text, not at its start. If `by` contained the token,
    // searching it again would find the token once more and the loop would not end.
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + by.size())) {
        text.replace(at, token.size(), by);
    }
    return text;
}

// Longer than a pipe path may be on Linux (107 bytes) and on Windows (256 characters).
const std::string kLongName(300, 'n');

// Holds the values behind the placeholders for one case. They are fixed when the object is built,
// and the same object fills in both the arguments and the expected texts, so the pipe name a
// program is given is the one its error message is checked for.
class Substitutions {
  public:
    // Inside the initialisers `program` means the parameter, the bare name such as "latchls"; the
    // member of the same name receives the path made from it. From then on, {program} stands for
    // that path.
    explicit Substitutions(const std::string& program)
        : program(programPath(program)),
          pipe(uniquePipeName("options")),
          nofile(tempPath("no-such-program")) {}

    // Fills in the placeholders one kind after another, so a value put in early is searched again
    // for the kinds that follow: a path or name must not itself contain a later placeholder.
    // Placeholders may stand inside a longer word: "-{long}" becomes a dash and 300 letters. Words
    // without placeholders pass through unchanged.
    std::string operator()(std::string text) const {
        text = replaced(std::move(text), "{program}", program);
        // {path} is derived from the same name as {pipe}, so the two always belong together. It
        // cannot express a changed name: a case that passes "-{pipe}" has to spell out the path in
        // its expected text, with the dash before {pipe}.
        text = replaced(std::move(text), "{path}", toUtf8(pipePath(fromUtf8(pipe))));
        text = replaced(std::move(text), "{pipe}", pipe);
        text = replaced(std::move(text), "{long}", kLongName);
        text = replaced(std::move(text), "{nofile}", nofile);
        return replaced(std::move(text), "{version}", toUtf8(kVersion));
    }

    // Open to runCases, which uses it as the first word of the command line. Usage texts that
    // repeat how the program was started can therefore be compared exactly with {program}.
    const std::string program;

  private:
    std::string pipe;
    std::string nofile;
};

// Compares one stream with its expectation after filling in the placeholders. The checks are
// EXPECT, not ASSERT, so a wrong standard output does not hide what went to standard error. `what`
// names the stream in the failure message.
void expectText(const std::string& what, const std::string& actual, const Expected& expected,
                const Substitutions& substitute) {
    const std::string text = substitute(expected.text);
    switch (expected.match) {
        case Match::Whole:
            EXPECT_EQ(actual, text) << what;
            break;
        case Match::FirstLine:
            // When the output has no line end, find gives npos, and npos + 1 wraps to 0: the piece
            // compared is then empty and differs from the expected line, which ends in '\n'. An
            // unfinished line thus fails instead of passing as a first line.
            EXPECT_EQ(actual.substr(0, actual.find('\n') + 1), text) << what << ":\n" << actual;
            break;
        case Match::OneLineStarting:
            EXPECT_TRUE(actual.starts_with(text)) << what << ":\n" << actual;
            // The count and the check of the end are both needed to mean "exactly one line". The
            // count alone would accept "reason\nrest", with text after the line end; the end alone
            // would accept several full lines.
            EXPECT_EQ(std::count(actual.begin(), actual.end(), '\n'), 1) << what << ":\n" << actual;
            EXPECT_TRUE(actual.ends_with("\n")) << what << ":\n" << actual;
            break;
    }
}

// Brackets around each word make empty words and words with spaces visible in a failure: {"-c",
// "exit 0"} gives "args: [-c] [exit 0]", and a single empty word gives "args: []".
std::string shown(const std::vector<std::string>& args) {
    std::string text = "args:";
    for (const std::string& arg : args) {
        text += " [" + arg + "]";
    }
    return text;
}

// Runs `program` with each case's arguments, its standard input the null device, to its end.
void runCases(const std::string& program, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Built anew for each case, so the names drawn for one case are not carried over to the
        // next. It must exist before the arguments are filled in and live until both streams have
        // been compared.
        const Substitutions substitute(program);
        std::vector<std::string> args{substitute.program};
        for (const std::string& arg : c.args) {
            args.push_back(substitute(arg));
        }
        // Adds the case to the message of each check that fails in this round of the loop, those
        // inside expectText included. The words are shown with their placeholders, which keeps
        // {long} short and lets the case be found in its table. The program's name is not part of
        // it.
        SCOPED_TRACE(shown(c.args));
        // Each stream goes to a file of its own, which is how a case can demand that a text
        // appears on one stream and not on the other.
        const std::string out = tempPath("options-out");
        const std::string err = tempPath("options-err");
        ChildProcess child = ChildProcess::start({args, out, err, false});
        // The wait comes before the files are read: only after the program has ended is its output
        // complete.
        const std::optional<int> status = child.wait();
        // Without a status there is nothing to compare. ASSERT leaves runCases at once, so the
        // cases after this one are not run and the two output files stay behind; the test that
        // called goes on with its next statement.
        ASSERT_TRUE(status.has_value()) << "still running";
        // The line-end helper serves here as the test for Windows. There the exit code 0xFFFFFFFF
        // read as an int is -1, while Linux keeps only the low eight bits of -1, which is 255.
        // Only this one status differs: a case with 2 expects 2 on both.
        const int expected =
            c.status == kWrongArguments && linesEndWithCarriageReturn() ? -1 : c.status;
        EXPECT_EQ(*status, expected);
        expectText("standard output", readFile(out), c.out, substitute);
        expectText("standard error", readFile(err), c.err, substitute);
        // The error_code form of remove does not throw for a file system error, and the result is
        // ignored: a file that cannot be deleted must not fail a case whose checks are done.
        std::error_code ignored;
        std::filesystem::remove(out, ignored);
        std::filesystem::remove(err, ignored);
    }
}

// ---- The reader ------------------------------------------------------------------------------

std::string nameOf(int key) {
    // Turns what next() returned into a word for the expected lists. The reader's special results
    // have to be picked out before the default, which would show them as a character or a number.
    // kDone has no case here because readAll stops at it.
    switch (key) {
        case options::kOperand:
            return "operand";
        case options::kEndOfOptions:
            return "end";
        case options::kUnknown:
            return "unknown";
        case options::kMissingValue:
            return "missing";
        case options::kUnwantedValue:
            return "unwanted";
        case options::kAmbiguous:
            return "ambiguous";
        default:
            // Keys below 128 are shown as the character they are, so 'w' gives "w". Larger ones
            // cannot be a letter and are written in digits: the key 300 gives "300".
            return key < 128 ? std::string(1, static_cast<char>(key)) : std::to_string(key);
    }
}

// Each row is a key, a letter (0 for none), a long name and whether a value is required. Two rows
// share the key 'w', which shows that a second name for an option reports the same key, and 300 is
// a key outside the range of characters for an option without a letter.
constexpr options::Option kTable[] = {
    {'h', 'h', "help"},        {'v', 'v', "verbose"},       {'w', 'w', "wait", true},
    {'w', 0, "timeout", true}, {'c', 'c', "command", true}, {300, 0, "seconds", true}};

// What the reader gives, an item a line: "KEY SPELLED WORD VALUE INDEX", the value marked "="
// when it stood in the option's own word, and for an ambiguous name its candidates after it.
template <class Char>
std::vector<std::string> readAll(const std::vector<std::basic_string<Char>>& args,
                                 options::Letters letters,
                                 std::span<const options::Option> table = kTable) {
    // Brings both widths of text to UTF-8 so that one list of expected strings serves both. For
    // char arguments each unit is widened on its own, which is right for ASCII only; keep the
    // narrow test arguments to ASCII.
    const auto text = [](const std::basic_string<Char>& units) {
        return toUtf8(std::u16string(units.begin(), units.end()));
    };
    options::Reader<Char> reader(args, table, letters);
    std::vector<std::string> items;
    // The getters describe the item that the latest next() returned, so each item is written down
    // in full before the loop asks for another. Several items can come from one word, when letters
    // are grouped.
    for (int key = reader.next(); key != options::kDone; key = reader.next()) {
        std::string item = nameOf(key);
        item += " " + text(reader.spelled()) + " " + text(reader.word()) + " ";
        // The "=" mark says that the value came from the option's own word, whether or not an
        // equals sign was typed: "-vw5" gives "=5" just as "--wait=2" gives "=2". It also shows an
        // empty value: "--wait=" ends in "= 5", where 5 is the index. Parts that are empty leave
        // two spaces in a row.
        item += (reader.attached() ? "=" : "") + text(reader.value());
        item += " " + std::to_string(reader.index());
        // Only ambiguous names add anything in the lists below, so the lines of the other results
        // end with the index.
        for (const auto& candidate : reader.candidates()) {
            item += " " + text(candidate);
        }
        items.push_back(item);
    }
    EXPECT_EQ(reader.next(), options::kDone) << "once done, always done";
    return items;
}

TEST(OptionsReaderTest, GroupedLettersTakeEveryForm) {
    // The index is that of the last word used: "-c" stands at 2, but its value "x" at 3, so 3 is
    // reported. "-vw" at 6 gives v with index 6, and then w takes the next word as its value
    // although it looks like an option, giving "-h" and index 7.
    const std::vector<std::u16string> args{u"prog",     u"-vw5", u"-c", u"x",         u"op",
                                           u"--wait=2", u"-vw",  u"-h", u"--timeout", u"1",
                                           u"-",        u"--",   u"-v"};
    // A lone "-" is an operand. "--" is reported as an item of its own, and from there on words
    // are operands whatever they look like, so the final "-v" does not become the option.
    EXPECT_EQ(readAll(args, options::Letters::Grouped), (std::vector<std::string>{
                                                            "v -v -vw5  1",
                                                            "w -w -vw5 =5 1",
                                                            "c -c -c x 3",
                                                            "operand  op op 4",
                                                            "w --wait --wait=2 =2 5",
                                                            "v -v -vw  6",
                                                            "w -w -vw -h 7",
                                                            "w --timeout --timeout 1 9",
                                                            "operand  - - 10",
                                                            "end  --  11",
                                                            "operand  -v -v 12",
                                                        }));
}

TEST(OptionsReaderTest, WrongOptionsAreToldApart) {
    // Each word is wrong in a different way, or close to being so. In "-vx" the good letter is
    // delivered before the bad one is told. "--verbose=" is unwanted although nothing follows the
    // sign, while "--wait=" is a given, empty value and not a missing one.
    const std::vector<std::u16string> args{u"prog", u"-vx",     u"--bogus=1", u"--verbose=",
                                           u"--=v", u"--wait=", u"--he",      u"-w"};
    // "--=v" is unknown and spelled "--": an empty name is not taken as a prefix of the whole
    // table. For "--bogus=1", spelled() gives the name and word() the full text, and the programs
    // differ in which of the two they print.
    EXPECT_EQ(readAll(args, options::Letters::Grouped), (std::vector<std::string>{
                                                            "v -v -vx  1",
                                                            "unknown -x -vx  1",
                                                            "unknown --bogus --bogus=1  2",
                                                            "unwanted --verbose --verbose=  3",
                                                            "unknown -- --=v  4",
                                                            "w --wait --wait= = 5",
                                                            "h --help --he  6",
                                                            "missing -w -w  7",
                                                        }));
}

// A long name shortened to a prefix is the option it begins, named in full by spelled(); a
// prefix of several names is ambiguous unless they all mean the same (one key, and whether it
// takes a value); a name given whole is its own option, also when it begins a longer one.
TEST(OptionsReaderTest, LongNamesMayBeShortenedToAnUnambiguousPrefix) {
    // Three rows mean the same thing: key 'n' without a value. The others share beginnings on
    // purpose: "command" and "connect" agree in "co" but have different keys, and "p4" and "quiet"
    // are whole names that also begin longer ones.
    static constexpr options::Option kNames[] = {
        {'n', 'n', "nonblock"}, {'n', 0, "nonblocking"},    {'n', 0, "nb"},
        {'F', 'F', "no-fork"},  {'c', 'c', "command", true}, {'C', 0, "connect", true},
        {'p', 0, "p4", true},   {'P', 0, "p4-long", true},   {'q', 0, "quiet"},
        {'Q', 0, "quiet-wait", true}};
    // The words are counted from "prog" at 0. Of the two "--" words, the one at 18 is the value of
    // "--quiet-" before it, and only the one at 19 ends the options; that is why the last "--no"
    // comes out as an operand and not as ambiguous.
    const std::vector<std::u16string> args{
        u"prog", u"--non",   u"--nonblocking", u"--nb",   u"--no",  u"--n=1", u"--no-",
        u"--co=x", u"--com=x", u"--conn", u"7",   u"--p4", u"2",      u"--p4-", u"3",
        u"--p=1",  u"--quiet", u"--quiet-",       u"--",     u"--",   u"--no"};
    // "--non" fits nonblock and nonblocking, which share a key, so it is accepted and spelled as
    // the first of them in the table. "--no" fits no-fork as well, which has another key, so it is
    // ambiguous. Candidates come in table order and include the names that mean the same.
    EXPECT_EQ(readAll(args, options::Letters::Grouped, kNames),
              (std::vector<std::string>{
                  "n --nonblock --non  1",
                  "n --nonblocking --nonblocking  2",
                  "n --nb --nb  3",
                  "ambiguous --no --no  4 --nonblock --nonblocking --no-fork",
                  "ambiguous --n --n=1  5 --nonblock --nonblocking --nb --no-fork",
                  "F --no-fork --no-  6",
                  "ambiguous --co --co=x  7 --command --connect",
                  "c --command --com=x =x 8",
                  "C --connect --conn 7 10",
                  "p --p4 --p4 2 12",
                  "P --p4-long --p4- 3 14",
                  "ambiguous --p --p=1  15 --p4 --p4-long",
                  "q --quiet --quiet  16",
                  "Q --quiet-wait --quiet- -- 18",
                  "end  --  19",
                  "operand  --no --no 20",
              }));
    // The same with letters alone, and in the other width of text.
    const std::vector<std::string> narrow{"prog", "--verb", "--t", "1", "--s=2", "--x"};
    // "--t" can only be timeout, so its key is 'w' and its value the next word, at index 3. "--x"
    // begins no name in the table and stays unknown.
    EXPECT_EQ(readAll(narrow, options::Letters::Alone),
              (std::vector<std::string>{"v --verbose --verb  1", "w --timeout --t 1 3",
                                        "300 --seconds --s=2 =2 4", "unknown --x --x  5"}));
}

TEST(OptionsReaderTest, LettersAloneAreOneToAWord) {
    // With letters alone "-hv" is one unknown word, where grouping would have found h and then v.
    // A value is taken from the next word without looking at it: "--seconds" takes "--help", and
    // "-w" takes the empty word at 6, which counts as given. Only "-c", with no word after it, is
    // missing its value.
    const std::vector<std::string> args{"prog", "-hv", "-h",          "--seconds", "--help",
                                        "-w",   "",    "--seconds=1", "--help=no", "-c"};
    EXPECT_EQ(readAll(args, options::Letters::Alone), (std::vector<std::string>{
                                                          "unknown -hv -hv  1",
                                                          "h -h -h  2",
                                                          "300 --seconds --seconds --help 4",
                                                          "w -w -w  6",
                                                          "300 --seconds --seconds=1 =1 7",
                                                          "unwanted --help --help=no  8",
                                                          "missing -c -c  9",
                                                      }));
}

// ---- latchyard -------------------------------------------------------------------------------

// latchyard's and latchhand's usage text for wrong arguments.
std::string usageInPolish() {
    // The first word is not plain ASCII, so it is written as UTF-16 and converted, which makes the
    // expected bytes UTF-8 whatever character set the compiler uses for ordinary strings. In the
    // cases this text is expected on standard output, although the status is that of wrong
    // arguments.
    return toUtf8(u"Użycie: ") + "{program} [nazwa_potoku]\n";
}
Expected yardHelp() {
    return firstLine(toUtf8(u"Użycie: ") + "{program} [OPTION...] [--] PIPE_NAME");
}
// One line on standard error, used where a single option or value is at fault. A wrong number of
// names gives usageInPolish on standard output instead, with the same status, so the stream tells
// the two kinds of mistake apart.
Expected yardMistake(const std::string& what) {
    return whole("latchyard: " + what + "; try {program} --help\n");
}
const Expected kYardCannotServe = oneLineStarting("latchyard: cannot serve \\\\.\\pipe\\{long}: ");

TEST(OptionsTest, LatchyardHelpAndVersion) {
    // Words are read from left to right, and the first that settles the matter wins. "--help
    // --bogus" gives the help because reading stops there, "--bogus --help" reports the mistake,
    // and "-V --help" prints the version. The number of names is not looked at before that, so "a
    // b -h" is still help. After "--" the word "--help" is a name.
    runCases("latchyard", {
        {{"--help"}, 0, yardHelp(), kNothing},
        {{"{pipe}", "--help"}, 0, yardHelp(), kNothing},
        {{"a", "b", "-h"}, 0, yardHelp(), kNothing},
        {{"--help", "--bogus"}, 0, yardHelp(), kNothing},
        {{"--listing=none", "-h", "a", "b"}, 0, yardHelp(), kNothing},
        {{"-V", "--help"}, 0, whole("latchyard {version}\n"), kNothing},
        {{"{pipe}", "--version"}, 0, whole("latchyard {version}\n"), kNothing},
        {{"--bogus", "--help"}, kWrongArguments, kNothing, yardMistake("unknown option --bogus")},
        {{"--help=1"}, kWrongArguments, kNothing, yardMistake("unknown option --help=1")},
        {{"--version=1"}, kWrongArguments, kNothing, yardMistake("unknown option --version=1")},
        // One option a word, no grouping; a long name may be shortened.
        {{"-hV"}, kWrongArguments, kNothing, yardMistake("unknown option -hV")},
        {{"--he"}, 0, yardHelp(), kNothing},
        {{"--vers"}, 0, whole("latchyard {version}\n"), kNothing},
        {{"--helpx"}, kWrongArguments, kNothing, yardMistake("unknown option --helpx")},
        {{"--", "--help", "x"}, kWrongArguments, whole(usageInPolish()), kNothing},
    });
}

TEST(OptionsTest, LatchyardWrongArguments) {
    // An unknown option is reported as the whole word, so "--bogus=1" keeps its "=1". A value is
    // split off at the first equals sign: "--listing=screen=none" is refused for the value
    // "screen=none". Values must match exactly, in case and in length: "Screen" and "no" are
    // refused, even though option names may be shortened.
    runCases("latchyard", {
        {{"a", "b", "c"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--log"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--background"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--log", "--background", "--listing", "none"},
         kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--", "-x", "y"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--", "--", "y"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"-", "y"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--listing", "none", "a", "b"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--", "{pipe}", "--bogus"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--bogus=1", "{pipe}"}, kWrongArguments, kNothing,
         yardMistake("unknown option --bogus=1")},
        {{"{pipe}", "-"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--log=1", "{pipe}"}, kWrongArguments, kNothing, yardMistake("unknown option --log=1")},
        {{"--background=yes", "{pipe}"}, kWrongArguments, kNothing,
         yardMistake("unknown option --background=yes")},
        {{"-l", "{pipe}"}, kWrongArguments, kNothing, yardMistake("unknown option -l")},
        {{"--listingx", "{pipe}"}, kWrongArguments, kNothing,
         yardMistake("unknown option --listingx")},
        {{"--listingx=none", "{pipe}"}, kWrongArguments, kNothing,
         yardMistake("unknown option --listingx=none")},
        {{"{pipe}", "--listing"}, kWrongArguments, kNothing,
         yardMistake("--listing needs screen or none")},
        {{"--listing="}, kWrongArguments, kNothing,
         yardMistake("--listing takes screen or none, not ")},
        {{"--listing=Screen", "{pipe}"}, kWrongArguments, kNothing,
         yardMistake("--listing takes screen or none, not Screen")},
        {{"--listing", "--log", "{pipe}"}, kWrongArguments, kNothing,
         yardMistake("--listing takes screen or none, not --log")},
        {{"--listing=screen=none", "{pipe}"}, kWrongArguments, kNothing,
         yardMistake("--listing takes screen or none, not screen=none")},
        // The first wrong word is the one reported, before a wrong count of names.
        {{"a", "b", "--bogus"}, kWrongArguments, kNothing, yardMistake("unknown option --bogus")},
        {{"--listing=none", "--bogus"}, kWrongArguments, kNothing,
         yardMistake("unknown option --bogus")},
        {{"--listing=no", "--bogus"}, kWrongArguments, kNothing,
         yardMistake("--listing takes screen or none, not no")},
    });
}

// A name too long to serve: every option was read, and the server tried to serve the name.
TEST(OptionsTest, LatchyardAcceptedForms) {
    // Status 1 with the message about serving, instead of 255, shows that reading the arguments
    // succeeded. Options may stand on either side of the name, and --listing may be repeated. With
    // --background the failure must still come back to the caller as the same status and text.
    runCases("latchyard", {
        {{"{long}"}, 1, kNothing, kYardCannotServe},
        {{"--listing=none", "{long}"}, 1, kNothing, kYardCannotServe},
        {{"--listing", "screen", "{long}"}, 1, kNothing, kYardCannotServe},
        {{"--listing=screen", "--listing=none", "{long}"}, 1, kNothing, kYardCannotServe},
        {{"{long}", "--log"}, 1, kNothing, kYardCannotServe},
        {{"--log", "--listing", "none", "--", "{long}"}, 1, kNothing, kYardCannotServe},
        {{"--background", "--listing=none", "{long}"}, 1, kNothing, kYardCannotServe},
        {{"--back", "--list=none", "--lo", "{long}"}, 1, kNothing, kYardCannotServe},
        {{"--", "-{long}"}, 1, kNothing,
         oneLineStarting("latchyard: cannot serve \\\\.\\pipe\\-{long}: ")},
    });
}

// ---- latchhand -------------------------------------------------------------------------------

const Expected kHandHelp = firstLine("Usage: latchhand [--connect-timeout SECONDS] [--] PIPE");
const Expected kHandVersion = whole("latchhand {version}\n");
// For a timeout of 0: one attempt's failure with no remark about waiting. The name is checked
// through {path}, so the message must show the path and not just the word that was given.
const Expected kHandNoServer =
    whole("latchhand: cannot connect to {path}: no server serves this name\n");
// The seconds in the message are the timeout that was in force, which lets a case prove what value
// was read. Cases that expect this text must therefore end up with 0.2, however it was written.
const Expected kHandWaited =
    whole("latchhand: cannot connect to {path}: no server serves this name (waited 0.2 s)\n");

TEST(OptionsTest, LatchhandHelpAndVersion) {
    // latchhand answers each of its wrong command lines here with the same usage text on standard
    // output and does not name the culprit, so the order of reading shows only in pairs: "-h"
    // before "-x" gives the help, "-x" before "--help" the usage. In the last case "-h" is taken
    // as the timeout, is no number, and so is no request for help.
    runCases("latchhand", {
        {{"one", "two", "-h"}, 0, kHandHelp, kNothing},
        {{"--help", "-x"}, 0, kHandHelp, kNothing},
        {{"--connect-timeout", "1", "--help"}, 0, kHandHelp, kNothing},
        {{"{pipe}", "--version"}, 0, kHandVersion, kNothing},
        {{"-V", "-h"}, 0, kHandVersion, kNothing},
        {{"-x", "--help"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--help=1"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"-hV"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--he"}, 0, kHandHelp, kNothing},
        {{"--ver"}, 0, kHandVersion, kNothing},
        // The word after --connect-timeout is its value, whatever it looks like.
        {{"--connect-timeout", "-h", "{pipe}"}, kWrongArguments, whole(usageInPolish()), kNothing},
    });
}

TEST(OptionsTest, LatchhandWrongArguments) {
    // A name may be cut short but not lengthened, so "--connect-timeoutx" is refused. The long
    // option has no letter, which makes "-c" unknown. A lone "-" counts as a name, so "- {pipe}"
    // is refused for having two names, as are the words after "--".
    runCases("latchhand", {
        {{"--connect-timeout=-1", "{pipe}"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--connect-timeout", "1x", "{pipe}"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"{pipe}", "--connect-timeout"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--connect-timeoutx=1", "{pipe}"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"-c", "1", "{pipe}"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--bogus", "{pipe}"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"{pipe}", "--bogus=1"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"-", "{pipe}"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--", "-x", "{pipe}"}, kWrongArguments, whole(usageInPolish()), kNothing},
        {{"--connect-timeout", "1", "a", "b"}, kWrongArguments, whole(usageInPolish()), kNothing},
    });
}

// No server serves the pipe: an accepted command line connects, and fails with status 1.
TEST(OptionsTest, LatchhandAcceptedForms) {
    // With 5 followed by 0.2 the message says 0.2 s: the last value given counts. ".2" is accepted
    // and shown as 0.2. The cases with a dash in front of the name, or "--help" after "--", prove
    // that such words reach the connection as pipe names; a lone "-" is a pipe name too and has no
    // special meaning.
    runCases("latchhand", {
        {{"--connect-timeout", "0.2", "{pipe}"}, 1, kNothing, kHandWaited},
        {{"{pipe}", "--connect-timeout", "0.2"}, 1, kNothing, kHandWaited},
        {{"{pipe}", "--connect-timeout=.2"}, 1, kNothing, kHandWaited},
        {{"--connect-timeout=5", "--connect-timeout=0.2", "{pipe}"}, 1, kNothing, kHandWaited},
        {{"--connect-timeout", "0", "{pipe}"}, 1, kNothing, kHandNoServer},
        {{"--connect", "0.2", "{pipe}"}, 1, kNothing, kHandWaited},
        {{"--c=0.2", "{pipe}"}, 1, kNothing, kHandWaited},
        {{"--connect-timeout", "0", "--", "-{pipe}"}, 1, kNothing,
         whole("latchhand: cannot connect to \\\\.\\pipe\\-{pipe}: no server serves this "
               "name\n")},
        {{"--connect-timeout=0", "--", "--help"}, 1, kNothing,
         whole("latchhand: cannot connect to \\\\.\\pipe\\--help: no server serves this "
               "name\n")},
        {{"--connect-timeout=0", "-"}, 1, kNothing,
         whole("latchhand: cannot connect to \\\\.\\pipe\\-: no server serves this name\n")},
    });
}

// ---- latchls ---------------------------------------------------------------------------------

const Expected kLsHelp = firstLine("Usage: latchls [--json] [--watch] [--] PIPE");
const Expected kLsVersion = whole("latchls {version}\n");
// The failure that accepted command lines end in. Its status is 1, while wrong arguments give 2,
// so a case cannot pass by being refused.
const Expected kLsNoServer =
    whole("latchls: cannot connect to {path}: no server serves this name\n");

// Three lines on standard error: the mistake, the synopsis and a hint. The synopsis repeats the
// first line of the help, so a change to the options has to be made here and in kLsHelp alike.
Expected lsMistake(const std::string& what) {
    return whole("latchls: " + what +
                 "\nUsage: latchls [--json] [--watch] [--] PIPE\nTry latchls --help for more.\n");
}

TEST(OptionsTest, LatchlsHelpAndVersion) {
    // As with latchyard, reading stops at the first --help or --version, and a wrong word in front
    // of them is reported instead. "-hV" is one unknown word because letters are not grouped here.
    runCases("latchls", {
        {{"--help"}, 0, kLsHelp, kNothing},
        {{"{pipe}", "-h"}, 0, kLsHelp, kNothing},
        {{"a", "b", "--help"}, 0, kLsHelp, kNothing},
        {{"--help", "--bogus"}, 0, kLsHelp, kNothing},
        {{"--json", "--watch", "-h"}, 0, kLsHelp, kNothing},
        {{"--version"}, 0, kLsVersion, kNothing},
        {{"-V"}, 0, kLsVersion, kNothing},
        {{"-V", "--help"}, 0, kLsVersion, kNothing},
        {{"--bogus", "--help"}, 2, kNothing, lsMistake("unknown option --bogus")},
        {{"--help=1"}, 2, kNothing, lsMistake("unknown option --help=1")},
        {{"-hV"}, 2, kNothing, lsMistake("unknown option -hV")},
        {{"--he"}, 0, kLsHelp, kNothing},
        {{"--v"}, 0, kLsVersion, kNothing},
    });
}

TEST(OptionsTest, LatchlsWrongArguments) {
    // Options are judged while reading, the number of names and their content only afterwards. So
    // "a b --bogus" and an empty name followed by "--bogus" both report the option. An option
    // without a value that is given one is called unknown, with the whole word repeated, as in
    // "--json=1".
    runCases("latchls", {
        {{}, 2, kNothing, lsMistake("no PIPE given")},
        {{"--json", "--watch"}, 2, kNothing, lsMistake("no PIPE given")},
        {{"--"}, 2, kNothing, lsMistake("no PIPE given")},
        {{"a", "b"}, 2, kNothing, lsMistake("more than one PIPE given")},
        {{"--", "a", "-b"}, 2, kNothing, lsMistake("more than one PIPE given")},
        {{"-", "a"}, 2, kNothing, lsMistake("more than one PIPE given")},
        {{"-j", "{pipe}"}, 2, kNothing, lsMistake("unknown option -j")},
        {{"-jw", "{pipe}"}, 2, kNothing, lsMistake("unknown option -jw")},
        {{"--json=1", "{pipe}"}, 2, kNothing, lsMistake("unknown option --json=1")},
        {{"{pipe}", "--watch=no"}, 2, kNothing, lsMistake("unknown option --watch=no")},
        {{"--jsonx", "{pipe}"}, 2, kNothing, lsMistake("unknown option --jsonx")},
        {{"a", "b", "--bogus"}, 2, kNothing, lsMistake("unknown option --bogus")},
        {{"--bogus"}, 2, kNothing, lsMistake("unknown option --bogus")},
        // An empty name is no pipe name: refused as a wrong argument, never connected to.
        {{""}, 2, kNothing, lsMistake("PIPE is empty")},
        {{"--", ""}, 2, kNothing, lsMistake("PIPE is empty")},
        {{"--json", "--watch", ""}, 2, kNothing, lsMistake("PIPE is empty")},
        {{"", "--bogus"}, 2, kNothing, lsMistake("unknown option --bogus")},
    });
}

TEST(OptionsTest, LatchlsAcceptedForms) {
    // "-- --json" connects to a pipe of that name instead of turning the option on. Repeating an
    // option is no mistake, and options may follow the name.
    runCases("latchls", {
        {{"--json", "--watch", "{pipe}"}, 1, kNothing, kLsNoServer},
        {{"--watch", "{pipe}"}, 1, kNothing, kLsNoServer},
        {{"--jso", "--w", "{pipe}"}, 1, kNothing, kLsNoServer},
        {{"{pipe}", "--json"}, 1, kNothing, kLsNoServer},
        {{"--json", "--json", "--", "{pipe}"}, 1, kNothing, kLsNoServer},
        {{"--", "--json"}, 1, kNothing,
         whole("latchls: cannot connect to \\\\.\\pipe\\--json: no server serves this name\n")},
        {{"-"}, 1, kNothing,
         whole("latchls: cannot connect to \\\\.\\pipe\\-: no server serves this name\n")},
    });
}

// ---- latchrun --------------------------------------------------------------------------------

const std::string kRunSynopsis =
    "Usage: latchrun [OPTION...] PIPE NAME [--] COMMAND [ARG...]\n"
    "       latchrun [OPTION...] PIPE NAME -c STRING\n";
const Expected kRunHelp = firstLine("Usage: latchrun [OPTION...] PIPE NAME [--] COMMAND [ARG...]");
const Expected kRunVersion = whole("latchrun {version}\n");
const Expected kRunNoServer =
    whole("latchrun: cannot connect to {path}: no server serves this name\n");
// As for latchhand, the remark in brackets repeats the timeout in force, so these cases need a
// final value of 0.2 s.
const Expected kRunWaited =
    whole("latchrun: cannot connect to {path}: no server serves this name (waited 0.2 s)\n");
constexpr int kRunUsage = 2;
// A failed connection has a status of its own, apart from kRunUsage. The accepted cases depend on
// this difference: 3 means that the arguments were read to the end and that the command was not
// started, since no lock could be asked for.
constexpr int kRunNoServerStatus = 3;

// The mistake, then the synopsis of both forms, then a hint, all compared exactly. Refusals that
// come from runCannotApply are a single line without this synopsis; the two must not be exchanged.
Expected runMistake(const std::string& what) {
    return whole("latchrun: " + what + "\n" + kRunSynopsis + "Try latchrun --help for more.\n");
}
// `option` is the name as latchrun reports it: the letter form when a letter was used, otherwise
// the full long name. The quotes keep an empty value visible, as in: not "".
Expected runNotSeconds(const std::string& option, const std::string& value) {
    return runMistake(option + " takes a number of seconds, such as 10 or 0.5, not \"" + value +
                      "\"");
}
Expected runNotStatus(const std::string& option, const std::string& value) {
    return runMistake(option + " takes an exit status from 0 to 255, not \"" + value + "\"");
}

TEST(OptionsTest, LatchrunHelpAndVersion) {
    // latchrun groups letters, so "-vh" is -v and then the help, and "-hx" gives the help before x
    // is looked at, while "-qh" fails at q. A value is taken first: in "-w -h" the "-h" is a bad
    // number of seconds. After "--" the word "-h" is the PIPE, which is why only NAME and COMMAND
    // are reported missing.
    runCases("latchrun", {
        {{"-h"}, 0, kRunHelp, kNothing},
        {{"-vh"}, 0, kRunHelp, kNothing},
        {{"-hx"}, 0, kRunHelp, kNothing},
        {{"{pipe}", "-h", "job"}, 0, kRunHelp, kNothing},
        {{"--help", "-n", "-w", "1"}, 0, kRunHelp, kNothing},
        {{"-Vh"}, 0, kRunVersion, kNothing},
        {{"{pipe}", "job", "--version", "cmd"}, 0, kRunVersion, kNothing},
        {{"-qh"}, kRunUsage, kNothing, runMistake("unknown option -q")},
        {{"--help=1"}, kRunUsage, kNothing, runMistake("--help takes no value")},
        {{"--version="}, kRunUsage, kNothing, runMistake("--version takes no value")},
        {{"--he"}, 0, kRunHelp, kNothing},
        {{"--vers", "-h"}, 0, kRunVersion, kNothing},
        {{"--v"}, kRunUsage, kNothing, runMistake("--v is ambiguous: --version, --verbose")},
        {{"-w", "-h"}, kRunUsage, kNothing, runNotSeconds("-w", "-h")},
        {{"--", "-h"}, kRunUsage, kNothing, runMistake("no NAME or COMMAND given")},
        // From COMMAND on, every word is the command's.
        {{"--connect-timeout", "0", "{pipe}", "job", "cmd", "--help"},
         kRunNoServerStatus, kNothing, kRunNoServer},
    });
}

TEST(OptionsTest, LatchrunWrongArguments) {
    // Only the name of an unknown long option is reported, not its value: "--wiat=5" gives
    // "--wiat". In "-v=1" the letter v is accepted and the next letter is "=", hence "unknown
    // option -=". Numbers are strict: "0255" and "+1" are refused as statuses although their
    // values would fit. The name of 256 letters is one too long, but a missing COMMAND is reported
    // first, so -c is needed to reach that message.
    runCases("latchrun", {
        {{}, kRunUsage, kNothing, runMistake("no PIPE, NAME or COMMAND given")},
        {{"-v"}, kRunUsage, kNothing, runMistake("no PIPE, NAME or COMMAND given")},
        {{"{pipe}"}, kRunUsage, kNothing, runMistake("no NAME or COMMAND given")},
        {{"--", "{pipe}", "job"}, kRunUsage, kNothing, runMistake("no COMMAND given")},
        {{"{pipe}", "job", "--"}, kRunUsage, kNothing, runMistake("no COMMAND given")},
        {{"-c", "exit 0", "{pipe}"}, kRunUsage, kNothing, runMistake("no NAME or COMMAND given")},
        {{"-T", "1", "{pipe}", "job", "cmd"}, kRunUsage, kNothing,
         runMistake("unknown option -T")},
        {{"--wiat=5", "{pipe}", "job", "cmd"}, kRunUsage, kNothing,
         runMistake("unknown option --wiat")},
        {{"--=x"}, kRunUsage, kNothing, runMistake("unknown option --")},
        {{"-v=1"}, kRunUsage, kNothing, runMistake("unknown option -=")},
        // A long name shortened to a prefix is the option it begins, named in full.
        {{"--wai", "5"}, kRunUsage, kNothing, runMistake("no PIPE, NAME or COMMAND given")},
        {{"{pipe}", "job", "--time"}, kRunUsage, kNothing, runMistake("--timeout needs a value")},
        {{"--non=1"}, kRunUsage, kNothing, runMistake("--nonblock takes no value")},
        {{"--nonblocking="}, kRunUsage, kNothing, runMistake("--nonblocking takes no value")},
        {{"--conf=x", "{pipe}", "job", "cmd"}, kRunUsage, kNothing,
         runNotStatus("--conflict-exit-code", "x")},
        {{"--co", "1", "{pipe}", "job", "cmd"}, kRunUsage, kNothing,
         runMistake("--co is ambiguous: --conflict-exit-code, --command, --connect-timeout")},
        {{"--n", "{pipe}", "job", "cmd"}, kRunUsage, kNothing,
         runMistake("--n is ambiguous: --nonblock, --nonblocking, --nb, --no-fork")},
        {{"{pipe}", "job", "--s", "cmd"}, kRunUsage, kNothing,
         runMistake("--s is ambiguous: --shared, --start")},
        {{"--c=1", "-q"}, kRunUsage, kNothing,
         runMistake("--c is ambiguous: --conflict-exit-code, --close, --command, "
                    "--connect-timeout")},
        {{"--verbose="}, kRunUsage, kNothing, runMistake("--verbose takes no value")},
        {{"--wait=0.5", "--nonblock=", "{pipe}", "job", "cmd"}, kRunUsage, kNothing,
         runMistake("--nonblock takes no value")},
        {{"-vw"}, kRunUsage, kNothing, runMistake("-w needs a value")},
        {{"{pipe}", "job", "--wait"}, kRunUsage, kNothing, runMistake("--wait needs a value")},
        {{"--timeout"}, kRunUsage, kNothing, runMistake("--timeout needs a value")},
        {{"--connect-timeout"}, kRunUsage, kNothing,
         runMistake("--connect-timeout needs a value")},
        {{"--command"}, kRunUsage, kNothing, runMistake("--command needs a value")},
        {{"-vnc"}, kRunUsage, kNothing, runMistake("-c needs a value")},
        {{"--conflict-exit-code"}, kRunUsage, kNothing,
         runMistake("--conflict-exit-code needs a value")},
        {{"--timeout=x", "{pipe}", "job", "cmd"}, kRunUsage, kNothing,
         runNotSeconds("--timeout", "x")},
        {{"--wait", "", "{pipe}", "job", "cmd"}, kRunUsage, kNothing,
         runNotSeconds("--wait", "")},
        {{"-w1s", "{pipe}", "job", "cmd"}, kRunUsage, kNothing, runNotSeconds("-w", "1s")},
        {{"--connect-timeout", "x", "{pipe}", "job", "cmd"}, kRunUsage, kNothing,
         runNotSeconds("--connect-timeout", "x")},
        {{"--conflict-exit-code=256", "{pipe}", "job", "cmd"}, kRunUsage, kNothing,
         runNotStatus("--conflict-exit-code", "256")},
        {{"-E0255", "{pipe}", "job", "cmd"}, kRunUsage, kNothing, runNotStatus("-E", "0255")},
        {{"-vE", "+1", "{pipe}", "job", "cmd"}, kRunUsage, kNothing, runNotStatus("-E", "+1")},
        // The first wrong word is the one reported; then -c with a command, -F with -o, and
        // what is missing, in that order.
        {{"-q", "-w"}, kRunUsage, kNothing, runMistake("unknown option -q")},
        {{"-n", "-w", "1", "-q"}, kRunUsage, kNothing, runMistake("unknown option -q")},
        {{"-n", "-w", "1"}, kRunUsage, kNothing, runMistake("no PIPE, NAME or COMMAND given")},
        {{"{pipe}", "job", "-cx", "cmd"}, kRunUsage, kNothing,
         runMistake("-c takes the whole command as one STRING: nothing may follow NAME")},
        {{"{pipe}", "job", "-cx", "-oF", "cmd"}, kRunUsage, kNothing,
         runMistake("-c takes the whole command as one STRING: nothing may follow NAME")},
        {{"-F", "--close", "{pipe}", "job", "cmd"}, kRunUsage, kNothing,
         runMistake("-F and -o exclude each other: with -F, the command holds the lock itself")},
        {{"-oF"}, kRunUsage, kNothing,
         runMistake("-F and -o exclude each other: with -F, the command holds the lock itself")},
        {{"{pipe}", std::string(256, 'n')}, kRunUsage, kNothing, runMistake("no COMMAND given")},
        {{"{pipe}", std::string(256, 'n'), "-c", "x"}, kRunUsage, kNothing,
         runMistake("NAME is longer than 255 UTF-16 code units")},
    });
}

// flock(1)'s options that cannot apply to a lock in a server, and its form that locks a file
// descriptor: one line that says why, and status 2, wherever they stand before COMMAND.
Expected runCannotApply(const std::string& what) {
    // Without synopsis or hint, because the command line is understood: the option exists but has
    // no meaning here. The status is still kRunUsage.
    return whole("latchrun: " + what + "\n");
}
// `option` is given as the message names it: "-u" for the letter, also inside a group such as
// "-nu", and "--unlock" for the long name, also when it was shortened to "--unl".
Expected runNoUnlock(const std::string& option) {
    return runCannotApply(option +
                          " cannot apply: the lock lives in the server, and latchrun releases it "
                          "when the command ends (with -o, when the command itself ends)");
}
Expected runNoFile(const std::string& option) {
    return runCannotApply(option +
                          " cannot apply: the lock lives in the server, not in a file, and has no "
                          "byte range");
}
// Expected when the last operand is a number and no COMMAND follows, the shape in which flock(1)
// is given a descriptor.
const Expected kRunNoDescriptor =
    runCannotApply("a file descriptor cannot be locked: the lock lives in the server, so give PIPE "
                   "NAME and the COMMAND to run while it is held");

TEST(OptionsTest, LatchrunRefusesWhatCannotApply) {
    // The line-end helper again stands for the platform. It is needed for the last case, where the
    // same command line is refused on Windows and accepted on Linux.
    const bool windows = linesEndWithCarriageReturn();
    // The refusal comes as soon as the option is read: "--unl" alone is refused without a word
    // about the missing operands. A missing value is found earlier still, so a bare "--length"
    // reports that. Digits are taken for a descriptor only where they end the line: "9" and
    // "{pipe} 9" are refused, but "{pipe} 9 cmd" uses 9 as the lock's name and goes on to connect.
    runCases("latchrun", {
        {{"-u", "{pipe}", "job", "cmd"}, kRunUsage, kNothing, runNoUnlock("-u")},
        {{"{pipe}", "job", "--unlock", "cmd"}, kRunUsage, kNothing, runNoUnlock("--unlock")},
        {{"--unl"}, kRunUsage, kNothing, runNoUnlock("--unlock")},
        {{"-nu", "{pipe}", "job", "cmd"}, kRunUsage, kNothing, runNoUnlock("-u")},
        {{"--fcntl", "{pipe}", "job", "cmd"}, kRunUsage, kNothing, runNoFile("--fcntl")},
        {{"--start", "0", "{pipe}", "job", "cmd"}, kRunUsage, kNothing, runNoFile("--start")},
        {{"{pipe}", "job", "--start=10", "cmd"}, kRunUsage, kNothing, runNoFile("--start")},
        {{"--len", "5", "{pipe}", "job", "cmd"}, kRunUsage, kNothing, runNoFile("--length")},
        {{"--length"}, kRunUsage, kNothing, runMistake("--length needs a value")},
        // The first wrong word is the one reported.
        {{"-q", "-u"}, kRunUsage, kNothing, runMistake("unknown option -q")},
        {{"-u", "-q"}, kRunUsage, kNothing, runNoUnlock("-u")},
        // flock [options] NUMBER.
        {{"9"}, kRunUsage, kNothing, kRunNoDescriptor},
        {{"-n", "9"}, kRunUsage, kNothing, kRunNoDescriptor},
        {{"{pipe}", "9"}, kRunUsage, kNothing, kRunNoDescriptor},
        {{"-w", "5", "--", "{pipe}", "12"}, kRunUsage, kNothing, kRunNoDescriptor},
        // A pipe name or lock name of digits is a name like any other.
        {{"--connect-timeout", "0", "{pipe}", "9", "cmd"}, kRunNoServerStatus, kNothing,
         kRunNoServer},
        // -F: Linux becomes the command, Windows cannot.
        windows ? Case{{"-F", "--connect-timeout", "0", "{pipe}", "job", "cmd"}, kRunUsage,
                       kNothing,
                       runCannotApply("-F cannot apply on Windows: a program there cannot become "
                                      "its command, and a command started in its place would "
                                      "be another client")}
                : Case{{"-F", "--connect-timeout", "0", "{pipe}", "job", "cmd"},
                       kRunNoServerStatus, kNothing, kRunNoServer},
    });
}

// No server serves the pipe: an accepted command line connects, and fails with status 3.
TEST(OptionsTest, LatchrunAcceptedForms) {
    // In "-vnE0" the last letter takes the rest of the word, so the status is 0. Options may stand
    // between PIPE, NAME and COMMAND, but from COMMAND on they belong to the command. "-- -- -x"
    // uses the first "--" as the end of the options and leaves the second as the command. After
    // "-- -{pipe}" the word "-n" is the NAME.
    runCases("latchrun", {
        {{"{pipe}", "--connect-timeout", "0", "job", "cmd"},
         kRunNoServerStatus, kNothing, kRunNoServer},
        {{"{pipe}", "job", "--connect-timeout=0.2", "cmd"},
         kRunNoServerStatus, kNothing, kRunWaited},
        {{"--connect-timeout", "5", "--connect-timeout", "0.2", "{pipe}", "job", "cmd"},
         kRunNoServerStatus, kNothing, kRunWaited},
        {{"-vnE0", "--connect-timeout", "0", "{pipe}", "job", "cmd"},
         kRunNoServerStatus, kNothing, kRunNoServer},
        {{"-vw", "5", "-E", "9", "--connect-timeout", "0", "{pipe}", "job", "cmd"},
         kRunNoServerStatus, kNothing, kRunNoServer},
        {{"--timeout=1", "--conflict-exit-code", "7", "--verbose", "--connect-timeout", "0",
          "{pipe}", "job", "cmd"},
         kRunNoServerStatus, kNothing, kRunNoServer},
        {{"--connect-timeout", "0", "{pipe}", "job", "-vc", "exit 0"},
         kRunNoServerStatus, kNothing, kRunNoServer},
        {{"--connect-timeout", "0", "{pipe}", "job", "--command", "-x"},
         kRunNoServerStatus, kNothing, kRunNoServer},
        {{"--connect-timeout", "0", "{pipe}", "job", "cmd", "-x", "--bogus"},
         kRunNoServerStatus, kNothing, kRunNoServer},
        {{"--connect-timeout", "0", "{pipe}", "job", "--", "--", "-x"},
         kRunNoServerStatus, kNothing, kRunNoServer},
        {{"--connect-timeout", "0", "--", "-{pipe}", "-n", "cmd"},
         kRunNoServerStatus, kNothing,
         whole("latchrun: cannot connect to \\\\.\\pipe\\-{pipe}: no server serves this name\n")},
        {{"--connect-timeout", "0", "-", "job", "cmd"},
         kRunNoServerStatus, kNothing,
         whole("latchrun: cannot connect to \\\\.\\pipe\\-: no server serves this name\n")},
    });
    // flock(1)'s own forms, and long names shortened.
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"-s"}, {"--shared"}, {"--sh"}, {"-x"}, {"-e"}, {"--exclusive"}, {"--ex"},
             {"-sx"}, {"-xs"}, {"-es"}, {"-s", "--exclusive"}, {"--nb"}, {"--nonblocking"},
             {"--non"}, {"-n", "-w", "1"}, {"-nw1"}, {"-w", "5", "-n"}, {"-w", "0"},
             {"--timeout=0"}, {"--time", "0.5"}, {"-w", "0.0001"}, {"-o"}, {"--close"},
             {"--cl"}, {"--verb"}, {"-vsno"}, {"--conf", "4"}, {"--connect", "0"}}) {
        // The timeout of 0 comes first so that each form fails at once instead of waiting for a
        // server. Later options may set it again, as "--connect 0" does; a form with a larger
        // value would slow the test and change the expected message.
        std::vector<std::string> args{"--connect-timeout", "0"};
        args.insert(args.end(), options.begin(), options.end());
        // The operands go last because an option placed after "cmd" would be handed to the command
        // and not be read, and the form under test would then pass without having been tried.
        for (const char* operand : {"{pipe}", "job", "cmd"}) {
            args.emplace_back(operand);
        }
        runCases("latchrun", {{args, kRunNoServerStatus, kNothing, kRunNoServer}});
    }
    // -c's STRING after -n with -w.
    runCases("latchrun", {
        {{"--connect-timeout", "0", "{pipe}", "job", "-c", "x", "-w", "1", "--nonblock"},
         kRunNoServerStatus, kNothing, kRunNoServer},
    });
    // Only where a program can turn into its command. The Windows answer to -F is checked in
    // LatchrunRefusesWhatCannotApply.
    if (!linesEndWithCarriageReturn()) {
        runCases("latchrun", {
            {{"--connect-timeout", "0", "-F", "{pipe}", "job", "cmd"},
             kRunNoServerStatus, kNothing, kRunNoServer},
            {{"--connect-timeout", "0", "--no-f", "-s", "{pipe}", "job", "-c", "x"},
             kRunNoServerStatus, kNothing, kRunNoServer},
        });
    }
}

// ---- latchbench ------------------------------------------------------------------------------

const std::string kBenchUsage =
    "usage: latchbench [--short] [--seconds S] [--p2 N,N..] [--p3 N,N..] [--p4 N,N..]\n"
    "                  [--p4-long N] [--departing N] [--rw N] [--null-console]\n"
    "                  [--pipe NAME | --server PATH]\n"
    "  --short      a quick run: 0.5 s per measurement, P4 at 1000 clients only and with\n"
    "               200 on long names\n"
    "  --seconds S  the time each measurement runs (default 2)\n"
    "  --p2/p3/p4   client counts for each figure (\"\" or none skips it)\n"
    "  --p4-long N  clients on 255-unit names in P4, two rounds (default 2000, 0 skips)\n"
    "  --departing N  waiters that leave the queue in P2's departures (default 16, 0 skips)\n"
    "  --rw N       readers beside the one writer in the readers/writers round (default 15,\n"
    "               0 skips)\n"
    "  --null-console  P3 and P4 with the server's console on the null device only\n"
    "  --pipe NAME  measure the latchyard already serving NAME instead of starting one\n"
    "  --server P   the latchyard program to start (default: next to latchbench)\n";
constexpr int kBenchUsageStatus = 2;
const Expected kBenchVersion = whole("latchbench {version}\n");
// Seen when latchbench has read its arguments and tries to start the server. The reason after the
// colon is the system's, so only the beginning and the single line are compared.
const Expected kBenchCannotStart = oneLineStarting("latchbench: cannot start {nofile}: ");
// The counterpart for --pipe, where latchbench starts no server and goes straight to the
// connection.
const Expected kBenchCannotConnect = oneLineStarting("latchbench: cannot connect to {path}: ");

// The mistake followed by the full usage text, all on standard error. The same usage goes to
// standard output, without a line in front, when it was asked for with --help.
Expected benchMistake(const std::string& what) {
    return whole("latchbench: " + what + "\n" + kBenchUsage);
}

// Ends right before the refused value, which the cases add in quotes: "0" and "3601" are the
// nearest whole numbers outside the range.
const std::string kSecondsNeeded = "--seconds needs a number of seconds above 0 and at most 3600, not ";

// `text` is the single number that was refused. For an option that takes a list this is the bad
// item and not the list: "--p2 1,x" quotes only "x".
std::string countNeeded(const std::string& option, const std::string& text) {
    return option + " needs a whole number from 0 to 1000000, not \"" + text + "\"";
}

// Only the first word asks for the usage or the version: anywhere else --help and --version
// are unknown arguments.
TEST(OptionsTest, LatchbenchHelp) {
    // Once the first word is --help or --version the rest is not read: "-h --seconds" does not
    // complain about the missing value, and "--help --version" prints the usage only. Neither
    // accepts a value, so "--help=1" is unknown even as the first word.
    runCases("latchbench", {
        {{"--help"}, 0, whole(kBenchUsage), kNothing},
        {{"-h"}, 0, whole(kBenchUsage), kNothing},
        {{"--help", "--bogus"}, 0, whole(kBenchUsage), kNothing},
        {{"-h", "--seconds"}, 0, whole(kBenchUsage), kNothing},
        {{"--short", "--help"}, kBenchUsageStatus, kNothing,
         benchMistake("unknown argument --help")},
        {{"--help=1"}, kBenchUsageStatus, kNothing, benchMistake("unknown argument --help=1")},
        {{"--version"}, 0, kBenchVersion, kNothing},
        {{"-V"}, 0, kBenchVersion, kNothing},
        {{"--version", "--bogus"}, 0, kBenchVersion, kNothing},
        {{"-V", "--help"}, 0, kBenchVersion, kNothing},
        {{"--help", "--version"}, 0, whole(kBenchUsage), kNothing},
        {{"--short", "--version"}, kBenchUsageStatus, kNothing,
         benchMistake("unknown argument --version")},
        {{"--version=1"}, kBenchUsageStatus, kNothing,
         benchMistake("unknown argument --version=1")},
    });
}

TEST(OptionsTest, LatchbenchWrongArguments) {
    // latchbench takes no operands and has no end mark, so "foo", "-" and "--" are all unknown.
    // Values stand in the next word: "--seconds=1" is refused as a whole. The word after an option
    // is its value even with a dash, so "--p4 -5" is a bad count. 1000001 is one above the limit,
    // and the number of 23 digits must be refused too, not wrapped into the range.
    runCases("latchbench", {
        {{"foo"}, kBenchUsageStatus, kNothing, benchMistake("unknown argument foo")},
        {{"--"}, kBenchUsageStatus, kNothing, benchMistake("unknown argument --")},
        {{"-"}, kBenchUsageStatus, kNothing, benchMistake("unknown argument -")},
        {{"-s"}, kBenchUsageStatus, kNothing, benchMistake("unknown argument -s")},
        {{"--shortx"}, kBenchUsageStatus, kNothing, benchMistake("unknown argument --shortx")},
        {{"--seconds=1"}, kBenchUsageStatus, kNothing,
         benchMistake("unknown argument --seconds=1")},
        {{"--short=1"}, kBenchUsageStatus, kNothing, benchMistake("unknown argument --short=1")},
        {{"--seconds"}, kBenchUsageStatus, kNothing, benchMistake("--seconds needs a value")},
        {{"--short", "--p2"}, kBenchUsageStatus, kNothing, benchMistake("--p2 needs a value")},
        {{"--p3"}, kBenchUsageStatus, kNothing, benchMistake("--p3 needs a value")},
        {{"--p4"}, kBenchUsageStatus, kNothing, benchMistake("--p4 needs a value")},
        {{"--p4-long"}, kBenchUsageStatus, kNothing, benchMistake("--p4-long needs a value")},
        {{"--departing"}, kBenchUsageStatus, kNothing, benchMistake("--departing needs a value")},
        {{"--rw"}, kBenchUsageStatus, kNothing, benchMistake("--rw needs a value")},
        {{"--pipe"}, kBenchUsageStatus, kNothing, benchMistake("--pipe needs a value")},
        {{"--server"}, kBenchUsageStatus, kNothing, benchMistake("--server needs a value")},
        // Numbers: digits alone, within range, each refused by its option's name.
        {{"--seconds", "x"}, kBenchUsageStatus, kNothing, benchMistake(kSecondsNeeded + "\"x\"")},
        {{"--seconds", "0"}, kBenchUsageStatus, kNothing, benchMistake(kSecondsNeeded + "\"0\"")},
        {{"--seconds", "-1"}, kBenchUsageStatus, kNothing,
         benchMistake(kSecondsNeeded + "\"-1\"")},
        {{"--seconds", "inf"}, kBenchUsageStatus, kNothing,
         benchMistake(kSecondsNeeded + "\"inf\"")},
        {{"--seconds", "1s"}, kBenchUsageStatus, kNothing,
         benchMistake(kSecondsNeeded + "\"1s\"")},
        {{"--seconds", "3601"}, kBenchUsageStatus, kNothing,
         benchMistake(kSecondsNeeded + "\"3601\"")},
        {{"--p2", "1,x"}, kBenchUsageStatus, kNothing, benchMistake(countNeeded("--p2", "x"))},
        {{"--p4", "-5"}, kBenchUsageStatus, kNothing, benchMistake(countNeeded("--p4", "-5"))},
        {{"--departing", "-"}, kBenchUsageStatus, kNothing,
         benchMistake(countNeeded("--departing", "-"))},
        {{"--rw", "x"}, kBenchUsageStatus, kNothing, benchMistake(countNeeded("--rw", "x"))},
        {{"--rw", "2.5"}, kBenchUsageStatus, kNothing, benchMistake(countNeeded("--rw", "2.5"))},
        {{"--p4-long", "many"}, kBenchUsageStatus, kNothing,
         benchMistake(countNeeded("--p4-long", "many"))},
        {{"--p4-long", "1000001"}, kBenchUsageStatus, kNothing,
         benchMistake(countNeeded("--p4-long", "1000001"))},
        {{"--p4-long", "99999999999999999999999"}, kBenchUsageStatus, kNothing,
         benchMistake(countNeeded("--p4-long", "99999999999999999999999"))},
        {{"--p3", "+3"}, kBenchUsageStatus, kNothing, benchMistake(countNeeded("--p3", "+3"))},
        {{"--seconds", "1", "foo", "--server", "{nofile}"}, kBenchUsageStatus, kNothing,
         benchMistake("unknown argument foo")},
    });
}

// A server program that does not exist, or a pipe nobody serves: every option was read and
// the run began.
TEST(OptionsTest, LatchbenchAcceptedForms) {
    // "--server --short" tries to start a program called "--short", which shows that the value is
    // taken unseen. With both --server and --pipe the message is about connecting, so the pipe
    // wins and the missing program is not started. The long case gives a skipping or smallest
    // value to most options at once, to have them read in one run.
    runCases("latchbench", {
        {{"--server", "{nofile}"}, 1, kNothing, kBenchCannotStart},
        {{"--short", "--seconds", "0.5", "--p2", "none", "--p3", "", "--p4", "1,2", "--p4-long",
          "0", "--departing", "0", "--rw", "0", "--null-console", "--server", "{nofile}"},
         1, kNothing, kBenchCannotStart},
        {{"--server", "--short"}, 1, kNothing,
         oneLineStarting("latchbench: cannot start --short: ")},
        {{"--pipe", "{pipe}"}, 1, kNothing, kBenchCannotConnect},
        {{"--shor", "--p4-l", "0", "--pi", "{pipe}"}, 1, kNothing, kBenchCannotConnect},
        {{"--server", "{nofile}", "--pipe", "{pipe}"}, 1, kNothing, kBenchCannotConnect},
    });
}

// ---- Every program ---------------------------------------------------------------------------

// A shortened name that begins options of different meanings: each program names it and its
// candidates in one line, with the status of its other wrong arguments, whatever follows it.
// latchls's and latchhand's options all begin with different letters, so none of their names
// can be ambiguous: their shortest prefixes are read as the options.
TEST(OptionsTest, AmbiguousNamesAreToldWithTheirCandidates) {
    // Pairs a program with its cases, so that one loop can run tables for different programs;
    // runCases itself handles one program at a time.
    struct ProgramCases {
        std::string program;
        std::vector<Case> cases;
    };
    // The candidates appear in the program's own order of options, and the name without its value:
    // "--l=none" is reported as "--l" too. Adding an option that begins with the same letters
    // changes these texts.
    const std::string yard = "--l is ambiguous: --listing, --log";
    const std::string run = "--co is ambiguous: --conflict-exit-code, --command, --connect-timeout";
    // For each program with ambiguous names, some cases put words after the name that would
    // otherwise matter, such as "--help", to show that the ambiguity is reported first. One letter
    // more settles it: "--lo" and "--li=none" are accepted, as are "--sec" and "--ser". For
    // latchls and latchhand the help comes last, so the shortened names before it must have been
    // accepted.
    const ProgramCases table[] = {
        {"latchyard",
         {
             {{"--l", "{pipe}"}, kWrongArguments, kNothing, yardMistake(yard)},
             {{"{pipe}", "--l=none"}, kWrongArguments, kNothing, yardMistake(yard)},
             {{"--l", "--help"}, kWrongArguments, kNothing, yardMistake(yard)},
             {{"--lo", "--li=none", "{long}"}, 1, kNothing, kYardCannotServe},
         }},
        {"latchbench",
         {
             {{"--s"}, kBenchUsageStatus, kNothing,
              benchMistake("--s is ambiguous: --short, --seconds, --server")},
             {{"--se", "1", "--server", "{nofile}"}, kBenchUsageStatus, kNothing,
              benchMistake("--se is ambiguous: --seconds, --server")},
             {{"--p=1"}, kBenchUsageStatus, kNothing,
              benchMistake("--p is ambiguous: --p2, --p3, --p4, --p4-long, --pipe")},
             {{"--sec", "1", "--ser", "{nofile}"}, 1, kNothing, kBenchCannotStart},
         }},
        {"latchrun",
         {
             {{"--co", "{pipe}", "job", "x"}, kRunUsage, kNothing, runMistake(run)},
             {{"{pipe}", "--co=1", "job", "x"}, kRunUsage, kNothing, runMistake(run)},
         }},
        {"latchls", {{{"--j", "--w", "--h"}, 0, kLsHelp, kNothing}}},
        {"latchhand", {{{"--c", "0", "--h"}, 0, kHandHelp, kNothing}}},
    };
    for (const ProgramCases& cases : table) {
        // The trace in runCases lists only the arguments. The program is added here because this
        // one test runs several, and the same words could belong to more than one of them.
        SCOPED_TRACE(cases.program);
        runCases(cases.program, cases.cases);
    }
}

}  // namespace
}  // namespace latch::test
