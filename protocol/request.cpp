/*
 * Converts between a Request's fixed name field and strings, exposes the record's own memory as
 * its wire form, and builds pipe paths.
 */
#include "protocol/request.h"

#include <algorithm>
#include <cstring>

namespace latch {

void Request::setName(std::u16string_view text) {
    // Leaves room for the NUL: of 300 units, 255 are kept and the NUL goes to index 255.
    const std::size_t units = std::min(text.size(), kMaxNameUnits);
    std::copy_n(text.begin(), units, name.begin());
    name[units] = u'\0';
}

std::u16string Request::nameText() const {
    const auto end = std::find(name.begin(), name.end(), u'\0');
    return std::u16string(name.begin(), end);
}

std::span<const std::byte, kRequestSize> Request::bytes() const {
    return std::span<const std::byte, kRequestSize>(reinterpret_cast<const std::byte*>(this),
                                                    kRequestSize);
}

std::span<std::byte, kRequestSize> Request::bytes() {
    // A view, not a copy: bytes written through it become the fields.
    return std::span<std::byte, kRequestSize>(reinterpret_cast<std::byte*>(this), kRequestSize);
}

std::u16string pipePath(std::u16string_view pipeName) {
    std::u16string path = u"\\\\.\\pipe\\";
    path += pipeName;
    return path;
}

}  // namespace latch
