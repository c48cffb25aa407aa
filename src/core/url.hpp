// URL parsing and serialising, and percent-encoding of path segments and query components.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::core {

struct Url {
  std::string scheme;    // lower-cased
  std::string userinfo;  // as written, without the "@"
  std::string host;      // host name or [IPv6] literal, case kept
  std::string port;      // digits, or empty
  std::string path;      // as written
  std::string query;     // without the "?"; hasQuery tells an empty one from none
  std::string fragment;  // without the "#"
  bool hasQuery = false;
  bool hasFragment = false;

  // host plus ":port" when a port is set.
  std::string hostPort() const;
  std::string toString() const;
};

// Parses an absolute or relative reference. Fails on control characters, blanks or invalid
// characters in the host, and a non-numeric port: parse "<text>": <reason>.
Result<Url> parseUrl(std::string_view text);

// Percent-encodes `s` as one path segment ("/" and "?" are escaped; blanks become %20).
std::string pathEscape(std::string_view s);
// Percent-encodes `s` as a query component (every reserved character; blanks become "+").
std::string queryEscape(std::string_view s);
// Decodes %XX escapes (and "+" as a blank when `plusIsSpace`); invalid escapes fail.
Result<std::string> unescape(std::string_view s, bool plusIsSpace);

}  // namespace jelbo::core
