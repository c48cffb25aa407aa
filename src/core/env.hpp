// The environment as a lookup, so code under test never reads the process's own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace jelbo::core {

using Env = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
Env processEnv();
// A fixed environment (tests).
Env mapEnv(std::map<std::string, std::string> vars);
// The variable's value, or empty when unset.
std::string getenvOr(const Env& env, const std::string& name, std::string fallback = {});

}  // namespace jelbo::core
