// One client's session: serves a connected pipe instance from its first request to its end.
//
// A session runs on a thread of its own, and must: the locks it takes for its client belong to
// that thread, and a lock it still holds when the thread ends passes to the next waiter.
// Sessions share the registry and the listing, which guard themselves.
#pragma once

#include "common/platform.h"

namespace latch {

class MutexBase;
class Listing;

// Runs the session on the calling thread and returns when it has ended; the connection is
// closed by then. The caller's thread should end right after, so that a lock the session still
// holds is handed on.
void runSession(platform::PipeConnection pipe, MutexBase& registry, Listing& listing);

}  // namespace latch
