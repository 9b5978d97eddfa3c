/*
 * Splits the helper with fork; a failed fork returns -1 and reads as the parent.
 */
#include <unistd.h>

#include "tests/support/platform_helper_os.h"

namespace latch::test {

bool startOrphan() {
    return ::fork() == 0;
}

}  // namespace latch::test
