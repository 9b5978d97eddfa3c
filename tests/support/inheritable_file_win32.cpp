// InheritableFile on Windows: a handle created inheritable.
#include "common/text.h"
#include "platform/win32.h"
#include "tests/support/inheritable_file.h"

namespace latch::test {

namespace {

// The volume and file index that tell one file from every other.
bool identify(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
    return ::GetFileInformationByHandle(file, &info) != FALSE;
}

}  // namespace

InheritableFile::InheritableFile(const std::string& path) {
    // TRUE is what lets a child inherit the handle; the null descriptor means default security.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // Full sharing lets others open the file while this handle is held; CREATE_ALWAYS empties a
    // file already there.
    handle = win32::adopt(::CreateFileW(win32::wide(fromUtf8(path)).c_str(),
                                        GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
    if (!handle.valid()) {
        throw platform::SystemError("cannot open " + path, platform::lastErrorCode());
    }
}

std::uint64_t InheritableFile::value() const {
    return static_cast<std::uint64_t>(handle.get());
}

bool handleIsOpenOn(std::uint64_t value, const std::string& path) {
    // Not adopted: the handle stays the caller's and must remain open after the check.
    const auto held = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    DWORD flags = 0;
    BY_HANDLE_FILE_INFORMATION heldInfo{};
    // The number may be no open handle, or one of another kind such as a pipe, so each test runs
    // only if the one before passed.
    if (!::GetHandleInformation(held, &flags) || ::GetFileType(held) != FILE_TYPE_DISK ||
        !identify(held, heldInfo)) {
        return false;
    }
    // Access 0 is enough to query the identity, and OPEN_EXISTING keeps the check from creating a
    // missing file.
    const platform::Handle named = win32::adopt(::CreateFileW(
        win32::wide(fromUtf8(path)).c_str(), 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION namedInfo{};
    // The file index is unique only within a volume and comes in two halves, so all three numbers
    // must agree.
    return named.valid() && identify(win32::native(named), namedInfo) &&
           heldInfo.dwVolumeSerialNumber == namedInfo.dwVolumeSerialNumber &&
           heldInfo.nFileIndexHigh == namedInfo.nFileIndexHigh &&
           heldInfo.nFileIndexLow == namedInfo.nFileIndexLow;
}

}  // namespace latch::test
