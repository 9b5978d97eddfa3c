// How latchyard runs as a service: it tells a service manager that waits for it when it is
// ready, and it can move itself into the background so that a script's next line never races
// the server. One backend per OS (service_linux.cpp, service_win32.cpp).
//
// Thread safety: call these from the main thread, before any other thread starts (the
// background start forks on Linux; on Windows it starts this program again).
#pragma once

#include <functional>
#include <string_view>

#include "platform/system.h"

namespace latch::service {

// Tells the service manager that started this process, when one waits for word, that the pipe
// `path` is served: systemd's READY=1 written to the socket $NOTIFY_SOCKET names. Does nothing
// when no such socket is named. A failure costs one line on stderr: the manager then gives up
// waiting on its own.
void notifyReady(std::u16string_view path);

// The background process's means to report to the caller that waits for it. Reporting is done
// once; a Readiness destroyed without a report makes the caller fail with a reason of its own.
class Readiness {
  public:
    explicit Readiness(platform::Handle report) noexcept : report(std::move(report)) {}

    // The pipe is served: the caller prints this process's pid on its stdout and exits 0.
    void ready();
    // It cannot be: the caller prints `reason` (one line) on its stderr and exits 1.
    void failed(std::u16string_view reason);

  private:
    platform::Handle report;
};

// Moves the program into a background process of its own, detached from the caller's terminal
// (Linux: a session of its own; Windows: no console), whose standard input, output and error
// are the null device (standard error stays the caller's when `keepErrors`, for the log) and
// which keeps no other descriptor of the caller's. Returns in the background process only; the
// calling process waits for its report and exits (see Readiness). Throws platform::SystemError
// when no background process can be started.
Readiness moveToBackground(bool keepErrors);

// True when standard error is the very pipe (or socket) that standard output is, as with
// `pid=$(latchyard ... 2>&1)`: a background process that kept it would keep the caller's
// reader of that output waiting for the server's end.
bool errorsShareOutputPipe();

// Calls `stop`, once, on a thread of its own, when the process is asked to end: SIGTERM or
// SIGINT on Linux; Ctrl+C, Ctrl+Break, the console's closing, log-off or shut-down on Windows.
// The process then ends when it is ready to (on Windows it must do so within a few seconds of
// a close). Call it before any other thread starts: on Linux the signals are blocked in the
// calling thread, and so in every thread started after it, and taken by a thread of their own.
void onStopRequest(std::function<void()> stop);

}  // namespace latch::service
