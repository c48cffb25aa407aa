// Reads YAML written by the manifest renderers back into JSON values the way a YAML 1.1 reader
// resolves plain scalars (booleans, integers, null), so tests can check that what was written
// reads back as the same object.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

namespace jelbo::testing {

inline nlohmann::json yamlToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = yamlToJson(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : n) a.push_back(yamlToJson(item));
      return a;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (n.Tag() == "!") return s;  // quoted or block: always a string
      static const std::regex boolish(
          "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
      if (std::regex_match(s, boolish))
        return s == "true" || s == "True" || s == "TRUE" || s == "yes" || s == "Yes" ||
               s == "YES" || s == "y" || s == "Y" || s == "on" || s == "On" || s == "ON";
      static const std::regex integer("[-+]?(0|[1-9][0-9_]*)");
      if (std::regex_match(s, integer)) return std::stoll(s);
      static const std::regex number("[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
      if (std::regex_match(s, number)) return std::stod(s);
      if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
      return s;
    }
    default:
      return nullptr;
  }
}

// Every document of a YAML text, in order.
inline std::vector<nlohmann::json> readYamlDocuments(const std::string& text) {
  std::vector<nlohmann::json> out;
  for (const YAML::Node& doc : YAML::LoadAll(text)) out.push_back(yamlToJson(doc));
  return out;
}

}  // namespace jelbo::testing
