/*
 * Splits URL text into its parts, joins the parts again, and encodes or decodes percent escapes.
 * The parser cuts pieces off one shrinking view in a fixed order: fragment, scheme, query,
 * authority, and what is left is the path. It checks characters but decodes nothing, so the parts
 * hold the text as written apart from the lower-cased scheme. Decoding is a separate step for the
 * caller, through unescape.
 */
#include "core/url.hpp"

namespace jelbo::core {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

enum class Mode { PathSegment, QueryComponent };

// True when c must become %XX. In a path segment "$", "&", "+", ":", "=" and "@" stay as they are,
// while "/", ";", "," and "?" are escaped; in a query component all of them are.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isUnreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == Mode::PathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are taken as unsigned so that the shift and mask below give valid indexes into hex for
  // values from 0x80 up; UTF-8 text is escaped byte by byte.
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts bytes from 0x80 up, so host names in UTF-8 pass. "%" passes too and is not decoded. The
// colon is listed for bracketed IPv6 literals; parseUrl rejects it in other hosts.
bool validHostChar(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return c >= 0x80;
  }
}

}  // namespace

std::string pathEscape(std::string_view s) {
  return escape(s, Mode::PathSegment);
}
std::string queryEscape(std::string_view s) {
  return escape(s, Mode::QueryComponent);
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must be present: "%4" at the end of the text fails here before s[i + 2] is
      // read.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return fail(
            errorf("invalid URL escape \"{}\"", s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Url::hostPort() const {
  return port.empty() ? host : host + ":" + port;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += hostPort();
  }
  // Keeps a relative path from running into the host: host "a" with path "b" gives "a/b", not
  // "ab".
  if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) { return fail(errorf("parse \"{}\": {}", text, why)); };
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return bad("invalid control character in URL");
  Url u;
  std::string_view rest = text;
  // The fragment goes first because it may itself contain "?", ":" or "/", which the later steps
  // would take for delimiters.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return bad("missing protocol scheme");
      for (char s : rest.substr(0, i)) u.scheme += static_cast<char>(std::tolower(s));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is cut before the authority is looked for, so in "//host?x=/y" the slash in the
  // query does not end the host.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" separates the user info, so an earlier one stays part of it: "a@b@host" gives
    // "a@b" and "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    // A bracketed literal contains colons of its own, so its port is looked for only after the
    // bracket: "[::1]:8080" gives host "[::1]" and port "8080".
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return bad("missing ']' in host");
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return bad(fmt::format("invalid port \"{}\" after host", after));
        u.port = std::string(after.substr(1));
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      // An empty port is accepted: "host:" leaves port empty, and hostPort then omits the colon.
      host = authority.substr(0, colon);
      u.port = std::string(authority.substr(colon + 1));
    }
    for (char c : u.port)
      if (c < '0' || c > '9') return bad(fmt::format("invalid port \":{}\" after host", u.port));
    // Splitting at the last colon turns "a:b:80" into host "a:b", which is refused here for its
    // remaining colon.
    for (unsigned char c : host)
      if (!validHostChar(c) || (c == ':' && !host.starts_with("[")))
        return bad(fmt::format("invalid character \"{}\" in host name", static_cast<char>(c)));
    u.host = std::string(host);
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace jelbo::core
