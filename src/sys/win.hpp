// What every Windows implementation file under src/sys shares: the Windows headers without
// their min/max macros, UTF-8 <-> UTF-16 conversion, and errors carrying the system's text.
// Include it only from files that build for Windows alone (*_windows.cpp).
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h must come before windows.h, which would otherwise pull in the old winsock.h.
#include <windows.h>
#include <winsock2.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::sys::win {

// UTF-8 to the UTF-16 of the wide Windows calls; invalid sequences become U+FFFD.
std::wstring widen(std::string_view s);
// UTF-16 from a wide Windows call to UTF-8.
std::string narrow(std::wstring_view w);

// An environment variable of this process in UTF-8 (getenv would give the ANSI code page's
// text); unset when it is not defined. Names match without regard to case.
std::optional<std::string> environmentVariable(std::string_view name);

// The handle behind a C runtime descriptor: 0, 1 and 2 are the process's standard handles
// (which a console program may have without descriptors); null when there is none.
HANDLE handleOfFd(int fd);

// The system's text for an error code (GetLastError, WSAGetLastError), without the trailing
// line break; "error N" when the system has none.
std::string errorText(DWORD code);

// An error "<op>: <system text>" for code (by default GetLastError()).
core::Error lastError(std::string_view op);
core::Error lastError(std::string_view op, DWORD code);

// A kernel handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace jelbo::sys::win

#endif  // _WIN32
