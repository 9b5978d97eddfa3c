// The programs' command lines: options::Reader (common/options.h) with each program's table, and
// the seconds that latchrun and latchhand read (common/seconds.h).
//
// The first byte picks the program, the rest are its arguments, NUL-separated UTF-8. The tables
// and their letter rules are the programs' own, from the headers their parse() reads them from
// (client/latch{run,ls,hand}_options.h, server/latchyard_options.h,
// bench/latchbench_options.h). The reader must account for every argument exactly once, in
// order, give only the table's keys or its own results, treat every word after "--" as an
// operand, name as ambiguous only a shortened name that begins options of different meanings,
// with every one of them as its candidates, and read ASCII the same in char and char16_t.
// Every value and operand is also read as seconds: whatever parseSeconds accepts is digits
// with at most one point, within kLongestSeconds, and reads back the same from secondsText.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/latchbench_options.h"
#include "client/latchhand_options.h"
#include "client/latchls_options.h"
#include "client/latchrun_options.h"
#include "common/options.h"
#include "common/seconds.h"
#include "common/text.h"
#include "fuzz/check.h"
#include "server/latchyard_options.h"

namespace latch::fuzz {
namespace {

using options::Letters;
using options::Option;

struct Program {
    std::span<const Option> table;
    Letters letters;
};
constexpr Program kPrograms[] = {
    {runOptions::kOptions, runOptions::kLetters},
    {lsOptions::kOptions, lsOptions::kLetters},
    {yardOptions::kOptions, yardOptions::kLetters},
    {handOptions::kOptions, handOptions::kLetters},
    {benchOptions::kOptions, benchOptions::kLetters},
};

// What one call of next() gave, in a form both readers share.
struct Result {
    int key;
    std::size_t index;
    std::size_t wordIndex;
    bool attached;
    std::u16string value;
    std::u16string spelled;
    std::vector<std::u16string> candidates;

    bool operator==(const Result&) const = default;
};

std::u16string wide(const std::u16string& text) {
    return text;
}
std::u16string wide(const std::string& text) {
    return fromUtf8(text);
}

template <class Char>
bool startsWith(const std::basic_string<Char>& text, const std::basic_string<Char>& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
template <class Char>
bool endsWith(const std::basic_string<Char>& text, const std::basic_string<Char>& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The option of `key` as it was spelled: options that mean the same share a key.
const Option* optionOf(const Program& program, int key, const std::u16string& spelled) {
    for (const Option& option : program.table) {
        const bool asLetter = spelled.size() == 2 && spelled[0] == u'-' && option.letter != 0 &&
                              spelled[1] == static_cast<char16_t>(option.letter);
        const bool asName = !option.name.empty() && spelled == u"--" + fromUtf8(option.name);
        if (option.key == key && (asLetter || asName)) {
            return &option;
        }
    }
    return nullptr;
}

std::vector<std::u16string> widened(const std::vector<std::u16string>& names) {
    return names;
}
std::vector<std::u16string> widened(const std::vector<std::string>& names) {
    std::vector<std::u16string> wide;
    for (const std::string& name : names) {
        wide.push_back(fromUtf8(name));
    }
    return wide;
}

// A long name shortened to the start of several options' names that differ in key or in
// taking a value: the candidates are every option it begins, in the table's order, and it is
// no option's whole name.
void checkAmbiguous(const Program& program, const std::u16string& word,
                    const std::u16string& spelled, const std::vector<std::u16string>& candidates) {
    FUZZ_CHECK(startsWith(word, std::u16string(u"--")) && startsWith(word, spelled));
    const std::u16string body = spelled.substr(2);
    FUZZ_CHECK(!body.empty() && word.size() >= spelled.size());
    FUZZ_CHECK(word.size() == spelled.size() || word[spelled.size()] == u'=');
    std::vector<std::u16string> begun;
    const Option* first = nullptr;
    bool differ = false;
    for (const Option& option : program.table) {
        const std::u16string name = fromUtf8(option.name);
        FUZZ_CHECK(name != body);
        if (name.size() > body.size() && startsWith(name, body)) {
            begun.push_back(u"--" + name);
            if (first == nullptr) {
                first = &option;
            } else {
                differ =
                    differ || option.key != first->key || option.takesValue != first->takesValue;
            }
        }
    }
    FUZZ_CHECK(differ && candidates == begun);
}

template <class Char>
std::vector<Result> readAll(const std::vector<std::basic_string<Char>>& args,
                            const Program& program) {
    options::Reader<Char> reader(args, program.table, program.letters);
    std::vector<Result> results;
    std::vector<int> covered(args.size(), 0);
    bool ended = false;  // "--" was read
    // Every call moves on by a word or a letter of one: more calls than units is a loop.
    std::size_t bound = args.size() + 1;
    for (const auto& arg : args) {
        bound += arg.size();
    }
    for (;;) {
        FUZZ_CHECK(results.size() <= bound);
        const int key = reader.next();
        if (key == options::kDone) {
            break;
        }
        const std::size_t index = reader.index();
        FUZZ_CHECK(index >= 1 && index < args.size());
        std::size_t wordIndex = 0;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (&args[i] == &reader.word()) {
                wordIndex = i;
            }
        }
        FUZZ_CHECK(wordIndex >= 1 && wordIndex <= index && index <= wordIndex + 1);
        // In order: nothing before the last word read is read again, but the word of grouped
        // letters may give several results.
        for (std::size_t i = wordIndex + 1; i < args.size(); ++i) {
            FUZZ_CHECK(covered[i] == 0);
        }
        covered[wordIndex] = 1;
        covered[index] = 1;
        const std::basic_string<Char>& word = reader.word();
        if (ended) {
            FUZZ_CHECK(key == options::kOperand);
        }
        switch (key) {
            case options::kOperand:
                FUZZ_CHECK(index == wordIndex && reader.value() == word);
                break;
            case options::kEndOfOptions:
                FUZZ_CHECK(!ended && word == std::basic_string<Char>(2, Char('-')));
                ended = true;
                break;
            case options::kAmbiguous:
                checkAmbiguous(program, wide(word), wide(reader.spelled()),
                               widened(reader.candidates()));
                break;
            case options::kUnknown:
            case options::kMissingValue:
            case options::kUnwantedValue:
                FUZZ_CHECK(startsWith(word, std::basic_string<Char>(1, Char('-'))));
                break;
            default: {
                const Option* option = optionOf(program, key, wide(reader.spelled()));
                FUZZ_CHECK(option != nullptr);
                // The value is the rest of the option's word, or the whole next word.
                if (option->takesValue && reader.attached()) {
                    FUZZ_CHECK(index == wordIndex && endsWith(word, reader.value()));
                } else if (option->takesValue) {
                    FUZZ_CHECK(index == wordIndex + 1 && reader.value() == args[index]);
                } else {
                    FUZZ_CHECK(index == wordIndex);
                }
                break;
            }
        }
        results.push_back({key, index, wordIndex, reader.attached(), wide(reader.value()),
                           wide(reader.spelled()), widened(reader.candidates())});
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        FUZZ_CHECK(covered[i] == 1);  // every argument read
    }
    FUZZ_CHECK(reader.next() == options::kDone);  // and it stays done
    return results;
}

bool digitsAndOnePoint(std::u16string_view text) {
    std::size_t points = 0;
    std::size_t digits = 0;
    for (const char16_t unit : text) {
        if (unit == u'.') {
            ++points;
        } else if (unit >= u'0' && unit <= u'9') {
            ++digits;
        } else {
            return false;
        }
    }
    return points <= 1 && digits >= 1;
}

void checkSeconds(std::u16string_view text) {
    const std::optional<std::chrono::milliseconds> read = parseSeconds(text);
    FUZZ_CHECK(read.has_value() == digitsAndOnePoint(text));
    if (!read) {
        return;
    }
    FUZZ_CHECK(read->count() >= 0 && *read <= kLongestSeconds);
    // Up to twelve whole digits the amount is exact: whole seconds and the first three
    // digits of the fraction, at most kLongestSeconds.
    const std::size_t point = std::min(text.find(u'.'), text.size());
    if (point <= 12) {
        std::int64_t ms = 0;
        for (std::size_t i = 0; i < point; ++i) {
            ms = ms * 10 + (text[i] - u'0');
        }
        ms *= 1000;
        std::int64_t scale = 100;
        for (std::size_t i = point + 1; i < text.size() && scale > 0; ++i, scale /= 10) {
            ms += (text[i] - u'0') * scale;
        }
        FUZZ_CHECK(read->count() == std::min<std::int64_t>(ms, kLongestSeconds.count()));
    }
    const std::u16string written = secondsText(*read);
    FUZZ_CHECK(parseSeconds(written) == read);
    FUZZ_CHECK(written.empty() || written.back() != u'.');
}

}  // namespace
}  // namespace latch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace latch;
    using namespace latch::fuzz;
    Input input(data, size);
    const Program& program = kPrograms[input.byte() % std::size(kPrograms)];
    const auto rest = input.rest();
    const std::string_view bytes(reinterpret_cast<const char*>(rest.data()), rest.size());

    std::vector<std::string> narrow{"program"};
    std::size_t from = 0;
    while (from <= bytes.size() && narrow.size() < 64) {
        const std::size_t to = std::min(bytes.find('\0', from), bytes.size());
        narrow.emplace_back(bytes.substr(from, to - from));
        from = to + 1;
    }
    std::vector<std::u16string> args;
    bool ascii = true;
    for (const std::string& arg : narrow) {
        args.push_back(fromUtf8(arg));
        for (const char unit : arg) {
            ascii = ascii && static_cast<unsigned char>(unit) < 0x80;
        }
    }
    const std::vector<Result> read = readAll(args, program);
    const std::vector<Result> readNarrow = readAll(narrow, program);
    if (ascii) {
        FUZZ_CHECK(read == readNarrow);
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        checkSeconds(args[i]);
    }
    for (const Result& result : read) {
        checkSeconds(result.value);
    }
    // Any amount in milliseconds, as the programs write it, reads back as itself.
    if (size >= 9) {
        std::uint64_t ms = 0;
        for (std::size_t i = 1; i < 9; ++i) {
            ms = (ms << 8) | data[i];
        }
        const auto amount = std::chrono::milliseconds(
            static_cast<long long>(ms % (static_cast<std::uint64_t>(kLongestSeconds.count()) + 1)));
        FUZZ_CHECK(parseSeconds(secondsText(amount)) == amount);
    }
    return 0;
}
