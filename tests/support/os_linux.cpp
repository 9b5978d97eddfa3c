// Facts about the OS the tests run on, Linux edition.
#include "tests/support/child_process.h"

namespace latch::test {

bool runningUnderWine() { return false; }

}  // namespace latch::test
