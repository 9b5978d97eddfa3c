// InheritableFile on Linux: a descriptor without close-on-exec.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/inheritable_file.h"

namespace latch::test {

InheritableFile::InheritableFile(const std::string& path)
    : handle(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)) {
    if (!handle.valid()) {
        throw platform::SystemError("cannot open " + path, errno);
    }
}

std::uint64_t InheritableFile::value() const {
    return static_cast<std::uint64_t>(handle.get());
}

bool handleIsOpenOn(std::uint64_t value, const std::string& path) {
    struct stat held {};
    struct stat named {};
    // The range check comes before the cast: 0x100000003 would otherwise turn into descriptor 3
    // and could match by accident. Inode numbers repeat across file systems, so the device must
    // agree too; stat follows symbolic links, so a link to the file matches.
    return value <= 0x7fffffff && ::fstat(static_cast<int>(value), &held) == 0 &&
           ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace latch::test
