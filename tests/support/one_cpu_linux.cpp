// Running on one CPU, Linux edition: the thread's CPU set, which a child inherits at fork.
#include <sched.h>

#include "tests/support/one_cpu.h"

namespace latch::test {

struct OneCpu::Saved {
    cpu_set_t set;
};

OneCpu::OneCpu() {
    auto previous = std::make_unique<Saved>();
    CPU_ZERO(&previous->set);
    if (::sched_getaffinity(0, sizeof previous->set, &previous->set) != 0) {
        return;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &previous->set)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (::sched_setaffinity(0, sizeof one, &one) == 0) {
                saved = std::move(previous);
            }
            return;
        }
    }
}

OneCpu::~OneCpu() {
    if (saved) {
        ::sched_setaffinity(0, sizeof saved->set, &saved->set);
    }
}

}  // namespace latch::test
