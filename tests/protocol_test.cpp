// The messages of protocols 2 to 4, byte by byte as docs/protocol.md gives them: the
// handshake's, the end record's and the grant record's words in the name field, the state
// document in its three forms, and its parts.
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace latch::protocol {
namespace {

std::vector<unsigned char> bytesOf(const Request& record) {
    const auto bytes = record.bytes();
    std::vector<unsigned char> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

TEST(Protocol, HelloWordsStandLittleEndianAtTheStartOfTheNameFieldAndTheRestIsZero) {
    const Request hello = helloRecord(0x01020304, Hello, HelloFields{2, 0x0f});
    const std::vector<unsigned char> bytes = bytesOf(hello);
    const std::vector<unsigned char> head = {4, 3, 2, 1, 100, 0, 0, 0, 2, 0, 0, 0, 0x0f, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 16), head);
    for (std::size_t i = 16; i < kRequestSize; ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
    EXPECT_EQ(helloFields(hello).version, 2u);
    EXPECT_EQ(helloFields(hello).features, 0x0fu);
}

TEST(Protocol, EndRecordCarriesFourWords) {
    const Request end = endRecord(7, EndFields{0x00010203, 2, 5, 9});
    const std::vector<unsigned char> bytes = bytesOf(end);
    const std::vector<unsigned char> head = {7, 0, 0, 0, 204, 0, 0, 0, 3, 2, 1, 0,
                                             2, 0, 0, 0, 5,   0, 0, 0, 9, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 24), head);
    const EndFields fields = endFields(end);
    EXPECT_EQ(fields.documentBytes, 0x00010203u);
    EXPECT_EQ(fields.parts, 2u);
    EXPECT_EQ(fields.locks, 5u);
    EXPECT_EQ(fields.number, 9u);
}

TEST(Protocol, StateDocumentLayout) {
    const std::vector<LockState> locks = {
        LockState{u"ab", {5, 6}, 1, 6, 2, {5}, {}, {}, {}},
    };
    const std::string document = encodeState(locks);
    const std::string expected = std::string(
        "\x01\x00\x00\x00"  // one lock
        "\x02\x00\x00\x00"
        "a\x00"
        "b\x00"                             // its name: 2 units
        "\x02\x00\x00\x00"                  // two users
        "\x05\x00\x00\x00\x06\x00\x00\x00"  //   5, 6
        "\x01\x00\x00\x00"                  // mark on entry 1
        "\x06\x00\x00\x00"                  // holder 6
        "\x02\x00\x00\x00"                  // 2 holds
        "\x01\x00\x00\x00"                  // one waiter
        "\x05\x00\x00\x00",                 //   5
        44);
    EXPECT_EQ(document, expected);
    EXPECT_EQ(decodeState(document), locks);
    EXPECT_EQ(stateLockCount(document), 1u);
}

TEST(Protocol, StatesRoundTripAndFreeLocksHaveNoHolder) {
    const std::vector<LockState> cases[] = {
        {},
        {LockState{u"", {1}, std::nullopt, std::nullopt, 0, {}, {}, {}, {}}},
        {LockState{std::u16string(256, u'\xd800'), {1, 1}, 0, 1, 3, {}, {}, {}, {}},
         LockState{u"z", {9, 8, 7}, std::nullopt, 8, 1, {9, 7}, {}, {}, {}}},
    };
    for (const auto& locks : cases) {
        EXPECT_EQ(decodeState(encodeState(locks)), locks);
    }
    // A holder given with no holds is not a holder.
    const auto free = decodeState(encodeState({LockState{u"f", {1}, std::nullopt, 1, 0, {}, {}, {}, {}}}));
    ASSERT_TRUE(free);
    EXPECT_EQ((*free)[0].holderId, std::nullopt);
}

TEST(Protocol, MalformedDocumentsAreRefused) {
    const std::string good = encodeState({LockState{u"ab", {5, 6}, 1, 6, 2, {5}, {}, {}, {}}});
    std::string badOwner = good;
    badOwner[24] = 2;  // the mark's entry, past the two users
    std::string hugeCount = good;
    hugeCount[3] = '\x7f';
    const std::string cases[] = {"",          good.substr(0, good.size() - 1),
                                 good + '\0', badOwner,
                                 hugeCount,   std::string(3, '\0')};
    for (const std::string& document : cases) {
        EXPECT_EQ(decodeState(document), std::nullopt) << document.size() << " bytes";
    }
}

constexpr LockMode kFree = LockMode::Free;
constexpr LockMode kExclusive = LockMode::Exclusive;
constexpr LockMode kShared = LockMode::Shared;

// Two shares (thread 6 twice, then 5), a writer and a reader waiting.
const LockState kSharedLock{.name = u"ab",
                            .users = {5, 6},
                            .ownerIndex = std::nullopt,
                            .holderId = 6,
                            .holdCount = 3,
                            .waiters = {7, 8},
                            .mode = kShared,
                            .holders = {{6, 2}, {5, 1}},
                            .waiterModes = {kExclusive, kShared}};

TEST(Protocol, StateDocumentWithModesLayout) {
    const std::string document = encodeState({kSharedLock}, StateForm::WithModes);
    const std::string expected = std::string(
        "\x01\x00\x00\x00"  // one lock
        "\x02\x00\x00\x00"
        "a\x00"
        "b\x00"                              // its name: 2 units
        "\x02\x00\x00\x00"                   // two users
        "\x05\x00\x00\x00\x06\x00\x00\x00"   //   5, 6
        "\xff\xff\xff\xff"                   // no mark
        "\x02\x00\x00\x00"                   // shared
        "\x02\x00\x00\x00"                   // two holders
        "\x06\x00\x00\x00\x02\x00\x00\x00"   //   6 with 2 holds
        "\x05\x00\x00\x00\x01\x00\x00\x00"   //   5 with 1
        "\x02\x00\x00\x00"                   // two waiters
        "\x07\x00\x00\x00\x01\x00\x00\x00"   //   7, exclusive
        "\x08\x00\x00\x00\x02\x00\x00\x00",  //   8, shared
        72);
    EXPECT_EQ(document, expected);
    EXPECT_EQ(decodeState(document, StateForm::WithModes), std::vector<LockState>{kSharedLock});
    EXPECT_EQ(stateLockCount(document), 1u);
}

// The same shares in the plain form: the share held longest as holder, all holds together,
// waiters of both modes alike, and no mark.
TEST(Protocol, SharesInThePlainDocument) {
    const std::string document = encodeState({kSharedLock}, StateForm::Plain);
    const std::string expected = std::string(
        "\x01\x00\x00\x00"
        "\x02\x00\x00\x00"
        "a\x00"
        "b\x00"
        "\x02\x00\x00\x00"
        "\x05\x00\x00\x00\x06\x00\x00\x00"
        "\xff\xff\xff\xff"  // no mark
        "\x06\x00\x00\x00"  // holder 6, the share held longest
        "\x03\x00\x00\x00"  // 3 holds, the shares' together
        "\x02\x00\x00\x00"  // two waiters
        "\x07\x00\x00\x00\x08\x00\x00\x00",
        48);
    EXPECT_EQ(document, expected);
    const auto plain = decodeState(document);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[0], (LockState{u"ab", {5, 6}, std::nullopt, 6, 3, {7, 8}, kFree, {}, {}}));
}

TEST(Protocol, StatesWithModesRoundTrip) {
    const std::vector<LockState> cases[] = {
        {},
        {LockState{u"", {1}, std::nullopt, std::nullopt, 0, {}, kFree, {}, {}}},
        {LockState{u"x", {1, 2}, 1, 1, 4, {2}, kExclusive, {{1, 4}}, {kShared}}, kSharedLock,
         LockState{
             std::u16string(300, u'\xdc00'), {3}, std::nullopt, 3, 1, {}, kShared, {{3, 1}}, {}}},
        // Ids and counts at the ends of their range.
        {LockState{.name = u"ids",
                   .users = {0xffffffffu, 0},
                   .ownerIndex = 0,
                   .holderId = 0xffffffffu,
                   .holdCount = 0xfffffffeu,
                   .waiters = {0, 0},
                   .mode = kShared,
                   .holders = {{0xffffffffu, 0xfffffffeu}},
                   .waiterModes = {kShared, kExclusive}}},
    };
    for (const auto& locks : cases) {
        EXPECT_EQ(decodeState(encodeState(locks, StateForm::WithModes), StateForm::WithModes),
                  locks);
    }
}

// Word `index` (from 0) of a document, replaced.
std::string withWord(std::string document, std::size_t index, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        document[4 * index + i] = static_cast<char>((value >> (8 * i)) & 0xffu);
    }
    return document;
}

struct Malformed {
    const char* title;
    std::string document;
};

TEST(Protocol, MalformedDocumentsWithModesAreRefused) {
    // kSharedLock's words: 0 count, 1 name length, 2 name, 3 users, 4-5 ids, 6 mark, 7 mode,
    // 8 holder count, 9-12 holders, 13 waiter count, 14-17 waiters.
    const std::string good = encodeState({kSharedLock}, StateForm::WithModes);
    // Each as a document: 0 count, 1 name length, 2 name, 3 users, 4-5 ids, 6 mark, 7 mode,
    // 8 holder count, then the holder (9-10) and the waiter count.
    const LockState free{u"ff", {1, 2}, std::nullopt, std::nullopt, 0, {}, kFree, {}, {}};
    const LockState exclusive{u"ee", {1, 2}, 1, 1, 1, {}, kExclusive, {{1, 1}}, {}};
    const std::string exclusiveDoc = encodeState({exclusive}, StateForm::WithModes);
    const std::string freeDoc = encodeState({free}, StateForm::WithModes);
    const Malformed cases[] = {
        {"Empty", ""},
        {"CutShort", good.substr(0, good.size() - 1)},
        {"ByteMore", good + '\0'},
        {"ModeUnknown", withWord(good, 7, 3)},
        {"SharedWithoutHolders", good.substr(0, 8 * 4) + std::string(8, '\0')},
        {"FreeWithAHolder", withWord(exclusiveDoc, 7, 0)},
        {"ExclusiveWithTwoHolders", withWord(good, 7, 1)},
        {"ExclusiveWithoutHolder", withWord(freeDoc, 7, 1)},
        {"HolderWithoutHolds", withWord(good, 12, 0)},
        {"HolderCountPastTheEnd", withWord(good, 8, 0x10000000)},
        {"WaiterModeFree", withWord(good, 15, 0)},
        {"WaiterModeUnknown", withWord(good, 17, 7)},
        {"WaiterCountPastTheEnd", withWord(good, 13, 3)},
        {"MarkPastTheUsers", withWord(good, 6, 2)},
        {"HoldsOverflowAWord",
         encodeState(
             {LockState{
                 u"oo", {1, 2}, std::nullopt, 1, 0, {}, kShared, {{1, 0xffffffffu}, {2, 1}}, {}}},
             StateForm::WithModes)},
        // A plain document is not one with modes, even when its length fits.
        {"PlainDocument", encodeState({exclusive})},
    };
    // The documents the table was made from are well formed themselves.
    ASSERT_TRUE(decodeState(good, StateForm::WithModes));
    ASSERT_TRUE(decodeState(exclusiveDoc, StateForm::WithModes));
    ASSERT_TRUE(decodeState(freeDoc, StateForm::WithModes));
    for (const Malformed& c : cases) {
        EXPECT_EQ(decodeState(c.document, StateForm::WithModes), std::nullopt) << c.title;
    }
}

// kSharedLock with the shares' tokens: 6's grant came first.
LockState withTokens(LockState lock, std::initializer_list<std::uint64_t> tokens) {
    auto token = tokens.begin();
    for (HolderState& holder : lock.holders) {
        holder.token = *token++;
    }
    return lock;
}
const LockState kSharedLockWithTokens =
    withTokens(kSharedLock, {0x0102030405060708u, 0x0102030405060709u});

TEST(Protocol, StateDocumentWithTokensLayout) {
    const std::string document = encodeState({kSharedLockWithTokens}, StateForm::WithTokens);
    const std::string expected = std::string(
        "\x01\x00\x00\x00"  // one lock
        "\x02\x00\x00\x00"
        "a\x00"
        "b\x00"                              // its name: 2 units
        "\x02\x00\x00\x00"                   // two users
        "\x05\x00\x00\x00\x06\x00\x00\x00"   //   5, 6
        "\xff\xff\xff\xff"                   // no mark
        "\x02\x00\x00\x00"                   // shared
        "\x02\x00\x00\x00"                   // two holders
        "\x06\x00\x00\x00\x02\x00\x00\x00"   //   6 with 2 holds,
        "\x08\x07\x06\x05\x04\x03\x02\x01"   //     its token
        "\x05\x00\x00\x00\x01\x00\x00\x00"   //   5 with 1,
        "\x09\x07\x06\x05\x04\x03\x02\x01"   //     its token
        "\x02\x00\x00\x00"                   // two waiters
        "\x07\x00\x00\x00\x01\x00\x00\x00"   //   7, exclusive
        "\x08\x00\x00\x00\x02\x00\x00\x00",  //   8, shared
        88);
    EXPECT_EQ(document, expected);
    EXPECT_EQ(decodeState(document, StateForm::WithTokens),
              std::vector<LockState>{kSharedLockWithTokens});
    // The tokens stay out of the other forms: they are byte for byte what they were.
    EXPECT_EQ(encodeState({kSharedLockWithTokens}, StateForm::WithModes),
              encodeState({kSharedLock}, StateForm::WithModes));
    EXPECT_EQ(encodeState({kSharedLockWithTokens}), encodeState({kSharedLock}));
}

TEST(Protocol, StatesWithTokensRoundTripAndRefuseAHolderWithoutToken) {
    const std::vector<LockState> cases[] = {
        {},
        {LockState{u"", {1}, std::nullopt, std::nullopt, 0, {}, kFree, {}, {}}},
        {LockState{u"x", {1, 2}, 1, 1, 4, {2}, kExclusive, {{1, 4, ~std::uint64_t{0}}}, {kShared}},
         kSharedLockWithTokens},
    };
    for (const auto& locks : cases) {
        EXPECT_EQ(decodeState(encodeState(locks, StateForm::WithTokens), StateForm::WithTokens),
                  locks);
    }
    // Words: 0-8 as with modes, then holder 6 (9-12), holder 5 (13-16), 17 waiter count.
    const std::string good = encodeState({kSharedLockWithTokens}, StateForm::WithTokens);
    ASSERT_TRUE(decodeState(good, StateForm::WithTokens));
    const Malformed cases2[] = {
        {"TokenZero", withWord(withWord(good, 15, 0), 16, 0)},
        {"CutShort", good.substr(0, good.size() - 1)},
        {"HolderCountPastTheEnd", withWord(good, 8, 3)},
        {"DocumentWithModes", encodeState({kSharedLockWithTokens}, StateForm::WithModes)},
    };
    for (const Malformed& c : cases2) {
        EXPECT_EQ(decodeState(c.document, StateForm::WithTokens), std::nullopt) << c.title;
    }
    // A token with its low word zero is still a token.
    EXPECT_TRUE(decodeState(withWord(good, 15, 0), StateForm::WithTokens));
}

TEST(Protocol, GrantRecordCarriesTokenModeHoldsAndTheAnsweredCode) {
    const Request record = grantRecord(
        7, TokenReply, GrantFields{0x0102030405060708u, LockMode::Shared, 3, Token});
    const std::vector<unsigned char> bytes = bytesOf(record);
    const std::vector<unsigned char> head = {7, 0, 0, 0, 206, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1,
                                             2, 0, 0, 0, 3,   0, 0, 0, 107, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 28), head);
    for (std::size_t i = 28; i < kRequestSize; ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
    const auto fields = grantFields(record);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->token, 0x0102030405060708u);
    EXPECT_EQ(fields->mode, LockMode::Shared);
    EXPECT_EQ(fields->holdCount, 3u);
    EXPECT_EQ(fields->requestCode, static_cast<std::uint32_t>(Token));

    // Nothing held reads back as nothing held; fields that contradict each other are refused.
    EXPECT_TRUE(grantFields(grantRecord(7, TokenReply, GrantFields{0, kFree, 0, Token})));
    const GrantFields contradictions[] = {
        {1, kFree, 0, Token},       {0, kExclusive, 1, Token}, {1, kExclusive, 0, Token},
        {0, kFree, 1, Token},       {1, LockMode{3}, 1, Token},
    };
    for (const GrantFields& c : contradictions) {
        EXPECT_EQ(grantFields(grantRecord(7, TokenReply, c)), std::nullopt)
            << c.token << " " << static_cast<int>(c.mode) << " " << c.holdCount;
    }
}

TEST(Protocol, PartsCarryTheDocumentInPiecesOfAtMost64KiB) {
    for (const std::size_t size :
         {std::size_t{4}, kMaxPartPayload, kMaxPartPayload + 1, 3 * kMaxPartPayload + 17}) {
        std::string document(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            document[i] = static_cast<char>(i * 7);
        }
        const std::vector<std::string> parts = stateParts(42, document);
        EXPECT_EQ(parts.size(), (size + kMaxPartPayload - 1) / kMaxPartPayload);
        std::string joined;
        for (const std::string& part : parts) {
            ASSERT_LE(part.size(), kMaxMessage);
            EXPECT_EQ(part.substr(0, 8), std::string("\x2a\x00\x00\x00\xcb\x00\x00\x00", 8));
            const auto payload = partPayload(std::as_bytes(std::span(part.data(), part.size())));
            ASSERT_TRUE(payload);
            joined += *payload;
        }
        EXPECT_EQ(joined, document);
    }
    // A record is not a part.
    const Request lock = helloRecord(1, protocol::Lock, {});
    EXPECT_EQ(partPayload(lock.bytes()), std::nullopt);
}

}  // namespace
}  // namespace latch::protocol
