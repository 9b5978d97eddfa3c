#include "tests/support/platform_helper_os.h"

namespace latch::test {

bool startOrphan() {
    return false;  // Windows cannot go on in a copy of the process
}

}  // namespace latch::test
