// Twenty secret values of the shapes tests leak (short, long, multi-line keys and configs,
// values that JSON or URLs must escape, text beyond ASCII), and the ways a test prints them:
// whole, line by line in another order, inside JSON, through base64, URL-encoded. The leak
// test and the shipping benchmark both use them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/url.hpp"

namespace jelbo::leakset {

struct Secret {
  std::string name;  // of its environment variable
  std::string value;
};

// A printed line (ending in a line feed) and the text in it that must not reach the log.
struct Printing {
  std::string line;
  std::vector<std::string> hidden;
};

namespace detail {

// Deterministic bytes from an alphabet.
inline std::string draw(std::uint32_t seed, std::size_t n, std::string_view alphabet) {
  std::string out;
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out += alphabet[x % alphabet.size()];
  }
  return out;
}

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A key file: a header, 64-column lines of base64 with a short last one, a footer.
inline std::string pem(std::uint32_t seed, std::size_t body, std::size_t width,
                       std::string_view kind) {
  std::string b = draw(seed, body, kB64);
  std::string out = "-----BEGIN " + std::string(kind) + "-----\n";
  for (std::size_t at = 0; at < b.size(); at += width) out += b.substr(at, width) + "\n";
  return out + "-----END " + std::string(kind) + "-----\n";
}

inline std::vector<std::string> lines(const std::string& v) {
  std::vector<std::string> out;
  for (std::size_t from = 0; from < v.size();) {
    std::size_t nl = v.find('\n', from);
    if (nl == std::string::npos) nl = v.size();
    out.push_back(v.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

inline std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

inline std::string base64(const std::string& v, bool urlSafe, bool pad) {
  std::string out = core::encodeBase64(v);
  if (urlSafe)
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!pad)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace detail

inline std::vector<Secret> secrets() {
  using namespace detail;
  const std::string token = "tok_" + draw(3, 36, kAlnum);
  std::vector<std::string> values = {
      "pa55",
      "hunter2",
      "Ab3$xY9!",
      "12345678",
      token,
      draw(4, 40, kB64),    // an access key with + and /
      draw(5, 57, kAlnum),  // its base64 is exactly one 76-column line
      draw(6, 300, "abcdefghijklmnopqrstuvwxyz0123456789 !#%&()*+,-./:;<=>?@[]^_{|}~"),
      pem(7, 1600, 64, "PRIVATE KEY"),
      pem(8, 1200, 70, "OPENSSH PRIVATE KEY"),
      "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: " +
          draw(9, 88, kB64) +
          "\n    server: https://10.0.0.1:6443\n  name: ci\nusers:\n- name: ci\n  user:\n    "
          "token: " +
          draw(10, 48, kAlnum) + "\n",
      "line one of it\r\nab\r\n\r\n  line four  \r\n",
      "p\"a\\ss/wo\rd\n\t<&>\x1b" + draw(11, 6, kAlnum),
      "p@ss w:rd/?#&=+%$!'()*;," + draw(12, 5, kAlnum),
      "p\u00e4ssw\u00f6rt-\u043a\u043b\u044e\u0447-\U0001F511",
      "eyJhbGciOiJIUzI1NiJ9." + draw(13, 60, kAlnum) + "." + draw(14, 43, kAlnum),
      "Server=db;User=sa;Password=Xy!9 z;" + draw(15, 4, kAlnum),
      "prefix-" + token + "-suffix",
      "file-secret-value\n",
      draw(16, 2000, kAlnum),
  };
  std::vector<Secret> out;
  for (std::size_t i = 0; i < values.size(); ++i)
    out.push_back({"LEAK_SECRET_" + std::to_string(i), values[i]});
  return out;
}

// Every way a test prints `value`, one line each (a multi-line value printed whole spans
// several lines).
inline std::vector<Printing> printings(const std::string& value) {
  using namespace detail;
  std::vector<Printing> out;
  auto single = [&](std::string before, const std::string& form, std::string after) {
    out.push_back({before + form + after + "\n", {form}});
  };
  // Whole: with its own line breaks, the lines of a multi-line value must all go.
  Printing whole{"value=" + value + "\n", {}};
  auto ls = lines(value);
  for (const auto& l : ls)
    if (trim(l).size() >= 4) whole.hidden.push_back(trim(l));
  if (value.find('\n') == std::string::npos) whole.hidden = {value};
  out.push_back(whole);
  // Line by line, last line first, indented differently.
  if (ls.size() > 1)
    for (auto it = ls.rbegin(); it != ls.rend(); ++it)
      if (trim(*it).size() >= 4) single("  debug: ", trim(*it), "  ");
  // Inside JSON, as a real encoder writes it: as it is, and with everything beyond ASCII
  // escaped.
  for (bool ascii : {false, true}) {
    std::string doc = nlohmann::json(value).dump(-1, ' ', ascii);
    single("{\"config\":{\"secret\":\"", doc.substr(1, doc.size() - 2), "\"}}");
  }
  // echo "$X" | base64 (wrapped at 76), base64 -w0, URL-safe without padding.
  if (value.size() >= 8) {
    std::string wrapped = base64(value + "\n", false, true);
    Printing p{"", {}};
    for (std::size_t at = 0; at < wrapped.size(); at += 76) {
      p.line += wrapped.substr(at, 76) + "\n";
      if (wrapped.substr(at, 76).size() >= 4) p.hidden.push_back(wrapped.substr(at, 76));
    }
    out.push_back(p);
    single("encoded: ", base64(value, false, true), "");
    single("Authorization: Bearer x.", base64(value, true, false), ".y");
  }
  // URL-encoded into a connection string and a query.
  single("postgres://app:", core::pathEscape(value), "@db:5432/app");
  single("https://example.test/login?user=app&password=", core::queryEscape(value), "&next=/");
  return out;
}

}  // namespace jelbo::leakset
