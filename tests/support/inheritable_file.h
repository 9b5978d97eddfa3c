// Test support: a file this process holds open through a handle that any child started with
// inheritance (Linux: any exec; Windows: CreateProcessW with bInheritHandles) would get, the
// kind of handle a careful launcher must keep from its children.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system.h"

namespace latch::test {

class InheritableFile {
  public:
    // Creates the file at `path` and opens it: Linux without close-on-exec, Windows with an
    // inheritable handle. Throws platform::SystemError.
    explicit InheritableFile(const std::string& path);

    // The handle's number, the same in a child that inherited it.
    std::uint64_t value() const;

  private:
    platform::Handle handle;
};

// True when handle `value` of this process is open on the file at `path` (the same file, not
// only a file of the same name).
bool handleIsOpenOn(std::uint64_t value, const std::string& path);

}  // namespace latch::test
