/*
 * Splits a command line into options, values and operands, one result per call to next(). That
 * call passes the current argument to operand(), longOption() or nextLetter(), which return a key
 * or a negative result and leave the details in `found`. Two cursors carry over between calls:
 * `at` picks the argument and `letter` the place inside a grouped word. Whichever path finishes
 * with a word moves `at` past it, so a caller looping on next() reaches kDone.
 */
#include "common/options.h"

#include <algorithm>

namespace latch::options {

namespace {

template <class Char>
std::basic_string<Char> widened(std::string_view ascii) {
    return std::basic_string<Char>(ascii.begin(), ascii.end());
}

template <class Char>
bool sameName(std::basic_string_view<Char> word, std::string_view name) {
    // Comparing sizes first matters: std::equal is given no end for `name` and would read past a
    // shorter one.
    return word.size() == name.size() &&
           std::equal(word.begin(), word.end(), name.begin(),
                      [](Char unit, char ascii) { return unit == static_cast<Char>(ascii); });
}

}  // namespace

template <class Char>
Reader<Char>::Reader(const std::vector<String>& args, std::span<const Option> table,
                     Letters letters)
    : args(args), table(table), grouped(letters == Letters::Grouped) {}

template <class Char>
int Reader<Char>::next() {
    // A half-read word comes first, since `at` still points to it.
    if (letter != 0) {
        return nextLetter();
    }
    if (at >= args.size()) {
        return kDone;
    }
    const String& arg = args[at];
    found = Found{.word = &arg, .index = at};
    // The size test makes "-" and an empty argument operands, and ensures that arg[1] exists
    // below.
    if (optionsEnded || arg.size() < 2 || arg[0] != Char('-')) {
        return operand();
    }
    // Tested before the long options, where "--" would be an unknown option with an empty name.
    if (arg == widened<Char>("--")) {
        optionsEnded = true;
        ++at;
        return kEndOfOptions;
    }
    if (arg[1] == Char('-')) {
        return longOption();
    }
    if (!grouped && arg.size() > 2) {
        found.spelled = arg;
        ++at;
        return kUnknown;
    }
    letter = 1;
    return nextLetter();
}

template <class Char>
int Reader<Char>::operand() {
    found.value = args[at];
    ++at;
    return kOperand;
}

template <class Char>
int Reader<Char>::longOption() {
    // For "--wait=5" the body is "wait=5", `equals` is 4 and the value starts at 5. "--wait="
    // passes an empty value as attached, so the next argument is not consumed.
    const std::basic_string_view<Char> body = std::basic_string_view<Char>(args[at]).substr(2);
    const std::size_t equals = body.find(Char('='));
    const std::basic_string_view<Char> name = body.substr(0, equals);
    found.spelled = widened<Char>("--") + String(name);
    const Option* option = byName(name);
    if (option == nullptr) {
        ++at;
        return found.candidates.empty() ? kUnknown : kAmbiguous;
    }
    found.spelled = widened<Char>("--") + widened<Char>(option->name);
    if (equals == std::basic_string_view<Char>::npos) {
        return withValue(*option, {}, false);
    }
    if (!option->takesValue) {
        ++at;
        return kUnwantedValue;
    }
    return withValue(*option, body.substr(equals + 1), true);
}

template <class Char>
int Reader<Char>::nextLetter() {
    const String& arg = args[at];
    const Char unit = arg[letter];
    found = Found{.spelled = String{Char('-'), unit}, .word = &arg, .index = at};
    const Option* option = byLetter(unit);
    const std::basic_string_view<Char> rest = std::basic_string_view<Char>(arg).substr(letter + 1);
    // With "-vw5", where only w takes a value, v leaves "w5" and returns with `letter` at 2; the
    // next call then gives w the value "5".
    if (option == nullptr || option->takesValue || rest.empty()) {
        // The word ends here: an unknown letter ends it too, and a value takes what is left.
        letter = 0;
        if (option == nullptr) {
            ++at;
            return kUnknown;
        }
        return withValue(*option, rest, !rest.empty());
    }
    ++letter;
    return option->key;
}

template <class Char>
int Reader<Char>::withValue(const Option& option, std::basic_string_view<Char> rest, bool inWord) {
    if (!option.takesValue) {
        ++at;
        return option.key;
    }
    if (inWord) {
        found.value = String(rest);
        found.attached = true;
        ++at;
        return option.key;
    }
    if (at + 1 >= args.size()) {
        ++at;
        return kMissingValue;
    }
    // The next argument is taken as it stands, even when it begins with '-'. `index` moves to it
    // while `word` stays on the option.
    found.index = ++at;
    found.value = args[at];
    ++at;
    return option.key;
}

template <class Char>
const Option* Reader<Char>::byLetter(Char unit) const {
    for (const Option& option : table) {
        // Without the zero test, a NUL unit would match options that have no letter.
        if (option.letter != 0 && unit == static_cast<Char>(option.letter)) {
            return &option;
        }
    }
    return nullptr;
}

template <class Char>
const Option* Reader<Char>::byName(std::basic_string_view<Char> name) {
    // Whole names get their own pass, so table order cannot let a longer name win.
    for (const Option& option : table) {
        if (!option.name.empty() && sameName(name, option.name)) {
            return &option;
        }
    }
    // An empty name, as in "--=5", would otherwise be a prefix of every long name.
    if (name.empty()) {
        return nullptr;
    }
    // As getopt_long: a prefix of several names is no mistake while they all mean the same.
    const Option* first = nullptr;
    bool differ = false;
    std::vector<const Option*> begun;
    for (const Option& option : table) {
        if (option.name.size() > name.size() &&
            sameName(name, option.name.substr(0, name.size()))) {
            begun.push_back(&option);
            if (first == nullptr) {
                first = &option;
            } else if (option.key != first->key || option.takesValue != first->takesValue) {
                differ = true;
            }
        }
    }
    // `first` is still null when nothing matched; candidates then stay empty, which longOption()
    // reports as kUnknown.
    if (!differ) {
        return first;
    }
    for (const Option* option : begun) {
        found.candidates.push_back(widened<Char>("--") + widened<Char>(option->name));
    }
    return nullptr;
}

template <class Char>
auto Reader<Char>::ambiguity() const -> String {
    String line = found.spelled + widened<Char>(" is ambiguous: ");
    for (std::size_t i = 0; i < found.candidates.size(); ++i) {
        line += (i == 0 ? String() : widened<Char>(", ")) + found.candidates[i];
    }
    return line;
}

// The member templates are defined only here, so another character type needs its own
// instantiation.
template class Reader<char>;
template class Reader<char16_t>;

}  // namespace latch::options
