// The dedicated test-agent executable: the in-container test agent (`run`), the egress proxy of
// sandboxed runs (`egress`) and the isolation check of the worker's probe (`reach`), nothing else.
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/egress.hpp"
#include "sandbox/reach.hpp"
#include "sys/process.hpp"
#include "sys/startup.hpp"
#include "testagent/entry.hpp"

int main(int argc, char** argv) {
  // A static executable must never load another system's name service modules, whatever the
  // image's /etc/nsswitch.conf says.
  jelbo::sys::prepareProcess();

  int first = 1;
  // The full program's spelling of the same commands is accepted as well.
  if (argc > first && std::string_view(argv[first]) == "__test-agent") ++first;
  std::string_view role = argc > first ? argv[first] : "";
  if (argc == first + 1 && role == "run")
    return jelbo::testagent::runMain(jelbo::testagent::processEnv(), std::cout, std::cerr);
  if (argc == first + 1 && role == "egress") {
    std::map<std::string, std::string> env;
    for (const std::string& e : jelbo::sys::environment()) {
      auto eq = e.find('=');
      if (eq != std::string::npos) env.emplace(e.substr(0, eq), e.substr(eq + 1));
    }
    return jelbo::sandbox::egressMain(env, std::cerr);
  }
  if (role == "reach")
    return jelbo::sandbox::reachMain(std::vector<std::string>(argv + first + 1, argv + argc),
                                     std::cout, std::cerr);
  std::cerr << "usage: jelbo-test-agent run|egress\n";
  return 2;
}
