// The protocol's decoders on the client side (protocol/protocol.h): the HelloReply's and
// StateEnd's words, a StatePart's payload, and the state document. The first byte picks the
// reader; the rest is what a server could have sent.
//
// Properties, for each of the document's two forms: a document that decodes encodes to as
// many bytes (with modes, to the same bytes), decodes again to the same locks and has their
// number as its first word; its encoded form decodes to itself; one with modes gives each
// lock a mode its holders fit (none when free, one when exclusive, one or more when shared),
// every holder at least one hold, the holds together and the first holder as holdCount and
// holderId, and each waiter's mode; one without modes gives none of them; split
// into parts it joins back to itself, each part within kMaxMessage and read back by
// partPayload. helloFields and endFields read the first words of the name field, whatever the
// rest holds, and read back what helloRecord and endRecord wrote.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "protocol/protocol.h"
#include "protocol/request.h"

namespace latch::fuzz {
namespace {

std::uint32_t wordAt(std::span<const std::byte, kRequestSize> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

// A record as a server could send it: the input's bytes, zeros after them.
Request recordOf(std::span<const std::uint8_t> bytes) {
    Request record;
    std::memset(record.bytes().data(), 0, kRequestSize);
    std::memcpy(record.bytes().data(), bytes.data(), std::min(bytes.size(), kRequestSize));
    return record;
}

void checkHello(std::span<const std::uint8_t> bytes) {
    const Request record = recordOf(bytes);
    const protocol::HelloFields fields = protocol::helloFields(record);
    FUZZ_CHECK(fields.version == wordAt(record.bytes(), 8));
    FUZZ_CHECK(fields.features == wordAt(record.bytes(), 12));
    const Request written = protocol::helloRecord(record.threadId, record.command, fields);
    FUZZ_CHECK(written.threadId == record.threadId && written.command == record.command);
    const protocol::HelloFields read = protocol::helloFields(written);
    FUZZ_CHECK(read.version == fields.version && read.features == fields.features);
    for (std::size_t offset = 16; offset < kRequestSize; offset += 4) {
        FUZZ_CHECK(wordAt(written.bytes(), offset) == 0);
    }
}

void checkEnd(std::span<const std::uint8_t> bytes) {
    const Request record = recordOf(bytes);
    const protocol::EndFields fields = protocol::endFields(record);
    FUZZ_CHECK(fields.documentBytes == wordAt(record.bytes(), 8));
    FUZZ_CHECK(fields.parts == wordAt(record.bytes(), 12));
    FUZZ_CHECK(fields.locks == wordAt(record.bytes(), 16));
    FUZZ_CHECK(fields.number == wordAt(record.bytes(), 20));
    const Request written = protocol::endRecord(record.threadId, fields);
    FUZZ_CHECK(written.threadId == record.threadId && written.command == protocol::StateEnd);
    const protocol::EndFields read = protocol::endFields(written);
    FUZZ_CHECK(read.documentBytes == fields.documentBytes && read.parts == fields.parts &&
               read.locks == fields.locks && read.number == fields.number);
    for (std::size_t offset = 24; offset < kRequestSize; offset += 4) {
        FUZZ_CHECK(wordAt(written.bytes(), offset) == 0);
    }
}

void checkParts(std::uint32_t threadId, std::string_view document) {
    const std::vector<std::string> parts = protocol::stateParts(threadId, document);
    FUZZ_CHECK(!parts.empty());
    std::string joined;
    for (const std::string& part : parts) {
        FUZZ_CHECK(part.size() >= protocol::kPartHeader && part.size() <= protocol::kMaxMessage);
        const auto payload = protocol::partPayload(std::as_bytes(std::span(part)));
        FUZZ_CHECK(payload.has_value());
        FUZZ_CHECK(payload->size() == part.size() - protocol::kPartHeader);
        joined += *payload;
    }
    FUZZ_CHECK(joined == document);
    // Every part but the last is full.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        FUZZ_CHECK(parts[i].size() == protocol::kMaxMessage);
    }
}

void checkPart(std::span<const std::uint8_t> bytes) {
    const auto message = std::as_bytes(bytes);
    const auto payload = protocol::partPayload(message);
    const bool isPart = bytes.size() >= protocol::kPartHeader &&
                        bytes.size() <= protocol::kMaxMessage && bytes[4] == 203 && bytes[5] == 0 &&
                        bytes[6] == 0 && bytes[7] == 0;
    FUZZ_CHECK(payload.has_value() == isPart);
    if (payload) {
        FUZZ_CHECK(payload->size() == bytes.size() - protocol::kPartHeader);
        FUZZ_CHECK(std::memcmp(payload->data(), bytes.data() + protocol::kPartHeader,
                               payload->size()) == 0);
    }
}

using Mode = protocol::LockMode;

void checkModes(const protocol::LockState& lock) {
    FUZZ_CHECK(lock.mode == Mode::Free ? lock.holders.empty()
               : lock.mode == Mode::Shared
                   ? !lock.holders.empty()
                   : lock.mode == Mode::Exclusive && lock.holders.size() == 1);
    std::uint64_t holds = 0;
    for (const protocol::HolderState& holder : lock.holders) {
        FUZZ_CHECK(holder.holdCount >= 1);
        holds += holder.holdCount;
    }
    FUZZ_CHECK(holds == lock.holdCount);
    FUZZ_CHECK(
        lock.holderId ==
        (lock.holders.empty() ? std::nullopt : std::optional(lock.holders.front().threadId)));
    FUZZ_CHECK(lock.waiterModes.size() == lock.waiters.size());
    for (const Mode mode : lock.waiterModes) {
        FUZZ_CHECK(mode == Mode::Exclusive || mode == Mode::Shared);
    }
}

void checkState(std::string_view document, protocol::StateForm form) {
    const bool modes = form == protocol::StateForm::WithModes;
    const std::uint32_t count = protocol::stateLockCount(document);
    const auto state = protocol::decodeState(document, form);
    if (!state) {
        return;
    }
    FUZZ_CHECK(state->size() == count);
    for (const protocol::LockState& lock : *state) {
        FUZZ_CHECK(!lock.ownerIndex || *lock.ownerIndex < lock.users.size());
        FUZZ_CHECK(lock.holderId.has_value() == (lock.holdCount != 0));
        if (modes) {
            checkModes(lock);
        } else {
            FUZZ_CHECK(lock.mode == Mode::Free && lock.holders.empty() && lock.waiterModes.empty());
        }
    }
    const std::string encoded = protocol::encodeState(*state, form);
    FUZZ_CHECK(encoded.size() == document.size());
    FUZZ_CHECK(protocol::decodeState(encoded, form) == state);
    // Without modes only a free lock's holder word may differ: it is written 0, and read as no
    // holder. With modes every word is read back as it stood.
    FUZZ_CHECK(!modes || encoded == document);
    if (encoded != document) {
        FUZZ_CHECK(protocol::encodeState(*protocol::decodeState(encoded, form), form) == encoded);
    }
    checkParts(0, document);
}

void checkState(std::string_view document) {
    checkState(document, protocol::StateForm::Plain);
    checkState(document, protocol::StateForm::WithModes);
}

}  // namespace
}  // namespace latch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace latch::fuzz;
    Input input(data, size);
    const std::uint8_t which = input.byte();
    const auto rest = input.rest();
    const std::string_view bytes(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (which % 5) {
        case 0:
            checkHello(rest);
            break;
        case 1:
            checkEnd(rest);
            break;
        case 2:
            checkPart(rest);
            break;
        case 3:
            checkState(bytes);
            break;
        default: {
            // A document of one to three parts: the input over and over.
            std::string document;
            const std::size_t length =
                latch::protocol::kMaxPartPayload / 2 * (1 + (which >> 3) % 5);
            while (!bytes.empty() && document.size() < length) {
                document += bytes;
            }
            checkParts(static_cast<std::uint32_t>(size), document);
            checkState(document);
            break;
        }
    }
    return 0;
}
