// The jelbo executable: the whole command tree over the process's own streams.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/root.hpp"
#include "sys/startup.hpp"
#include "sys/terminal.hpp"

// Gathers the standard streams, environment and real dependencies into one Cli, runs the command
// tree on the arguments, and returns its result as the exit status.
int main(int argc, char** argv) {
  jelbo::sys::prepareProcess();
  // Has to come before any stream I/O; afterwards std::cout and stdio buffer separately, so mixing
  // them could reorder output.
  std::ios::sync_with_stdio(false);

  jelbo::cmd::Cli cli;
  cli.io = {&std::cin,
            &std::cout,
            &std::cerr,
            0,
            1,
            jelbo::sys::isTerminal(0),
            jelbo::sys::isTerminal(1)};
  // Set after the braced assignment, which replaces the whole of io.
  cli.io.errFd = 2;
  cli.io.errTerminal = jelbo::sys::isTerminal(2);
  cli.env = jelbo::sys::processEnvironment();
  cli.deps = jelbo::cmd::realDeps();
  int code = jelbo::cmd::execute(jelbo::sys::arguments(argc, argv), cli);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
