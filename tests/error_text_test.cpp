// What the errors say: each failure names its cause once, and a pipe name too long to serve is
// measured against the longest pipe name, not against an internal path.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "latch/named_mutex.h"
#include "platform/listener.h"
#include "platform/system.h"
#include "protocol/lock_client.h"
#include "protocol/request.h"
#include "common/text.h"
#include "tests/support/child_process.h"

namespace latch::test {
namespace {

// The error `call` throws, its what() whole; empty when it throws none.
std::string whatOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

std::string pathOf(const std::string& pipe) {
    return toUtf8(pipePath(fromUtf8(pipe)));
}

TEST(ErrorTextTest, EachFailureSaysItsCauseOnce) {
    const std::string pipe = uniquePipeName("err-none");
    const std::string notServed = "cannot connect to " + pathOf(pipe) + ": no server serves this name";
    struct Case {
        std::string what;
        std::function<void()> call;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"LockClient", [&] { LockClient::connect(fromUtf8(pipe)); }, notServed},
        {"NamedMutex::lock",
         [&] {
             NamedMutex mutex(pipe, "door");
             mutex.lock();
         },
         notServed},
        {"NamedMutex with a NUL",
         [&] { NamedMutex mutex(pipe, std::string_view("a\0b", 3)); },
         "the lock name holds a NUL character"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(whatOf(c.call), c.expected) << c.what;
    }
}

// On Linux a pipe name is limited in bytes of UTF-8 (the abstract socket address holds the
// path "\\.\pipe\" and the name); the error gives the name's own length and its limit.
TEST(ErrorTextTest, ATooLongPipeNameIsMeasuredAgainstTheLongestPipeName) {
    if (linesEndWithCarriageReturn()) {
        GTEST_SKIP() << "Windows' limit is the system's, and its own words say so";
    }
    const std::string pipe(120, 'x');
    const std::string tooLong =
        ": the pipe name is 120 bytes long, more than the 98 bytes a pipe name may have";
    EXPECT_EQ(whatOf([&] { LockClient::connect(fromUtf8(pipe)); }),
              "cannot connect to " + pathOf(pipe) + tooLong);
    EXPECT_EQ(whatOf([&] { platform::PipeListener::create(pipePath(fromUtf8(pipe))); }),
              "cannot serve " + pathOf(pipe) + tooLong);
    // The longest name that fits is served.
    const std::string longest = uniquePipeName("err-long") + std::string(98, 'y');
    EXPECT_EQ(whatOf([&] {
                  platform::PipeListener::create(pipePath(fromUtf8(longest.substr(0, 98))));
              }),
              "");
}

}  // namespace
}  // namespace latch::test
