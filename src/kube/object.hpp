// The generic Kubernetes object: a JSON-like tree of maps, lists, strings, 64-bit integers and
// booleans with apiVersion, kind and metadata. Maps keep their keys sorted, which is the order
// the YAML form writes them in.
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace jelbo::kube {

using Object = nlohmann::json;
using ObjectList = std::vector<Object>;

// The string at the path of map keys, or empty when a step is missing or not of that type.
std::string stringAt(const Object& obj, std::initializer_list<std::string_view> path);

// kind and metadata.name, for messages.
std::string kindOf(const Object& obj);
std::string nameOf(const Object& obj);
std::string namespaceOf(const Object& obj);

// Parses JSON text into an object tree.
core::Result<Object> parseObject(std::string_view text);

using core::jsonErrorText;

// The object as compact JSON; fails on text that is not UTF-8 or numbers JSON cannot hold.
core::Result<std::string> encodeJSON(const Object& obj);

// One YAML document (block style, keys in map order, ending in a newline). Fails like
// encodeJSON.
core::Result<std::string> toYAML(const Object& obj);

// The objects as one YAML text, "---\n" before every document but the first. An object that
// cannot be converted fails the call with "render <kind>/<name>: <cause>".
core::Result<std::string> toYAMLDocuments(const ObjectList& objects);

}  // namespace jelbo::kube
