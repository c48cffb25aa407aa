// Where the current user's files live: configuration, cache and home directories, and the path
// of the running executable. The environment comes in as a lookup so tests can steer it.
#pragma once

#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/error.hpp"

namespace jelbo::sys {

// The per-user configuration directory: $XDG_CONFIG_HOME (which must be absolute), else
// $HOME/.config; on Windows %APPDATA%. The error names what is missing.
core::Result<std::string> userConfigDir(const core::Env& env);
// The per-user cache directory: $XDG_CACHE_HOME when absolute, else $HOME/.cache; on Windows
// %LOCALAPPDATA%. The error names what is missing.
core::Result<std::string> userCacheDir(const core::Env& env);
// The home directory: $HOME; on Windows %USERPROFILE%.
core::Result<std::string> homeDir(const core::Env& env);

// The per-user configuration directory as help texts show it: ~/.config, on Windows %APPDATA%.
const char* userConfigDirShown();
// A path below that directory as help texts show it: "~/.config/jelbo/runner", on Windows
// "%APPDATA%\jelbo\runner" for "jelbo/runner".
std::string userConfigPathShown(std::string_view relative);

// What separates the entries of a list of paths in a variable such as PATH or SSL_CERT_DIR:
// ':', on Windows ';' (a drive letter holds a colon).
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

// The running executable's path, as the system names it (links not resolved).
core::Result<std::string> executablePath();

}  // namespace jelbo::sys
