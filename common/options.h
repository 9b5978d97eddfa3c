// Reading a program's command line against its table of options, as util-linux's tools read
// theirs with getopt_long: -w S, --wait S and --wait=S, and where a program groups its letters
// -vn, -wS and -vw S; "--" ends the options; "-" and any word that does not begin with '-' is
// an operand, and operands and options may come in any order. A long name may be shortened to
// any prefix that begins no other option's name (--verb for --verbose), or only names that
// mean the same (--wait and --timeout, one key); a name given whole is its own option, also
// when it begins another's (--p4 beside --p4-long). The reader only tells the words apart:
// what an option means, whether a value is good, and every message are the program's, but
// for the one line that tells an ambiguous name, which every program words the same.
//
//     for (int key = reader.next(); key != options::kDone; key = reader.next()) {
//         switch (key) { case 'w': ... reader.value() ...; case options::kOperand: ... }
//     }
//
// Pure code. A Reader belongs to one thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace latch::options {

// What next() gives when it gives no option's key.
inline constexpr int kDone = -1;           // every argument has been read
inline constexpr int kOperand = -2;        // a word that is no option: value()
inline constexpr int kEndOfOptions = -3;   // the word "--"; every word after it is an operand
inline constexpr int kUnknown = -4;        // an option the table does not have
inline constexpr int kMissingValue = -5;   // an option that takes a value ends the command line
inline constexpr int kUnwantedValue = -6;  // --name=VALUE for an option that takes none
inline constexpr int kAmbiguous = -7;      // a shortened long name that begins several
                                           // options' names: candidates()

// One option of a program's table. Keys are the program's own, 0 or above (the letter itself
// is the usual one); options that mean the same (--wait and --timeout) may share one.
struct Option {
    int key;
    char letter;            // -x; 0 for none
    std::string_view name;  // --name; empty for none
    bool takesValue = false;
};

// How a program's one-letter options may be written.
enum class Letters {
    Alone,    // one to a word: "-hV" is an unknown word
    Grouped,  // several to a word, the last one's value attached or in the next word
};

template <class Char>
class Reader {
  public:
    using String = std::basic_string<Char>;

    // args[0], the program, is not read. `args` and `table` must outlive the reader.
    Reader(const std::vector<String>& args, std::span<const Option> table, Letters letters);

    // The key of the next option, or one of the results above.
    int next();

    // Of what next() gave last, unless that was kDone:
    // the option's value, or the operand;
    const String& value() const { return found.value; }
    // whether the value stood in the option's own word (--wait=5, -w5);
    bool attached() const { return found.attached; }
    // the option as it was named, without a value: "-w", "--wait", and a shortened name in
    // full ("--timeout" for --time); an unknown or ambiguous one as it was written (an unknown
    // word of letters that are not grouped stands whole);
    const String& spelled() const { return found.spelled; }
    // for kAmbiguous, every option whose name the word begins, in the table's order, as
    // "--name";
    const std::vector<String>& candidates() const { return found.candidates; }
    // and those told in one line: "--ver is ambiguous: --verbose, --version";
    String ambiguity() const;
    // the whole argument it was read from;
    const String& word() const { return *found.word; }
    // and the index in args of the argument that holds the value or the operand, or else the
    // option.
    std::size_t index() const { return found.index; }

  private:
    struct Found {
        String value{};
        bool attached = false;
        String spelled{};
        const String* word = nullptr;
        std::size_t index = 0;
        std::vector<String> candidates{};
    };

    int operand();
    int longOption();
    int nextLetter();
    // Gives `option`'s key, with its value when it takes one: `rest` when the value stood in
    // the option's own word (`inWord`), else the next argument.
    int withValue(const Option& option, std::basic_string_view<Char> rest, bool inWord);
    const Option* byLetter(Char unit) const;
    // The option `name` names whole, else the one it is a prefix of; nullptr for none, and
    // for several that differ, which then are found.candidates.
    const Option* byName(std::basic_string_view<Char> name);

    const std::vector<String>& args;
    std::span<const Option> table;
    bool grouped;
    std::size_t at = 1;      // the argument being read
    std::size_t letter = 0;  // in a word of grouped letters, the next one; 0 outside one
    bool optionsEnded = false;
    Found found;
};

extern template class Reader<char>;
extern template class Reader<char16_t>;

}  // namespace latch::options
