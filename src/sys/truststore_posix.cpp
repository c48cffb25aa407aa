/*
 * Builds everywhere but on Windows and always returns an empty list.
 */
#ifndef _WIN32

#include "sys/truststore.hpp"

namespace jelbo::sys {

std::vector<std::string> systemRootCertificates() {
  return {};
}

}  // namespace jelbo::sys

#endif  // !_WIN32
