#ifndef _WIN32

#include <nss.h>

#include <csignal>

#include "sys/startup.hpp"

namespace jelbo::sys {

void prepareProcess() {
  // A static program must never load another glibc's name-service modules.
  __nss_configure_lookup("hosts", "files dns");
  __nss_configure_lookup("passwd", "files");
  __nss_configure_lookup("group", "files");
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

core::Env processEnvironment() {
  return core::processEnv();
}

}  // namespace jelbo::sys

#endif  // !_WIN32
