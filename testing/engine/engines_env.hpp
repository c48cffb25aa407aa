// What scripts/engines found on this machine, for the tests that drive real container engines:
// the engine commands that run containers and the test registries.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace jelbo::testing {

// NAME=VALUE lines of $JELBO_ENGINES_ENV (default /run/jelbo-engines.env), quotes removed.
inline std::map<std::string, std::string> enginesEnv() {
  const char* path = std::getenv("JELBO_ENGINES_ENV");
  std::ifstream in(path ? path : "/run/jelbo-engines.env");
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out[line.substr(0, eq)] = v;
  }
  return out;
}

// The engine commands that work here, or {"none"} so that parameterised tests skip visibly.
inline std::vector<std::string> engineList() {
  std::istringstream in(enginesEnv()["JELBO_TEST_ENGINES"]);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  if (out.empty()) out.push_back("none");
  return out;
}

}  // namespace jelbo::testing
