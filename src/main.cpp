// The jelbo executable: the whole command tree over the process's own streams.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/root.hpp"
#include "sys/terminal.hpp"

#ifdef _WIN32
#include "sys/process.hpp"
#include "sys/win.hpp"
#else
#include <nss.h>

#include <csignal>
#endif

namespace {

// The arguments in UTF-8: on Windows from the wide command line, since main's argv holds them in
// the machine's ANSI code page.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> args =
      jelbo::sys::splitWindowsCommandLine(jelbo::sys::win::narrow(::GetCommandLineW()));
  if (!args.empty()) args.erase(args.begin());
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

#ifdef _WIN32
// The environment in UTF-8, read when asked as getenv would (which gives the ANSI code page's
// text); names match without regard to case.
std::optional<std::string> lookupEnv(const std::string& name) {
  std::wstring w = jelbo::sys::win::widen(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  value.resize(::GetEnvironmentVariableW(w.c_str(), value.data(), n));
  return jelbo::sys::win::narrow(value);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Output is UTF-8 throughout; the console shows it as such.
  ::SetConsoleOutputCP(CP_UTF8);
#else
  // A static program must never load another glibc's name-service modules.
  __nss_configure_lookup("hosts", "files dns");
  __nss_configure_lookup("passwd", "files");
  __nss_configure_lookup("group", "files");
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::ios::sync_with_stdio(false);

  jelbo::cmd::Cli cli;
  cli.io = {&std::cin,
            &std::cout,
            &std::cerr,
            0,
            1,
            jelbo::sys::isTerminal(0),
            jelbo::sys::isTerminal(1)};
  cli.io.errFd = 2;
  cli.io.errTerminal = jelbo::sys::isTerminal(2);
#ifdef _WIN32
  cli.env = lookupEnv;
#else
  cli.env = jelbo::core::processEnv();
#endif
  cli.deps = jelbo::cmd::realDeps();
  int code = jelbo::cmd::execute(arguments(argc, argv), cli);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
