// An environment lookup over a fixed map.
#pragma once

#include <map>
#include <string>

#include "testagent/config.hpp"

namespace jelbo::testagent {

inline EnvLookup mapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace jelbo::testagent
