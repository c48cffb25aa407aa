/*
 * Derives the user's directories from the environment lookup it is given, and the executable's
 * path from /proc. An empty variable counts as missing, and nothing here checks that a directory
 * exists or creates it.
 */
#ifndef _WIN32

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/files.hpp"
#include "sys/paths.hpp"

namespace jelbo::sys {

core::Result<std::string> userConfigDir(const core::Env& env) {
  std::string base = core::getenvOr(env, "XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = core::getenvOr(env, "HOME");
    if (home.empty())
      return core::fail(core::Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    return home + "/.config";
  }
  // A relative value is an error here even when $HOME is set, so configuration isn't silently read
  // from another place.
  if (base[0] != '/') return core::fail(core::Error("path in $XDG_CONFIG_HOME is relative"));
  return base;
}

core::Result<std::string> userCacheDir(const core::Env& env) {
  std::string base = core::getenvOr(env, "XDG_CACHE_HOME");
  // Unlike for the configuration, a relative value is passed over: "cache" with $HOME as /home/u
  // gives /home/u/.cache.
  if (!base.empty() && base[0] == '/') return base;
  std::string home = core::getenvOr(env, "HOME");
  if (home.empty()) return core::fail(core::Error("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return home + "/.cache";
}

core::Result<std::string> homeDir(const core::Env& env) {
  std::string home = core::getenvOr(env, "HOME");
  if (home.empty()) return core::fail(core::Error("$HOME is not defined"));
  return home;
}

const char* userConfigDirShown() {
  return "~/.config";
}

std::string userConfigPathShown(std::string_view relative) {
  return std::string(userConfigDirShown()) + "/" + std::string(relative);
}

core::Result<std::string> executablePath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return core::fail(core::sysError("readlink", "/proc/self/exe", errno));
  // readlink adds no terminator, so the returned length alone marks the end of the path.
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace jelbo::sys

#endif  // _WIN32
