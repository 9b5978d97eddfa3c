// A fiber-local storage slot with a callback: Windows calls it at each thread's end with the
// thread's value. (A thread_local with a destructor is no use here: MinGW's emulated TLS frees
// the object's storage before the destructor runs.)
#include "platform/win32.h"
#include "lib/thread_end.h"
#include "lib/thread_end_backend.h"

namespace latch {

namespace {

void WINAPI endThread(void* value) {
    delete static_cast<ThreadEnds*>(value);
}

DWORD slot() {
    static const DWORD index = ::FlsAlloc(endThread);
    return index;
}

}  // namespace

void markAtThreadEnd(std::shared_ptr<std::atomic<bool>> flag) {
    const DWORD index = slot();
    if (index == FLS_OUT_OF_INDEXES) {
        return;  // the connection is then ended with its NamedMutex only
    }
    auto* ends = static_cast<ThreadEnds*>(::FlsGetValue(index));
    if (ends == nullptr) {
        ends = new ThreadEnds;
        if (!::FlsSetValue(index, ends)) {
            delete ends;
            return;
        }
    }
    ends->add(std::move(flag));
}

}  // namespace latch
