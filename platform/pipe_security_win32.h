// Who may serve and who may use a latchyard pipe on Windows: the security descriptor of every
// server instance, the client's check of the server's owner and the server's check of its
// client's user. For *_win32.cpp files and Windows-only tests: it includes <windows.h>.
//
// The rule is the one of the Linux backend: each end accepts only its own user and the system
// (LocalSystem, the Windows counterpart of root). A group SID, Administrators included, is no
// user: an object owned by a group may have been made by any of its members.
//
// Thread safety: every function may be called from any thread. clientIsTrusted impersonates the
// client on the calling thread for a moment and always reverts before it returns.
#pragma once

#include <memory>
#include <string>

#include "platform/win32.h"

namespace latch::win32 {

// A SID in memory of its own.
class Sid {
  public:
    // Parses the string form ("S-1-5-18"); an empty Sid when it is no SID.
    static Sid fromString(const std::wstring& text);
    // Copies `sid`; an empty Sid when it is no valid SID.
    static Sid copy(PSID sid);
    // The user of the calling process's token. Throws platform::SystemError.
    static const Sid& processUser();
    static const Sid& localSystem();

    Sid() = default;
    bool valid() const noexcept { return bytes != nullptr; }
    PSID get() const noexcept { return bytes.get(); }
    // The string form, empty for an empty Sid.
    std::wstring text() const;

  private:
    std::shared_ptr<unsigned char[]> bytes;
};

// True when the process running as `user` may be trusted by one running as `self`: it is the
// same user, or LocalSystem. False for an invalid SID and for any group.
bool isTrustedUser(PSID user, PSID self);

// The security descriptor of every server instance, in SDDL: owned by `self`, full access for
// `self` and LocalSystem and no entry for anyone else, protected from inherited entries.
// The owner is set explicitly: an administrator's default owner is the Administrators group,
// which a client must not accept.
std::wstring instanceSddl(PSID self);

// Security attributes carrying instanceSddl(processUser), built once. nullptr, with the
// thread's last error set, when they cannot be built; the caller must not fall back to the
// default security, which lets every user read from the pipe.
SECURITY_ATTRIBUTES* instanceSecurity();

// The owner and DACL of the object behind `handle` (opened with READ_CONTROL) in SDDL; empty
// when they cannot be read.
std::wstring ownerAndDaclSddl(HANDLE handle);

// Client end: true when the pipe's owner, read from `pipe` (opened with READ_CONTROL), is a
// trusted user. The owner of a pipe instance is its creator's, so a process of another user
// that created the name cannot pass.
bool serverIsTrusted(HANDLE pipe);

// Server end: true when the connected client runs as a trusted user, as its token tells
// (impersonating it at the identification level its connect allowed).
bool clientIsTrusted(HANDLE pipe);

}  // namespace latch::win32
