/*
 * Turns exceptions of the JSON parser into Error values, so that malformed text reaches callers as
 * a failed Result.
 */
#include "core/json.hpp"

namespace jelbo::core {

std::string jsonErrorText(const std::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    auto close = msg.find("] ");
    // A message without the closing "] " is kept whole.
    if (close != std::string_view::npos) msg.remove_prefix(close + 2);
  }
  return std::string(msg);
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return fail(Error(jsonErrorText(e)));
  }
}

}  // namespace jelbo::core
