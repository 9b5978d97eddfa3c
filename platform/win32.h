// Helpers the Win32 backends share: <windows.h> with the settings they all want, and the
// conversions between the platform layer's types and Win32's. For *_win32.cpp files only;
// besides them, this header is the one place that includes <windows.h>, so that no other file
// sees an OS header.
//
// Thread safety: pure functions; each is as thread-safe as the Win32 calls it makes.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace latch::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

inline HANDLE native(const platform::Handle& handle) {
    return reinterpret_cast<HANDLE>(handle.get());
}

// Win32 reports a missing handle as NULL from some calls and INVALID_HANDLE_VALUE from others;
// both become an invalid Handle.
inline platform::Handle adopt(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return platform::Handle();
    }
    return platform::Handle(reinterpret_cast<platform::Handle::Native>(handle));
}

inline std::wstring wide(std::u16string_view text) {
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

// The one place an OS error code becomes an exception; `what` names what failed and the OS's
// text for `code` follows it.
[[noreturn]] inline void throwSystemError(const std::string& what, int code) {
    throw platform::SystemError(what + ": " + platform::errorText(code), code);
}

// A time limit as the wait functions take it: INFINITE when there is none, otherwise the
// milliseconds kept below INFINITE, so that a long limit never turns into no limit.
inline DWORD waitMilliseconds(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) {
        return INFINITE;
    }
    return static_cast<DWORD>(std::clamp<long long>(timeout->count(), 0, INFINITE - 1));
}

}  // namespace latch::win32
