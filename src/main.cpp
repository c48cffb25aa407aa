// The jelbo executable: the whole command tree over the process's own streams.
#include <nss.h>
#include <unistd.h>
#include <csignal>
#include <iostream>

#include "cmd/root.hpp"

int main(int argc, char** argv) {
  // A static program must never load another glibc's name-service modules.
  __nss_configure_lookup("hosts", "files dns");
  __nss_configure_lookup("passwd", "files");
  __nss_configure_lookup("group", "files");
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);

  jelbo::cmd::Cli cli;
  cli.io = {&std::cin,
            &std::cout,
            &std::cerr,
            STDIN_FILENO,
            STDOUT_FILENO,
            isatty(STDIN_FILENO) == 1,
            isatty(STDOUT_FILENO) == 1};
  cli.io.errFd = STDERR_FILENO;
  cli.io.errTerminal = isatty(STDERR_FILENO) == 1;
  cli.env = jelbo::core::processEnv();
  cli.deps = jelbo::cmd::realDeps();
  int code = jelbo::cmd::execute(std::vector<std::string>(argv + 1, argv + argc), cli);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
