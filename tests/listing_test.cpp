// The status listing: the exact registry texts, and refreshes that stay whole and in order
// while many threads change the registry.
#include "server/listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/text.h"
#include "server/registry.h"

namespace latch {
namespace {

// A session that hears of every grant; the listing needs nothing more of one.
struct Told : Mutex::Waiter {
    bool granted(const Mutex::Hold&) override { return true; }
};

struct Opening {
    std::u16string name;
    platform::ThreadId threadId;
};

struct TextCase {
    const char* title;
    std::vector<Opening> openings;  // in the order they are opened
    int locker;                     // index into openings of the user that locks; -1: none
    std::string utf8;               // the expected text
    std::vector<int> sharers = {};  // indexes into openings of the users that take a share
};

const TextCase kTextCases[] = {
    {"EmptyRegistry", {}, -1, ""},
    {"CodeUnitOrder",
     {{u"b", 1}, {u"ab", 2}, {u"a", 3}, {u"B", 4}, {u"A", 5}, {u"ą", 6}, {u"z", 7}},
     -1,
     "A -  5\nB -  4\na -  3\nab -  2\nb -  1\nz -  7\ną -  6\n"},
    // U+1F600 is two surrogates, D83D DE00, and so sorts before U+FF21 although its code
    // point is higher.
    {"SurrogatesSortAsCodeUnits",
     {{u"\uFF21", 1}, {u"\U0001F600", 2}},
     -1,
     "\U0001F600 -  2\n\uFF21 -  1\n"},
    {"ThreeUsersNoneMarked", {{u"X", 1}, {u"X", 2}, {u"X", 3}}, -1, "X -  3 2 1\n"},
    {"MarkedIdBracketedInPlace", {{u"X", 1}, {u"X", 2}, {u"X", 3}}, 1, "X -  3 [2] 1\n"},
    {"RepeatedOwnerIdBracketedEachTime", {{u"X", 5}, {u"X", 6}, {u"X", 5}}, 0, "X -  [5] 6 [5]\n"},
    {"EmptyName", {{u"", 1}, {u"a", 2}}, -1, " -  1\na -  2\n"},
    {"PolishName", {{u"zażółć gęślą jaźń", 1}}, -1, "zażółć gęślą jaźń -  1\n"},
    {"IdsAboveTwoToThe31",
     {{u"X", 2147483648u}, {u"X", 4294967295u}},
     1,
     "X -  [4294967295] 2147483648\n"},
    {"ShareHoldersAngleBracketedInPlace",
     {{u"X", 1}, {u"X", 2}, {u"X", 3}},
     -1,
     "X -  <3> 2 <1>\n",
     {0, 2}},
    // A share belongs to its membership: another entry of the same thread holds nothing.
    {"AShareMarksItsOwnEntryOnly", {{u"X", 5}, {u"X", 6}, {u"X", 5}}, -1, "X -  5 6 <5>\n", {0}},
    {"ShareHoldersOfOneLockOnlyAndNoBrackets",
     {{u"X", 1}, {u"Y", 2}, {u"X", 3}},
     -1,
     "X -  <3> 1\nY -  2\n",
     {2}},
    // A share asked for while another holds the lock: the reader waits, unmarked.
    {"AQueuedReaderIsNotMarked", {{u"X", 1}, {u"X", 2}}, 0, "X -  2 [1]\n", {1}},
};

// Named cases print by name rather than as raw bytes.
void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.title;
}

class ListingText : public testing::TestWithParam<TextCase> {};

TEST_P(ListingText, IsExact) {
    const TextCase& c = GetParam();
    MutexBase registry;
    std::vector<MutexUser> users;
    std::vector<Told> waiters(c.openings.size());
    for (std::size_t i = 0; i < c.openings.size(); ++i) {
        users.push_back(registry.open(c.openings[i].name, c.openings[i].threadId, &waiters[i]));
    }
    if (c.locker >= 0) {
        const MutexUser& user = users[static_cast<std::size_t>(c.locker)];
        user.mutex->lock(user);
    }
    for (const int sharer : c.sharers) {
        const MutexUser& user = users[static_cast<std::size_t>(sharer)];
        user.mutex->lock(user, Mutex::Mode::Shared);
    }
    EXPECT_EQ(toUtf8(registry.toString()), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListingText, testing::ValuesIn(kTextCases),
                         [](const testing::TestParamInfo<TextCase>& info) {
                             return std::string(info.param.title);
                         });

TEST(MutexText, IsItsUsersAlone) {
    MutexBase registry;
    Told first;
    Told second;
    registry.open(u"X", 1, &first);
    const MutexUser user = registry.open(u"X", 2, &second);
    user.mutex->lock(user);
    EXPECT_EQ(user.mutex->toString(), u" [2] 1");
}

// The screen follows the share marks: each appears with its grant and goes with the last
// unlock of its share or with its membership's close, and the line is rebuilt each time.
TEST(MutexText, ShareMarksFollowGrantsUnlocksAndCloses) {
    MutexBase registry;
    Told a, b, c;
    const MutexUser first = registry.open(u"X", 1, &a);
    const MutexUser second = registry.open(u"X", 2, &b);
    const MutexUser third = registry.open(u"X", 3, &c);
    ASSERT_EQ(first.mutex->lock(first, Mutex::Mode::Shared), Mutex::LockResult::Granted);
    ASSERT_EQ(second.mutex->lock(second, Mutex::Mode::Shared), Mutex::LockResult::Granted);
    ASSERT_EQ(second.mutex->lock(second, Mutex::Mode::Shared), Mutex::LockResult::Granted);
    EXPECT_EQ(registry.toString(), u"X -  3 <2> <1>\n");
    ASSERT_EQ(third.mutex->lock(third), Mutex::LockResult::Queued);
    second.mutex->unlock(second);
    EXPECT_EQ(registry.toString(), u"X -  3 <2> <1>\n");  // one hold of its two is left
    registry.close(first);
    EXPECT_EQ(registry.toString(), u"X -  3 <2>\n");
    second.mutex->unlock(second);
    EXPECT_EQ(registry.toString(), u"X -  [3] 2\n");  // the writer's turn
    third.mutex->unlock(third);
    EXPECT_EQ(registry.toString(), u"X -  3 2\n");
    registry.close(second);
    registry.close(third);
    EXPECT_EQ(registry.toString(), u"");
}

// Records what a Listing writes, and whether two writes ever overlapped.
struct Screen {
    std::mutex mutex;
    std::vector<std::u16string> writes;
    std::atomic<int> writing{0};
    std::atomic<bool> overlapped{false};

    Listing::ScreenWriter writer() {
        return [this](std::u16string_view text) {
            if (writing.fetch_add(1) != 0) {
                overlapped = true;
            }
            {
                std::lock_guard lock(mutex);
                writes.emplace_back(text);
            }
            // A write takes a while, as on a real console: other refreshes queue meanwhile.
            std::this_thread::yield();
            writing.fetch_sub(1);
        };
    }
};

TEST(Listing, RefreshWritesTheRegistryAndOneEmptyLine) {
    MutexBase registry;
    Screen screen;
    Listing listing(registry, screen.writer());

    listing.refresh();
    listing.waitUntilShown();
    Told told;
    const MutexUser user = registry.open(u"a", 1, &told);
    listing.refresh();
    listing.waitUntilShown();
    registry.close(user);
    listing.refresh();
    listing.waitUntilShown();
    // A request that changes nothing still gets its screen.
    listing.refresh();
    listing.waitUntilShown();

    EXPECT_EQ(screen.writes, (std::vector<std::u16string>{u"\n", u"a -  1\n\n", u"\n", u"\n"}));
    EXPECT_EQ(listing.screensWritten(), 4u);
}

// Requests made while a screen is being written, or before the next may start, share the
// next screen; the screen still owed is written when the listing goes.
TEST(Listing, RequestsThatComeFasterThanScreensShareOne) {
    MutexBase registry;
    Screen screen;
    {
        // An interval no test outlasts: every request after the first waits for the end.
        Listing listing(registry, screen.writer(), std::chrono::hours(1));
        listing.refresh();
        listing.waitUntilShown();
        std::vector<MutexUser> users;
        Told told;  // none of them locks
        for (platform::ThreadId id = 1; id <= 100; ++id) {
            users.push_back(registry.open(u"x", id, &told));
            listing.refresh();
        }
        registry.close(users.front());
        listing.refresh();
    }
    std::u16string last = u"x - ";
    for (platform::ThreadId id = 100; id >= 2; --id) {
        last += u' ';
        last += decimal(id);
    }
    last += u"\n\n";
    EXPECT_EQ(screen.writes, (std::vector<std::u16string>{u"\n", last}));
}

constexpr int kWorkers = 4;
constexpr int kRounds = 100;
constexpr platform::ThreadId kFirstId = 1000;
const std::u16string kSharedNames[] = {u"a", u"B", u"ą"};

// Worker w keeps adding entries to its own name and never closes them, so the number of ids
// on that name's line only grows: a listing showing fewer than an earlier one is stale.
std::u16string ownName(int worker) {
    std::u16string name = u"w";  // appended, not "w" + ...: g++ 12 -O3 warns wrongly on that
    name += decimal(static_cast<std::uint64_t>(worker));
    return name;
}

struct Entry {
    std::uint64_t id;
    bool marked;
};

struct Line {
    std::u16string name;
    std::vector<Entry> entries;
};

// The lines of one whole listing, or what is malformed in it.
std::variant<std::vector<Line>, std::string> parseListing(const std::u16string& text) {
    std::vector<Line> lines;
    if (text == u"\n") {
        return lines;
    }
    if (text.size() < 2 || text.substr(text.size() - 2) != u"\n\n") {
        return "does not end with a line and an empty line";
    }
    std::size_t at = 0;
    while (at < text.size() - 1) {
        const std::size_t end = text.find(u'\n', at);
        const std::u16string_view line = std::u16string_view(text).substr(at, end - at);
        at = end + 1;
        const std::size_t separator = line.find(u" - ");
        if (separator == std::u16string::npos) {
            return "a line without the separator";
        }
        Line parsed{std::u16string(line.substr(0, separator)), {}};
        std::size_t i = separator + 3;
        while (i < line.size()) {
            if (line[i++] != u' ') {
                return "an id not preceded by a space";
            }
            const bool marked = i < line.size() && line[i] == u'[';
            i += marked ? 1 : 0;
            std::uint64_t id = 0;
            const std::size_t digits = i;
            for (; i < line.size() && line[i] >= u'0' && line[i] <= u'9'; ++i) {
                id = id * 10 + (line[i] - u'0');
            }
            if (i == digits || (marked && (i == line.size() || line[i++] != u']'))) {
                return "a malformed id";
            }
            parsed.entries.push_back({id, marked});
        }
        if (parsed.entries.empty()) {
            return "a name without users";
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// Empty when `lines` is a state the workload below can reach; otherwise what is wrong.
// `ownCounts` holds the entries each worker's own name had in the previous listing.
std::string stateFault(const std::vector<Line>& lines, std::vector<std::size_t>& ownCounts) {
    const std::set<std::u16string> shared(std::begin(kSharedNames), std::end(kSharedNames));
    std::vector<std::size_t> counts(kWorkers, 0);
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const Line& line = lines[l];
        if (l > 0 && !(lines[l - 1].name < line.name)) {
            return "names repeated or out of order";
        }
        if (shared.count(line.name) == 1) {
            std::set<std::uint64_t> ids;
            int marks = 0;
            for (const Entry& entry : line.entries) {
                if (entry.id < kFirstId || entry.id >= kFirstId + kWorkers ||
                    !ids.insert(entry.id).second) {
                    return "an unknown or repeated id";
                }
                marks += entry.marked ? 1 : 0;
            }
            if (marks > 1) {
                return "two owners of one lock";
            }
            continue;
        }
        int worker = 0;
        while (worker < kWorkers && ownName(worker) != line.name) {
            ++worker;
        }
        if (worker == kWorkers) {
            return "an unknown name";
        }
        for (const Entry& entry : line.entries) {
            if (entry.id != kFirstId + static_cast<std::uint64_t>(worker) || entry.marked) {
                return "a stranger or a mark on a worker's own name";
            }
        }
        counts[static_cast<std::size_t>(worker)] = line.entries.size();
    }
    for (int w = 0; w < kWorkers; ++w) {
        if (counts[w] < ownCounts[w]) {
            return "older than the listing before it";
        }
    }
    ownCounts = counts;
    return {};
}

TEST(Listing, RefreshesStayWholeAndInOrderUnderLoad) {
    MutexBase registry;
    Screen screen;
    // No interval: the writer renders while the workers change the registry.
    Listing listing(registry, screen.writer(), std::chrono::nanoseconds(0));
    std::atomic<int> working{kWorkers};

    // Each worker refreshes after each request it makes, as a session does.
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            const platform::ThreadId id = kFirstId + static_cast<platform::ThreadId>(w);
            Told own;
            Told shared;
            for (int round = 0; round < kRounds; ++round) {
                registry.open(ownName(w), id, &own);
                listing.refresh();
                const MutexUser user = registry.open(kSharedNames[(w + round) % 3], id, &shared);
                listing.refresh();
                user.mutex->lock(user);
                listing.refresh();
                user.mutex->unlock(user);
                listing.refresh();
                registry.close(user);
                listing.refresh();
            }
            working.fetch_sub(1);
        });
    }
    // And one more thread refreshes on its own, bounded so that it cannot swamp the workers.
    threads.emplace_back([&] {
        for (int i = 0; i < 4 * kRounds && working.load() > 0; ++i) {
            listing.refresh();
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    listing.waitUntilShown();

    EXPECT_FALSE(screen.overlapped);
    ASSERT_GE(screen.writes.size(), 1u);
    std::vector<std::size_t> ownCounts(kWorkers, 0);
    for (const std::u16string& text : screen.writes) {
        auto parsed = parseListing(text);
        if (const auto* fault = std::get_if<std::string>(&parsed)) {
            FAIL() << *fault << " in\n" << toUtf8(text);
        }
        const std::string fault = stateFault(std::get<std::vector<Line>>(parsed), ownCounts);
        ASSERT_EQ(fault, "") << toUtf8(text);
    }
    std::u16string finalState;
    for (int w = 0; w < kWorkers; ++w) {
        finalState += ownName(w) + u" - ";
        for (int round = 0; round < kRounds; ++round) {
            finalState += u' ';
            finalState += decimal(kFirstId + static_cast<std::uint64_t>(w));
        }
        finalState += u"\n";
    }
    finalState += u"\n";
    EXPECT_EQ(screen.writes.back(), finalState);
    EXPECT_EQ(registry.toString() + u"\n", finalState);
}

// A listing without an interval between screens that keeps only the newest one, under its
// own guard, for workers to look at.
struct NewestScreen {
    explicit NewestScreen(const MutexBase& registry)
        : listing(
              registry,
              [this](std::u16string_view text) {
                  std::lock_guard lock(mutex);
                  newest = text;
              },
              std::chrono::nanoseconds(0)) {}

    std::mutex mutex;
    std::u16string newest;
    Listing listing;  // last: its writer uses the members above
};

// Each worker's request is followed by a screen at least as new as the request: once its
// refresh has been shown, the newest screen has the worker's latest entry count on its own
// name. And once every worker is done, the last screen is the final state.
TEST(Listing, EveryRequestIsShownByALaterScreen) {
    MutexBase registry;
    NewestScreen screen(registry);
    Listing& listing = screen.listing;
    constexpr int kSteps = 50;
    std::vector<std::thread> threads;
    std::atomic<int> stale{0};
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            const platform::ThreadId id = kFirstId + static_cast<platform::ThreadId>(w);
            std::u16string line = ownName(w) + u" - ";
            Told told;
            for (int step = 0; step < kSteps; ++step) {
                registry.open(ownName(w), id, &told);
                line += u' ';
                line += decimal(id);
                listing.refresh();
                listing.waitUntilShown();
                std::lock_guard lock(screen.mutex);
                // Only this worker adds to its name, so the newest screen shows exactly its
                // entries so far.
                if (screen.newest.find(line + u"\n") == std::u16string::npos ||
                    screen.newest.find(line + u" ") != std::u16string::npos) {
                    ++stale;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(stale.load(), 0);
    listing.waitUntilShown();
    std::lock_guard lock(screen.mutex);
    EXPECT_EQ(screen.newest, registry.toString() + u"\n");
}

// The same for changes that only the lock's own guard covers: a Lock and an Unlock move the
// owner mark without the registry's guard, so the screen learns of them from the lock's mark
// alone. Once a worker's refresh has been shown, the newest screen shows its mark as it left it.
TEST(Listing, EveryLockAndUnlockIsShownByALaterScreen) {
    MutexBase registry;
    NewestScreen screen(registry);
    Listing& listing = screen.listing;
    constexpr int kSteps = 100;
    std::vector<std::thread> threads;
    std::atomic<int> stale{0};
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            const platform::ThreadId id = kFirstId + static_cast<platform::ThreadId>(w);
            Told told;
            const MutexUser user = registry.open(ownName(w), id, &told);
            const std::u16string held = ownName(w) + u" -  [" + decimal(id) + u"]\n";
            const std::u16string free = ownName(w) + u" -  " + decimal(id) + u"\n";
            for (int step = 0; step < kSteps; ++step) {
                const bool locking = step % 2 == 0;
                if (locking) {
                    user.mutex->lock(user);
                } else {
                    user.mutex->unlock(user);
                }
                listing.refresh();
                listing.waitUntilShown();
                std::lock_guard lock(screen.mutex);
                if (screen.newest.find(locking ? held : free) == std::u16string::npos) {
                    ++stale;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(stale.load(), 0);
}

// A console that stops taking output must not hold up the sessions: refresh() returns while
// the writer is stuck, and once the console moves again one screen shows the state after the
// last request.
TEST(Listing, RefreshDoesNotWaitForAStalledConsole) {
    std::promise<void> entered;
    std::promise<void> unblock;
    std::shared_future<void> released = unblock.get_future().share();
    std::vector<std::u16string> written;
    MutexBase registry;
    {
        Listing listing(
            registry,
            [&](std::u16string_view text) {
                if (written.empty()) {
                    entered.set_value();
                    released.wait();
                }
                written.emplace_back(text);
            },
            std::chrono::nanoseconds(0));
        listing.refresh();
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)),
                  std::future_status::ready);
        auto requests = std::async(std::launch::async, [&] {
            Told told;
            for (platform::ThreadId id = 1; id <= 1000; ++id) {
                registry.open(u"n", id % 3 + 1, &told);
                listing.refresh();
            }
        });
        const bool returned =
            requests.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        unblock.set_value();
        ASSERT_TRUE(returned) << "refresh() waited for the stalled console";
        listing.waitUntilShown();
        EXPECT_EQ(listing.screensWritten(), 2u);
    }
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written.front(), u"\n");
    EXPECT_EQ(written.back(), registry.toString() + u"\n");
}

struct EscapeCase {
    const char* title;
    std::u16string name;
    std::string utf8;  // the name as the listing shows it
};

void PrintTo(const EscapeCase& c, std::ostream* out) {
    *out << c.title;
}

const EscapeCase kEscapeCases[] = {
    {"PlainAscii", u"drukarka", "drukarka"},
    {"PlainPolish", u"zażółć gęślą jaźń", "zażółć gęślą jaźń"},
    {"BackslashAsWritten", u"Global\\x41\\", "Global\\x41\\"},
    {"SpaceAndPunctuationAsWritten", u" a-b [1] ~", " a-b [1] ~"},
    {"Nul", std::u16string(u"a\0b", 3), "a\\x00b"},
    {"FormFeedAndLineFeed", u"x\f\ny -  1\n", "x\\x0c\\x0ay -  1\\x0a"},
    {"CarriageReturnTabBell", u"\r\t\a", "\\x0d\\x09\\x07"},
    {"EscapeSequence", u"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
    {"LastC0AndDel", u"\x1f\x7f", "\\x1f\\x7f"},
    {"C1Controls", u"\x80\x85\x9b\x9f", "\\x80\\x85\\x9b\\x9f"},
    {"JustOutsideC1", u"\xa0\xa9", "\u00a0\u00a9"},
    {"LineAndParagraphSeparators", u"a\u2028b\u2029", "a\\u2028b\\u2029"},
    {"BidiMarksAndEmbeddings", u"\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e",
     "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e"},
    {"BidiIsolates", u"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
    {"NeighboursOfBidiAsWritten", u"\u200d\u2029x\u202f\u2065\u206a",
     "\u200d\\u2029x\u202f\u2065\u206a"},
    {"SurrogatePairAsWritten", u"\U0001F600", "\U0001F600"},
    {"LoneHighSurrogate", std::u16string(1, char16_t{0xD83D}) + u"x", "\\ud83dx"},
    {"LoneLowSurrogate", u"x" + std::u16string(1, char16_t{0xDE00}), "x\\ude00"},
    {"ReversedPair", std::u16string{char16_t{0xDE00}, char16_t{0xD83D}}, "\\ude00\\ud83d"},
};

class ListingEscapes : public testing::TestWithParam<EscapeCase> {};

// Through the real listing: the name's line, whole, with its user.
TEST_P(ListingEscapes, ShowTheNameAsEscaped) {
    const EscapeCase& c = GetParam();
    MutexBase registry;
    Told told;
    registry.open(c.name, 7, &told);
    EXPECT_EQ(toUtf8(registry.toString()), c.utf8 + " -  7\n");
    EXPECT_EQ(toUtf8(displayText(c.name)), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListingEscapes, testing::ValuesIn(kEscapeCases),
                         [](const testing::TestParamInfo<EscapeCase>& info) {
                             return std::string(info.param.title);
                         });

// Escaped or not, names still sort by their own code units, and a cached line follows its
// users' changes.
TEST(ListingEscapesTest, SortByTheNameAndFollowChanges) {
    MutexBase registry;
    Told other;
    Told told;
    registry.open(u"b", 1, &other);
    const MutexUser feed = registry.open(u"\f", 2, &told);
    EXPECT_EQ(toUtf8(registry.toString()), "\\x0c -  2\nb -  1\n");
    feed.mutex->lock(feed);
    EXPECT_EQ(toUtf8(registry.toString()), "\\x0c -  [2]\nb -  1\n");
    registry.close(feed);
    EXPECT_EQ(toUtf8(registry.toString()), "b -  1\n");
}

}  // namespace
}  // namespace latch
