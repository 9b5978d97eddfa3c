// Pipe security on Windows: SIDs, the trust rule, the instances' descriptor and both ends'
// checks. See pipe_security_win32.h.
#include "platform/pipe_security_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace latch::win32 {

namespace {

// Memory the system allocated with LocalAlloc, freed when this goes.
struct LocalMemory {
    void* memory = nullptr;
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() { ::LocalFree(memory); }
};

// The user SID of `token`; an empty Sid when the token cannot tell.
Sid tokenUser(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    auto buffer = std::make_unique<unsigned char[]>(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        return {};
    }
    return Sid::copy(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid);
}

// Undoes an impersonation when it goes. A thread that cannot revert would go on with its
// client's identity: the process ends instead, as it cannot be trusted any more.
class Impersonation {
  public:
    explicit Impersonation(HANDLE pipe)
        : impersonating(::ImpersonateNamedPipeClient(pipe) != FALSE) {}
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    ~Impersonation() {
        if (impersonating && !::RevertToSelf()) {
            std::abort();
        }
    }
    bool active() const noexcept { return impersonating; }

  private:
    bool impersonating;
};

}  // namespace

Sid Sid::fromString(const std::wstring& text) {
    LocalMemory parsed;
    if (!::ConvertStringSidToSidW(text.c_str(), reinterpret_cast<PSID*>(&parsed.memory))) {
        return {};
    }
    return copy(parsed.memory);
}

Sid Sid::copy(PSID sid) {
    if (sid == nullptr || !::IsValidSid(sid)) {
        return {};
    }
    const DWORD size = ::GetLengthSid(sid);
    Sid result;
    result.bytes = std::shared_ptr<unsigned char[]>(new unsigned char[size]);
    std::memcpy(result.bytes.get(), sid, size);
    return result;
}

const Sid& Sid::processUser() {
    // Built on first use; a failure is thrown and the next call tries again. Never destroyed:
    // a session may ask while the process exits.
    static std::mutex& lock = *new std::mutex;
    static Sid& user = *new Sid;
    std::lock_guard guard(lock);
    if (!user.valid()) {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            throwSystemError("cannot read this process's user", static_cast<int>(::GetLastError()));
        }
        const platform::Handle owned = adopt(token);
        user = tokenUser(token);
        if (!user.valid()) {
            throwSystemError("cannot read this process's user", static_cast<int>(::GetLastError()));
        }
    }
    return user;
}

const Sid& Sid::localSystem() {
    static const Sid& system = *new Sid(fromString(L"S-1-5-18"));
    return system;
}

std::wstring Sid::text() const {
    LocalMemory converted;
    if (!valid() ||
        !::ConvertSidToStringSidW(get(), reinterpret_cast<LPWSTR*>(&converted.memory))) {
        return {};
    }
    return static_cast<const wchar_t*>(converted.memory);
}

bool isTrustedUser(PSID user, PSID self) {
    if (user == nullptr || !::IsValidSid(user)) {
        return false;
    }
    return (self != nullptr && ::IsValidSid(self) && ::EqualSid(user, self)) ||
           ::IsWellKnownSid(user, WinLocalSystemSid);
}

std::wstring instanceSddl(PSID self) {
    const std::wstring user = Sid::copy(self).text();
    // FA is every access right of a file object, what the pipe grants its creator by default.
    return L"O:" + user + L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)";
}

SECURITY_ATTRIBUTES* instanceSecurity() {
    struct Attributes {
        LocalMemory descriptor;
        SECURITY_ATTRIBUTES attributes{};
    };
    // Never destroyed: a session may create an instance while the process exits.
    static std::mutex& lock = *new std::mutex;
    static Attributes& built = *new Attributes;
    std::lock_guard guard(lock);
    if (built.descriptor.memory == nullptr) {
        std::wstring sddl;
        try {
            sddl = instanceSddl(Sid::processUser().get());
        } catch (const platform::SystemError& error) {
            ::SetLastError(static_cast<DWORD>(error.code()));
            return nullptr;
        }
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                sddl.c_str(), SDDL_REVISION_1, &built.descriptor.memory, nullptr)) {
            return nullptr;
        }
        built.attributes.nLength = sizeof built.attributes;
        built.attributes.lpSecurityDescriptor = built.descriptor.memory;
        built.attributes.bInheritHandle = FALSE;
    }
    return &built.attributes;
}

std::wstring ownerAndDaclSddl(HANDLE handle) {
    constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    LocalMemory descriptor;
    if (::GetSecurityInfo(handle, SE_KERNEL_OBJECT, kWhat, nullptr, nullptr, nullptr, nullptr,
                          &descriptor.memory) != ERROR_SUCCESS) {
        return {};
    }
    LocalMemory text;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor.memory, SDDL_REVISION_1, kWhat, reinterpret_cast<LPWSTR*>(&text.memory),
            nullptr)) {
        return {};
    }
    return static_cast<const wchar_t*>(text.memory);
}

bool serverIsTrusted(HANDLE pipe) {
    PSID owner = nullptr;
    LocalMemory descriptor;
    if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor.memory) != ERROR_SUCCESS) {
        return false;
    }
    try {
        return isTrustedUser(owner, Sid::processUser().get());
    } catch (const platform::SystemError&) {
        return false;
    }
}

bool clientIsTrusted(HANDLE pipe) {
    Sid client;
    {
        const Impersonation impersonation(pipe);
        if (!impersonation.active()) {
            return false;
        }
        HANDLE token = nullptr;
        // As self: the client allowed identification only, and its token could open nothing.
        if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            return false;
        }
        const platform::Handle owned = adopt(token);
        client = tokenUser(token);
    }
    try {
        return isTrustedUser(client.get(), Sid::processUser().get());
    } catch (const platform::SystemError&) {
        return false;
    }
}

}  // namespace latch::win32
