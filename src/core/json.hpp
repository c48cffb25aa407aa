// JSON reading helpers: parsing to an Error instead of an exception, and tolerant member reads
// (missing or null members keep the zero value; unknown members are ignored).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace jelbo::core {

using Json = nlohmann::ordered_json;

// Parses `text`; the error is the parser's message without its internal prefix.
Result<Json> parseJson(std::string_view text);

// The readable part of a library exception's message ("[json.exception.x.y] text" -> "text").
std::string jsonErrorText(const std::exception& e);

// Reads member `name` of object `j` into `out` unless it is absent or null. Throws the library's
// type error when the member has the wrong type (callers catch at their decoding boundary).
template <class T>
void readMember(const Json& j, const char* name, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

template <class T>
void readMember(const Json& j, const char* name, std::optional<T>& out) {
  if (!j.is_object()) return;
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

}  // namespace jelbo::core
