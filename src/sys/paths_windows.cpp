/*
 * Takes the user's directories straight from environment variables and asks the system for the
 * executable's path. The directory lookups share one helper, so an empty variable gives the same
 * form of error in each, naming the variable.
 */
#ifdef _WIN32

#include "sys/paths.hpp"
#include "sys/win.hpp"

namespace jelbo::sys {

namespace {

core::Result<std::string> variable(const core::Env& env, const char* name) {
  std::string v = core::getenvOr(env, name);
  if (v.empty()) return core::fail(core::errorf("%{}% is not defined", name));
  return v;
}

}  // namespace

core::Result<std::string> userConfigDir(const core::Env& env) {
  return variable(env, "APPDATA");
}

core::Result<std::string> userCacheDir(const core::Env& env) {
  return variable(env, "LOCALAPPDATA");
}

core::Result<std::string> homeDir(const core::Env& env) {
  return variable(env, "USERPROFILE");
}

const char* userConfigDirShown() {
  return "%APPDATA%";
}

std::string userConfigPathShown(std::string_view relative) {
  std::string path = std::string(userConfigDirShown()) + "\\" + std::string(relative);
  // The caller's relative path may use forward slashes; they are turned so that the shown path has
  // one kind of separator.
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

core::Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return core::fail(win::lastError("find this executable"));
    // A result that fills the buffer means the path was cut, so the buffer doubles, from 260 to
    // 520 characters and on, until there is room to spare. The count leaves out the terminator.
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace jelbo::sys

#endif  // _WIN32
