// Standard base64: padding required when decoding, line breaks ignored.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::core {

Result<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

}  // namespace jelbo::core
