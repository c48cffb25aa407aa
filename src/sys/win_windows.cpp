/*
 * Converts text between UTF-8 and UTF-16 and wraps the Windows calls for variables, handles and
 * error messages. Both conversions measure first, then fill a buffer of that size. Variable values
 * and error texts pass through them on the way out.
 */
#ifdef _WIN32

#include <fmt/format.h>
#include <io.h>

#include "sys/win.hpp"

namespace jelbo::sys::win {

std::wstring widen(std::string_view s) {
  // The call below fails on a zero length, so empty input returns early.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::optional<std::string> environmentVariable(std::string_view name) {
  std::wstring w = widen(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  // Here n counts the terminating null, but the second call's result does not: "abc" gives 4, then
  // 3. A variable set to an empty value gives 1, then 0, so it stays distinct from an undefined
  // one.
  std::wstring value(n, L'\0');
  value.resize(::GetEnvironmentVariableW(w.c_str(), value.data(), n));
  return narrow(value);
}

HANDLE handleOfFd(int fd) {
  switch (fd) {
    case 0:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return ::GetStdHandle(STD_ERROR_HANDLE);
    default:
      if (fd < 0) return nullptr;
      return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  }
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // "Access is denied.\r\n" becomes "Access is denied", ready to end a longer message.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = fmt::format("error {}", code);
  return text;
}

core::Error lastError(std::string_view op) {
  // The code is read before formatting, whose own system calls could overwrite it.
  return lastError(op, ::GetLastError());
}

core::Error lastError(std::string_view op, DWORD code) {
  return core::Error(fmt::format("{}: {}", op, errorText(code)));
}

}  // namespace jelbo::sys::win

#endif  // _WIN32
