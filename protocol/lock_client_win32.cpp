// LockClient's Windows part: which connect errors mean that nothing serves the name.
#include "common/lock_client.h"
#include "common/win32.h"

namespace latch {

bool LockClient::nameNotServed(int code) noexcept {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace latch
