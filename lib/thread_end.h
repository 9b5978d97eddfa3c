// Marks at the calling thread's end: each flag given is set to true when the thread ends.
// NamedMutex gives each connection's flag, so that a connection whose thread has ended is known
// to be nobody's. One file per OS: on Linux a thread_local destructor; on Windows a fiber-local
// storage callback, since MinGW frees a thread_local's storage before its destructor runs.
//
// Thread safety: markAtThreadEnd acts on the calling thread's own list; the flags are atomic.
// At the thread's end only the flags are set, nothing else is done: no lock is taken.
#pragma once

#include <atomic>
#include <memory>

namespace latch {

void markAtThreadEnd(std::shared_ptr<std::atomic<bool>> flag);

}  // namespace latch
