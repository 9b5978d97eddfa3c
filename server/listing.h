// The status listing: the server's console shows the whole registry, and a screen follows
// every request a session carries out.
//
// A refresh only marks a screen as owed; one writer thread (a StateWriter) renders the registry
// and writes it, so a request's cost does not grow with the registry or wait for the console.
// Requests that come faster than screens can be written share one screen, screens start at
// least an interval (50 ms) apart, and the last screen written after the last refresh shows
// the registry as it was after that refresh, or later.
//
// The same refreshes drive the registry's StatusFeed, for the clients that watch the state.
//
// Thread safety: refresh() and stateChanged() may be called from any thread, holding any
// guard or none. The writer thread takes the registry's guard, then one list's guard at a time,
// while it renders.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/console.h"
#include "server/registry.h"
#include "server/state_writer.h"
#include "server/status_feed.h"

namespace latch {

class Listing {
  public:
    // Clears the screen and writes a text, as one block.
    using ScreenWriter = std::function<void(std::u16string_view text)>;

    explicit Listing(const MutexBase& registry, ScreenWriter writeScreen = console::replaceScreen,
                     StateWriter::Clock::duration interval = StateWriter::kInterval);
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    // Writes the screen still owed, then stops the writer thread.
    ~Listing() = default;

    // The server's listing: registry() on the server's console. Never destroyed, like
    // registry(): detached sessions may refresh while the process exits.
    static Listing& console();

    // Asks for the screen to be replaced with the registry's text followed by one empty line,
    // rendered after this call. Returns at once.
    void refresh();
    // Asks for the last screen of a server that stops: the registry's text, its empty line,
    // then the line kStoppedLine. Lock lines all come before the empty line, so no lock name
    // can pass for it. Returns at once.
    void stopped();
    static constexpr char16_t kStoppedLine[] = u"latchyard stopped\n";
    // A change the screen does not show (a Lock queued): only the state's watchers hear of it.
    void stateChanged() { feed.changed(); }

    // The registry's state for the clients that watch it.
    StatusFeed& status() { return feed; }

    // For tests: waits until the screens asked for so far have been written, and how many
    // screens have been written.
    void waitUntilShown() { screen.waitUntilShown(); }
    std::uint64_t screensWritten() const { return screen.written(); }

  private:
    const MutexBase& registry;
    std::atomic<bool> ending{false};  // set by stopped(), before the writer renders its screen
    StateWriter screen;
    StatusFeed feed;
};

}  // namespace latch
