// Facts about the OS the tests run on, Windows edition.
#include "platform/win32.h"
#include "tests/support/child_process.h"

namespace latch::test {

bool linesEndWithCarriageReturn() {
    return true;
}

bool runningUnderWine() {
    // Wine's ntdll exports its version; Windows' ntdll has no such function.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::string> asAnotherUser() {
    // Starting a program as another user needs that user's password on Windows.
    return {};
}

}  // namespace latch::test
