// LockClient's Linux part: which connect errors mean that nothing serves the name.
#include <cerrno>

#include "protocol/lock_client.h"

namespace latch {

bool LockClient::nameNotServed(int code) noexcept {
    // An abstract socket address that nobody has bound refuses the connection.
    return code == ECONNREFUSED || code == ENOENT;
}

}  // namespace latch
