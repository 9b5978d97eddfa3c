// Running on one CPU, Windows edition: the process's affinity mask, which a child inherits.
#include <windows.h>

#include "tests/support/one_cpu.h"

namespace latch::test {

struct OneCpu::Saved {
    DWORD_PTR mask;
};

OneCpu::OneCpu() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) {
        return;
    }
    const DWORD_PTR lowest = process & (~process + 1);
    if (::SetProcessAffinityMask(::GetCurrentProcess(), lowest)) {
        saved = std::make_unique<Saved>(Saved{process});
    }
}

OneCpu::~OneCpu() {
    if (saved) {
        ::SetProcessAffinityMask(::GetCurrentProcess(), saved->mask);
    }
}

}  // namespace latch::test
