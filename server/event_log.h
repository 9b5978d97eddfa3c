// EventLog: the server's events, one line each on standard error, for a journal or a log file
// (latchyard --log). A line tells the time, the pipe, the client's thread id, the lock's name
// (escaped as on screen) and what happened:
//
//   2026-12-22T08:59:01.123Z \\.\pipe\demo thread 31417 lock "printer": open
//
// Events: open, granted after N ms, unlock, close, holder gone, waiter gone, gone (a client
// that had the lock open, neither holding nor waiting, whose thread or connection ended),
// refused (an exclusive request from a client that holds a share). A grant's line gives the
// fencing token of the hold after the wait (a count-up's, the token it keeps):
//
//   … lock "printer": granted after 12 ms, token 1766656141123456789
//
// A line about a share (its grant, its unlock, its holder or waiter gone) ends in " (shared)",
// which the same line about an exclusive lock lacks:
//
//   … lock "printer": granted after 0 ms, token 1766656141123456790 (shared)
//
// The number of lines follows the events, never the screens.
//
// Thread safety: record() may be called from any thread, inside any guard: it only queues the
// line. A thread of the log's own writes the lines, so a stalled standard error never holds up
// a session; while it stalls, at most kMaxQueued lines wait and the rest are counted, then
// reported as dropped once it writes again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "common/guard.h"
#include "platform/system.h"
#include "protocol/protocol.h"

namespace latch {

class EventLog {
  public:
    enum class Event { Open, Granted, Unlock, Close, HolderGone, WaiterGone, Gone, Refused };

    static constexpr std::size_t kMaxQueued = 4096;

    // The log of the server serving `path`, written with `write` (standard error by default).
    using Writer = void (*)(std::u16string_view line);
    explicit EventLog(std::u16string path, Writer write = nullptr);
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    // Writes what is queued, then stops its thread.
    ~EventLog();

    // `waited` is how long a grant waited in the queue, and `token` the hold's token, for
    // Granted. `mode` is the mode granted, released, held or waited for (Granted, Unlock,
    // HolderGone, WaiterGone); the other events have none.
    void record(Event event, platform::ThreadId threadId, std::u16string_view lockName,
                std::chrono::milliseconds waited = {},
                protocol::LockMode mode = protocol::LockMode::Exclusive, std::uint64_t token = 0)
        EXCLUDES(guard);

    // Returns once every line recorded so far has been written (or dropped).
    void drain() EXCLUDES(guard);

    // One line, without its time, as record() makes it: for tests.
    std::u16string line(Event event, platform::ThreadId threadId, std::u16string_view lockName,
                        std::chrono::milliseconds waited,
                        protocol::LockMode mode = protocol::LockMode::Exclusive,
                        std::uint64_t token = 0) const;

  private:
    void run() EXCLUDES(guard);

    const std::u16string path;
    const Writer write;
    Guard guard;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::u16string> queued GUARDED_BY(guard);
    std::size_t dropped GUARDED_BY(guard) = 0;
    bool writing GUARDED_BY(guard) = false;  // the writer has taken lines and not yet written them
    bool stopping GUARDED_BY(guard) = false;
    std::thread thread;
};

// The log sessions record to: none (nullptr) unless the server was started with --log.
EventLog* eventLog();
void setEventLog(EventLog* log);

}  // namespace latch
