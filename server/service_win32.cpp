// The service backend for Windows: no service manager waits for a console program's word, and
// there is no background start: a Windows service or `start /b` runs latchyard instead.
#include "common/win32.h"
#include "server/service.h"

namespace latch::service {

void notifyReady(std::u16string_view) {}

void Readiness::ready() {
    report_.reset();
}

void Readiness::failed(std::u16string_view) {
    report_.reset();
}

Readiness moveToBackground(bool) {
    throw platform::SystemError(
        "--background is not available on Windows: start latchyard with start /b, or as a "
        "service",
        ERROR_NOT_SUPPORTED);
}

}  // namespace latch::service
