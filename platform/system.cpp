// The parts of the platform layer that are the same on every OS.
#include "platform/system.h"

#include <utility>

namespace latch::platform {

SystemError::SystemError(std::string message, int error)
    : std::runtime_error(std::move(message)), errorCode(error) {}

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        reset();
        native = other.release();
    }
    return *this;
}

Handle::Native Handle::release() noexcept {
    Native released = native;
    native = kInvalid;
    return released;
}

}  // namespace latch::platform
