/*
 * Turns lock events into text lines and writes them from one background thread. record() formats a
 * line and queues it under the guard; run() takes the whole queue at once, releases the guard and
 * writes the lines as one block. drain() and the destructor wait for that thread. The queue, the
 * drop count and both flags are shared under the one guard.
 */
#include "server/event_log.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "platform/console.h"
#include "common/text.h"

namespace latch {

namespace {

std::atomic<EventLog*> activeLog{nullptr};

void writeToStandardError(std::u16string_view line) {
    console::writeErr(line);
}

// Pads with zeros on the left, so 7 at width 2 gives "07"; a longer value is kept whole. The cast
// to unsigned needs `value` not to be negative.
std::u16string digits(long long value, int width) {
    std::u16string text = decimal(static_cast<std::uint64_t>(value));
    while (static_cast<int>(text.size()) < width) {
        text.insert(text.begin(), u'0');
    }
    return text;
}

// Now, in UTC, as 2026-12-22T08:59:01.123Z.
std::u16string timestamp() {
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    return digits(static_cast<int>(date.year()), 4) + u'-' +
           digits(static_cast<unsigned>(date.month()), 2) + u'-' +
           digits(static_cast<unsigned>(date.day()), 2) + u'T' + digits(time.hours().count(), 2) +
           u':' + digits(time.minutes().count(), 2) + u':' + digits(time.seconds().count(), 2) +
           u'.' + digits(time.subseconds().count(), 3) + u'Z';
}

}  // namespace

EventLog* eventLog() {
    // Pairs with the release in setEventLog(), so a thread that sees the pointer also sees the log
    // constructed.
    return activeLog.load(std::memory_order_acquire);
}

void setEventLog(EventLog* log) {
    activeLog.store(log, std::memory_order_release);
}

// `thread` is the last member, so run() starts once the guard, queue and flags exist.
EventLog::EventLog(std::u16string path, Writer write)
    : path(std::move(path)),
      write(write != nullptr ? write : writeToStandardError),
      thread([this] { run(); }) {}

EventLog::~EventLog() {
    {
        GuardLock lock(guard);
        // Set under the guard, or run() could test it, miss the notify and sleep on.
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

std::u16string EventLog::line(Event event, platform::ThreadId threadId,
                              std::u16string_view lockName, std::chrono::milliseconds waited,
                              protocol::LockMode mode, std::uint64_t token) const {
    std::u16string text = path + u" thread " + decimal(threadId) + u" lock \"";
    appendDisplayText(text, lockName);
    text += u"\": ";
    switch (event) {
        case Event::Open:
            text += u"open";
            break;
        case Event::Granted:
            text += u"granted after " + decimal(static_cast<std::uint64_t>(waited.count())) +
                    u" ms, token " + decimal(token);
            break;
        case Event::Unlock:
            text += u"unlock";
            break;
        case Event::Close:
            text += u"close";
            break;
        case Event::HolderGone:
            text += u"holder gone";
            break;
        case Event::WaiterGone:
            text += u"waiter gone";
            break;
        case Event::Gone:
            text += u"gone";
            // Returns before the mode is looked at, so this line never ends in " (shared)".
            return text;
        case Event::Refused:
            text += u"refused (holds a share)";
            return text;
    }
    if (mode == protocol::LockMode::Shared && event != Event::Open && event != Event::Close) {
        text += u" (shared)";
    }
    return text;
}

void EventLog::record(Event event, platform::ThreadId threadId, std::u16string_view lockName,
                      std::chrono::milliseconds waited, protocol::LockMode mode,
                      std::uint64_t token) {
    std::u16string text =
        timestamp() + u' ' + line(event, threadId, lockName, waited, mode, token) + u'\n';
    {
        GuardLock lock(guard);
        // A full queue drops the new line, not an old one.
        if (queued.size() >= kMaxQueued) {
            ++dropped;
            return;
        }
        queued.push_back(std::move(text));
    }
    wake.notify_one();
}

void EventLog::drain() {
    GuardLock lock(guard);
    // The queue is empty as soon as run() swaps it out, so `writing` must be tested too.
    while (!queued.empty() || writing) {
        lock.wait(drained);
    }
}

void EventLog::run() {
    GuardLock lock(guard);
    for (;;) {
        while (!stopping && queued.empty()) {
            lock.wait(wake);
        }
        // Empty here means stopping; lines still queued at the stop are written first.
        if (queued.empty()) {
            return;
        }
        std::deque<std::u16string> lines;
        lines.swap(queued);
        // Lines drop only while the queue is full, so no count is left behind with an empty queue.
        const std::size_t droppedMeanwhile = std::exchange(dropped, 0);
        writing = true;
        // record() can go on queuing during a slow write.
        lock.unlock();
        std::u16string block;
        for (const std::u16string& text : lines) {
            block += text;
        }
        // The lines dropped came after those that were queued.
        if (droppedMeanwhile > 0) {
            block += timestamp() + u' ' + path + u": " + decimal(droppedMeanwhile) +
                     u" log lines dropped while the log's output was stalled\n";
        }
        write(block);
        lock.lock();
        writing = false;
        drained.notify_all();
    }
}

}  // namespace latch
