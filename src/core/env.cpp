/*
 * Builds lookups over the process environment or a fixed map, both giving nullopt for an unset
 * name, so getenvOr works with either.
 */
#include "core/env.hpp"

#include <cstdlib>

namespace jelbo::core {

Env processEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };
}

Env mapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string getenvOr(const Env& env, const std::string& name, std::string fallback) {
  auto v = env(name);
  // A variable set to an empty string counts as set, so the fallback is not used.
  return v ? *v : std::move(fallback);
}

}  // namespace jelbo::core
