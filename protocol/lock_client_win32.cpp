// LockClient's Windows part: which connect errors mean that nothing serves the name.
#include "protocol/lock_client.h"
#include "platform/win32.h"

namespace latch {

bool LockClient::nameNotServed(int code) noexcept {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace latch
