/*
 * Converts between the protocol's structures and their bytes, with every number written low byte
 * first. Small answers (hello, end, grant) travel as words packed into the name field of an
 * ordinary Request. A lock list becomes one document: encodeState builds it, stateParts cuts it
 * into messages that each carry a header, partPayload strips that header on the receiving side,
 * and decodeState parses the joined payloads. Decoding checks counts and fields as it goes and
 * returns nullopt for a malformed document, not a partial result.
 */
#include "protocol/protocol.h"

#include <algorithm>
#include <cstring>

namespace latch::protocol {

namespace {

// Stands in a document for "no owner". It cannot collide with a real index, which is below a
// 32-bit user count and so at most 0xfffffffe.
constexpr std::uint32_t kNone = 0xffffffffu;

// Shifting makes the byte order independent of the machine: 0x01020304 is appended as 04 03 02 01.
void putWord(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((value >> shift) & 0xffu);
    }
}

// Reads the document front to back; any read past its end makes it malformed.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes(bytes) {}

    std::optional<std::uint32_t> word() {
        // `at` never passes the end, so this subtraction cannot wrap around.
        if (bytes.size() - at < 4) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) {
            // The cast to unsigned char matters where char is signed: a byte 0x80 would otherwise
            // widen to 0xffffff80 and overwrite the higher bytes.
            value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
        }
        at += 4;
        return value;
    }

    std::optional<char16_t> unit() {
        if (bytes.size() - at < 2) {
            return std::nullopt;
        }
        const auto low = static_cast<unsigned char>(bytes[at]);
        const auto high = static_cast<unsigned char>(bytes[at + 1]);
        at += 2;
        return static_cast<char16_t>(low | (high << 8));
    }

    // A count of items of `size` bytes each that can still be in the document.
    std::optional<std::uint32_t> count(std::size_t size) {
        const auto value = word();
        // Dividing what is left avoids the overflow that multiplying the count could cause. With
        // 48 bytes left and items of 24, a count of 2 passes and 3 fails. Callers rely on this
        // check twice: it bounds what they allocate, and it lets them dereference the reads of
        // those items without testing each one.
        if (!value || *value > (bytes.size() - at) / size) {
            return std::nullopt;
        }
        return value;
    }

    bool done() const { return at == bytes.size(); }

  private:
    std::string_view bytes;
    std::size_t at = 0;
};

// The name field's bytes as little-endian words, from its start.
void storeWords(Request& record, std::initializer_list<std::uint32_t> words) {
    // Clearing the whole field first leaves zeros behind the last word. Each word then takes two
    // units, low half first: 0x00010002 is stored as 2, 1.
    record.name.fill(u'\0');
    std::size_t unit = 0;
    for (const std::uint32_t word : words) {
        record.name[unit++] = static_cast<char16_t>(word & 0xffffu);
        record.name[unit++] = static_cast<char16_t>(word >> 16);
    }
}

std::uint32_t loadWord(const Request& record, std::size_t index) {
    return static_cast<std::uint32_t>(record.name[2 * index]) |
           (static_cast<std::uint32_t>(record.name[2 * index + 1]) << 16);
}

}  // namespace

// The order of the words here is the wire format; helloFields reads them back by the same
// positions.
Request helloRecord(std::uint32_t threadId, std::uint32_t code, HelloFields fields) {
    Request record;
    record.threadId = threadId;
    record.command = code;
    storeWords(record, {fields.version, fields.features});
    return record;
}

HelloFields helloFields(const Request& record) {
    return HelloFields{loadWord(record, 0), loadWord(record, 1)};
}

Request endRecord(std::uint32_t threadId, EndFields fields) {
    Request record;
    record.threadId = threadId;
    record.command = StateEnd;
    storeWords(record, {fields.documentBytes, fields.parts, fields.locks, fields.number});
    return record;
}

// Takes the words as they stand, in the order endRecord stores them; no value is refused here.
EndFields endFields(const Request& record) {
    return EndFields{loadWord(record, 0), loadWord(record, 1), loadWord(record, 2),
                     loadWord(record, 3)};
}

Request grantRecord(std::uint32_t threadId, std::uint32_t code, GrantFields fields) {
    Request record;
    record.threadId = threadId;
    record.command = code;
    // The 64-bit token goes as two words, low half first, so mode, hold count and request code are
    // words 2, 3 and 4.
    storeWords(record, {static_cast<std::uint32_t>(fields.token & 0xffffffffu),
                        static_cast<std::uint32_t>(fields.token >> 32),
                        static_cast<std::uint32_t>(fields.mode), fields.holdCount,
                        fields.requestCode});
    return record;
}

std::optional<GrantFields> grantFields(const Request& record) {
    GrantFields fields;
    fields.token = loadWord(record, 0) | (static_cast<std::uint64_t>(loadWord(record, 1)) << 32);
    const std::uint32_t mode = loadWord(record, 2);
    fields.holdCount = loadWord(record, 3);
    fields.requestCode = loadWord(record, 4);
    // Checked before the cast, so that no number beyond the known modes becomes a LockMode.
    if (mode > static_cast<std::uint32_t>(LockMode::Shared)) {
        return std::nullopt;
    }
    fields.mode = static_cast<LockMode>(mode);
    // Token and hold count must both be zero for a free lock and both nonzero for a held one. An
    // exclusive grant with token 7 and hold count 0 is refused.
    const bool held = fields.mode != LockMode::Free;
    if (held != (fields.token != 0) || held != (fields.holdCount != 0)) {
        return std::nullopt;
    }
    return fields;
}

std::string encodeState(const std::vector<LockState>& locks, StateForm form) {
    const bool modes = form != StateForm::Plain;
    const bool tokens = form == StateForm::WithTokens;
    const std::size_t holderSize = tokens ? 16 : 8;
    // Sized first and filled in place: a registry of many thousand names is encoded often.
    std::size_t size = 4;
    // These sums must match what the second loop writes, byte for byte, because `at` moves through
    // the buffer without a bounds check. The 24 is six words per lock: name length, user count,
    // owner, two for mode and holder count (or holder and hold count), and waiter count. A plain
    // lock with a name of 3 units, 2 users and 1 waiter takes 24 + 6 + 8 + 4 = 42 bytes, after the
    // 4 of the lock count. A field added below has to be added here too.
    for (const LockState& lock : locks) {
        size += 24 + 2 * lock.name.size() + 4 * lock.users.size();
        size += modes ? holderSize * lock.holders.size() + 8 * lock.waiters.size()
                      : 4 * lock.waiters.size();
    }
    std::string out(size, '\0');
    char* at = out.data();
    const auto word = [&at](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            *at++ = static_cast<char>((value >> shift) & 0xffu);
        }
    };
    word(static_cast<std::uint32_t>(locks.size()));
    for (const LockState& lock : locks) {
        word(static_cast<std::uint32_t>(lock.name.size()));
        for (const char16_t unit : lock.name) {
            *at++ = static_cast<char>(unit & 0xffu);
            *at++ = static_cast<char>(unit >> 8);
        }
        word(static_cast<std::uint32_t>(lock.users.size()));
        for (const std::uint32_t id : lock.users) {
            word(id);
        }
        word(lock.ownerIndex.value_or(kNone));
        if (modes) {
            word(static_cast<std::uint32_t>(lock.mode));
            word(static_cast<std::uint32_t>(lock.holders.size()));
            for (const HolderState& holder : lock.holders) {
                word(holder.threadId);
                word(holder.holdCount);
                if (tokens) {
                    word(static_cast<std::uint32_t>(holder.token & 0xffffffffu));
                    word(static_cast<std::uint32_t>(holder.token >> 32));
                }
            }
        } else {
            // A lock without holds is written with holder 0, even if holderId is still set;
            // decodeState then leaves holderId empty.
            word(lock.holdCount != 0 ? lock.holderId.value_or(0) : 0);
            word(lock.holdCount);
        }
        word(static_cast<std::uint32_t>(lock.waiters.size()));
        for (std::size_t i = 0; i < lock.waiters.size(); ++i) {
            word(lock.waiters[i]);
            if (modes) {
                // A waiter without a recorded mode is written as exclusive, so each waiter still
                // fills the 8 bytes counted for it.
                word(static_cast<std::uint32_t>(
                    i < lock.waiterModes.size() ? lock.waiterModes[i] : LockMode::Exclusive));
            }
        }
    }
    return out;
}

// Looks at the first word only and checks nothing behind it; a document shorter than 4 bytes
// counts as 0 locks.
std::uint32_t stateLockCount(std::string_view document) {
    return Reader(document).word().value_or(0);
}

namespace {

// A lock's mode and holders as a document with modes gives them, checked against each other:
// a free lock has no holder, an exclusive one exactly one, a shared one at least one, and
// every holder at least one hold (and, with tokens, a token).
bool readHolders(Reader& in, LockState& lock, bool tokens) {
    const auto mode = in.word();
    const auto holders = in.count(tokens ? 16 : 8);
    if (!mode || !holders || *mode > static_cast<std::uint32_t>(LockMode::Shared)) {
        return false;
    }
    lock.mode = static_cast<LockMode>(*mode);
    const bool fits = lock.mode == LockMode::Free        ? *holders == 0
                      : lock.mode == LockMode::Exclusive ? *holders == 1
                                                         : *holders >= 1;
    if (!fits) {
        return false;
    }
    // Summed in 64 bits so that the limit below can be tested: two holders with 0x80000000 holds
    // each would wrap to 0 in 32 bits.
    std::uint64_t holds = 0;
    for (std::uint32_t i = 0; i < *holders; ++i) {
        // A braced list is evaluated left to right, so the thread id is read before the hold
        // count, as encodeState writes them.
        HolderState holder{*in.word(), *in.word()};
        if (tokens) {
            // The low half is read in a statement of its own, because the operands of | have no
            // fixed order of evaluation.
            const std::uint64_t low = *in.word();
            holder.token = low | (static_cast<std::uint64_t>(*in.word()) << 32);
            if (holder.token == 0) {
                return false;
            }
        }
        if (holder.holdCount == 0) {
            return false;
        }
        holds += holder.holdCount;
        lock.holders.push_back(holder);
    }
    if (holds > 0xffffffffu) {
        return false;
    }
    lock.holdCount = static_cast<std::uint32_t>(holds);
    // With several shared holders, holderId names just the first one listed; the full set is in
    // lock.holders.
    if (!lock.holders.empty()) {
        lock.holderId = lock.holders.front().threadId;
    }
    return true;
}

}  // namespace

// The document does not record its form, so the caller must pass the one it was encoded with. In
// the Plain form the mode, holders and waiter modes are not filled in.
std::optional<std::vector<LockState>> decodeState(std::string_view document, StateForm form) {
    const bool modes = form != StateForm::Plain;
    Reader in(document);
    // Every lock takes at least 24 bytes: six words with no name, users, holders or waiters.
    const auto locks = in.count(24);
    if (!locks) {
        return std::nullopt;
    }
    std::vector<LockState> state(*locks);
    for (LockState& lock : state) {
        const auto units = in.count(2);
        if (!units) {
            return std::nullopt;
        }
        lock.name.reserve(*units);
        for (std::uint32_t i = 0; i < *units; ++i) {
            lock.name += *in.unit();
        }
        const auto users = in.count(4);
        if (!users) {
            return std::nullopt;
        }
        for (std::uint32_t i = 0; i < *users; ++i) {
            lock.users.push_back(*in.word());
        }
        const auto owner = in.word();
        // An owner is an index into the users just read, so with 2 users only 0, 1 and kNone pass.
        if (!owner || (*owner != kNone && *owner >= *users)) {
            return std::nullopt;
        }
        if (*owner != kNone) {
            lock.ownerIndex = *owner;
        }
        if (modes) {
            if (!readHolders(in, lock, form == StateForm::WithTokens)) {
                return std::nullopt;
            }
        } else {
            const auto holder = in.word();
            const auto holds = in.word();
            if (!holder || !holds) {
                return std::nullopt;
            }
            lock.holdCount = *holds;
            if (*holds != 0) {
                lock.holderId = *holder;
            }
        }
        const auto waiters = in.count(modes ? 8 : 4);
        if (!waiters) {
            return std::nullopt;
        }
        for (std::uint32_t i = 0; i < *waiters; ++i) {
            lock.waiters.push_back(*in.word());
            if (modes) {
                const std::uint32_t mode = *in.word();
                // Waiting for a free lock makes no sense, so only the two held modes are accepted.
                if (mode != static_cast<std::uint32_t>(LockMode::Exclusive) &&
                    mode != static_cast<std::uint32_t>(LockMode::Shared)) {
                    return std::nullopt;
                }
                lock.waiterModes.push_back(static_cast<LockMode>(mode));
            }
        }
    }
    // Bytes left over mean that the document does not match the counts in it, or the form asked
    // for.
    if (!in.done()) {
        return std::nullopt;
    }
    return state;
}

std::vector<std::string> stateParts(std::uint32_t threadId, std::string_view document) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    // The body runs before the test, so an empty document still yields one part, with a header and
    // no payload. A document one byte longer than kMaxPartPayload yields two, the second carrying
    // a single byte.
    do {
        const std::size_t size = std::min(kMaxPartPayload, document.size() - at);
        std::string part;
        part.reserve(kPartHeader + size);
        putWord(part, threadId);
        putWord(part, StatePart);
        part.append(document.substr(at, size));
        parts.push_back(std::move(part));
        at += size;
    } while (at < document.size());
    return parts;
}

// The result is a view into `message` and must not outlive its bytes. A message that is just the
// header gives an empty view, which differs from the nullopt for something that is not a part.
std::optional<std::string_view> partPayload(std::span<const std::byte> message) {
    if (message.size() < kPartHeader || message.size() > kMaxMessage) {
        return std::nullopt;
    }
    std::uint32_t code = 0;
    // The code follows the 4 bytes of the thread id. It is copied out because a byte buffer need
    // not be aligned for a 32-bit read.
    std::memcpy(&code, message.data() + 4, sizeof code);
    if (code != StatePart) {
        return std::nullopt;
    }
    return std::string_view(reinterpret_cast<const char*>(message.data()) + kPartHeader,
                            message.size() - kPartHeader);
}

}  // namespace latch::protocol
