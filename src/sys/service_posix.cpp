// The service side that differs on POSIX systems: the user database, directory modes, and no
// Windows service manager (nothing is found there and nothing can be installed).
#ifndef _WIN32

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <vector>

#include "sys/service.hpp"

namespace jelbo::sys {

namespace fs = std::filesystem;
using core::Error;
using core::fail;

ServicePaths DefaultServicePaths() {
  ServicePaths p;
  uid_t uid = ::getuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    if (found->pw_dir != nullptr) p.Home = found->pw_dir;
    p.UID = std::to_string(uid);
  }
  if (p.Home.empty())
    if (const char* h = std::getenv("HOME")) p.Home = h;
  return p;
}

bool isSuperuser() {
  return ::geteuid() == 0;
}

core::Status checkServiceCanReach(const std::string& dir) {
  if (dir.empty() || dir[0] != '/')
    return fail(core::userErrorf("a system service needs an absolute runner directory, not {}",
                                 dir.empty() ? std::string("an empty one") : dir));
  // Every directory above the runner's, from the top; the runner's own is given to the account.
  fs::path p = fs::path(dir).lexically_normal();
  fs::path walked = "/";
  for (auto it = std::next(p.begin()); it != p.end(); ++it) {
    if (std::next(it) == p.end() || it->empty()) break;
    walked /= *it;
    struct stat st {};
    if (::stat(walked.c_str(), &st) != 0) break;  // made passable when created
    if ((st.st_mode & S_IXOTH) == 0)
      return fail(core::userErrorf(
          "the service account {} cannot reach {}: {} is closed to other users (mode {:04o}); "
          "choose a directory it can reach with --dir, such as {}",
          kServiceName, dir, walked.string(), st.st_mode & 07777, kSystemServiceDir));
  }
  return {};
}

core::Result<bool> pipeOpenToLocalSystem(const std::string&) {
  return fail(core::errorf("named pipes: not supported on this system"));
}

core::Result<bool> securityOpenToLocalSystem(const std::string&) {
  return fail(core::errorf("security descriptors: not supported on this system"));
}

namespace detail {

core::Status installWindows(const ServiceSpec&, std::ostream*) {
  return fail(core::wrapw(Error(ErrServiceUnsupported), "%w: {}", "windows"));
}
core::Result<bool> stopWindows() {
  return false;
}
core::Result<bool> uninstallWindows() {
  return false;
}
std::string stateWindows() {
  return "";
}

}  // namespace detail

AsServiceResult RunAsWindowsService(const std::function<core::Status(const core::Context&)>&,
                                    std::uint32_t) {
  return {false, {}};
}

}  // namespace jelbo::sys

#endif  // _WIN32
