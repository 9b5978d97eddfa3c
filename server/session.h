// One client's session: serves a connected pipe instance from its first request to its end.
//
// A session runs on a thread of its own and waits on two things together: its connection (a
// message, or its end) and the client thread that opened its lock (its end). Either end closes
// the membership at once: a lock it held passes to the next waiter, a lock it waited for
// forgets it. A Lock that cannot be granted at once is queued in the lock table, and whichever
// session releases the lock writes the echo to this session's client itself.
// Sessions share the registry and the listing, which guard themselves.
#pragma once

#include <chrono>

#include "platform/pipe.h"

namespace latch {

class MutexBase;
class Listing;

// Runs the session on the calling thread and returns when it has ended; the connection is
// closed and the membership gone by then. Never throws.
void runSession(platform::PipeConnection pipe, MutexBase& registry, Listing& listing) noexcept;

// Ends every session that runs now, and any that starts later, as though its client had gone:
// its connection ends, its membership closes, a lock it held passes on and its client's read
// fails. Returns true once none is left, false if some still run after `wait`.
bool endAllSessions(std::chrono::milliseconds wait);

}  // namespace latch
