// Facts about the OS the tests run on, Linux edition.
#include <unistd.h>

#include "tests/support/child_process.h"

namespace latch::test {

bool linesEndWithCarriageReturn() {
    return false;
}

bool runningUnderWine() {
    return false;
}

std::vector<std::string> asAnotherUser() {
    const char* setpriv = "/usr/bin/setpriv";
    if (::geteuid() != 0 || ::access(setpriv, X_OK) != 0) {
        return {};
    }
    return {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

}  // namespace latch::test
