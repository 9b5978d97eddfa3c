// The status listing: the server's console shows the whole registry, rewritten after every
// request a session carries out.
//
// Thread safety: refresh() may be called from any thread. Refreshes are serialised by the
// listing's console lock, and each one builds the registry's text inside that lock, so a later
// refresh never shows an older state than an earlier one and no two refreshes clear each
// other's output or mix their lines. Lock order: the console lock, then the registry's guard,
// then a list's guard; so call refresh() holding no registry or list guard.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "common/console.h"
#include "server/registry.h"

namespace latch {

class Listing {
  public:
    // Clears the screen and writes a text, as one block.
    using ScreenWriter = std::function<void(std::u16string_view text)>;

    explicit Listing(const MutexBase& registry, ScreenWriter writeScreen = console::replaceScreen);
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // The server's listing: registry() on the server's console, written through a
    // BackgroundScreen. Never destroyed, like registry(): detached sessions may refresh while
    // the process exits.
    static Listing& console();

    // Replaces the screen with the registry's text followed by one empty line.
    void refresh();

  private:
    const MutexBase& registry_;
    ScreenWriter writeScreen_;
    std::mutex consoleLock_;
};

}  // namespace latch
