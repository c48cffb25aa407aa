#ifdef _WIN32

#include <fcntl.h>
#include <io.h>

#include "sys/process.hpp"
#include "sys/startup.hpp"
#include "sys/win.hpp"

namespace jelbo::sys {

void prepareProcess() {
  // Output is UTF-8 throughout; the console shows it as such.
  ::SetConsoleOutputCP(CP_UTF8);
  // The standard streams carry bytes as they are, as on every other system: JSON, YAML and
  // archives written to a pipe or file keep their line ends, and input is not cut at a Ctrl-Z.
  for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
}

std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> args = splitWindowsCommandLine(win::narrow(::GetCommandLineW()));
  if (!args.empty()) args.erase(args.begin());
  return args;
}

core::Env processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    std::wstring w = win::widen(name);
    DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    value.resize(::GetEnvironmentVariableW(w.c_str(), value.data(), n));
    return win::narrow(value);
  };
}

}  // namespace jelbo::sys

#endif  // _WIN32
