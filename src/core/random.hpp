// Cryptographically secure random bytes from the operating system's generator.
#pragma once

#include <string>

#include "core/error.hpp"

namespace jelbo::core {

// `n` random bytes.
Result<std::string> randomBytes(size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
Result<std::string> randomHex(size_t n);
// Lower-case hexadecimal form of arbitrary bytes.
std::string hexEncode(std::string_view bytes);

}  // namespace jelbo::core
