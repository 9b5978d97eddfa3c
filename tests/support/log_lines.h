// The lines of latchyard --log, checked against what a test expects, with their grants' tokens.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <regex>
#include <string>

namespace latch::test {

// Checks each line (without its time) against the line a test expects, where "{ms}" stands
// for a grant's wait in milliseconds and "{x}", a lower-case letter in braces, for a grant's
// token: the same letter for the same token throughout, and a letter not seen before for a new
// token, which must be above every token seen before it.
class LogLines {
  public:
    testing::AssertionResult matches(const std::string& line, const std::string& want) {
        std::string pattern;
        std::string letters;  // the token letters, in the order of their groups
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (want.compare(i, 4, "{ms}") == 0) {
                pattern += R"(\d+)";
                i += 3;
            } else if (want[i] == '{' && i + 2 < want.size() && want[i + 2] == '}' &&
                       want[i + 1] >= 'a' && want[i + 1] <= 'z') {
                pattern += R"(([1-9]\d*))";
                letters += want[i + 1];
                i += 2;
            } else {
                if (std::string(R"(\^$.|?*+()[]{})").find(want[i]) != std::string::npos) {
                    pattern += '\\';
                }
                pattern += want[i];
            }
        }
        std::smatch match;
        if (!std::regex_match(line, match, std::regex(pattern))) {
            return testing::AssertionFailure() << "expected " << want << "\n     got " << line;
        }
        for (std::size_t group = 0; group < letters.size(); ++group) {
            const std::uint64_t token = std::stoull(match[group + 1].str());
            const auto [known, added] = tokens.try_emplace(letters[group], token);
            if (!added && known->second != token) {
                return testing::AssertionFailure() << "token {" << letters[group] << "} was "
                                                   << known->second << ", now " << token;
            }
            if (added) {
                if (token <= highest) {
                    return testing::AssertionFailure()
                           << "new token {" << letters[group] << "} " << token
                           << " is not above the last " << highest;
                }
                highest = token;
            }
        }
        return testing::AssertionSuccess();
    }

  private:
    std::map<char, std::uint64_t> tokens;
    std::uint64_t highest = 0;
};

}  // namespace latch::test
