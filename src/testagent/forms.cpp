/*
 * Derives from a secret value the spellings it may take in output, so that a masker can look for
 * each of them. secretForms gathers the value, its lines and its JSON, base64 and percent-encoded
 * variants through one add step, which drops short and repeated forms. jsonForm and urlForm each
 * encode under a set of switches, and the caller runs through the combinations instead of guessing
 * which encoder was used.
 */
#include "testagent/forms.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "core/base64.hpp"

namespace jelbo::testagent {

namespace {

// Counted in bytes and applied to each form as well as to the value.
constexpr std::size_t kMinMasked = 4;
// Values shorter than this get no base64 forms.
constexpr std::size_t kMinEncoded = 8;
// Where `base64` without -w0 breaks its lines.
constexpr std::size_t kWrap = 76;

// Taking off the carriage return lets lines that end in CRLF match the same text without it.
std::string_view trimLine(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The code point of the UTF-8 sequence at s[i] and its length; nothing for an invalid one.
std::optional<std::pair<std::uint32_t, std::size_t>> decodeUtf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  // min is the smallest code point that needs this length. It rejects overlong sequences: E0 80 AF
  // decodes to 0x2F, which is below 0x800.
  std::uint32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates are refused because they are not valid in UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

struct JsonStyle {
  bool escapeSlash;
  bool shortControls;  // \b \f \r rather than \u00XX
  bool htmlSafe;       // <, >, &, U+2028 and U+2029 as \u escapes
  bool asciiOnly;      // everything beyond ASCII as \u escapes
};

// Writes exactly four lower-case digits, so unit must be below 0x10000; jsonForm splits larger
// code points beforehand.
void appendU(std::string& out, std::uint32_t unit) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 15];
}

std::string jsonForm(std::string_view v, JsonStyle style) {
  std::string out;
  out.reserve(v.size() + 8);
  for (std::size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      auto cp = decodeUtf8(v, i);
      if (!cp) {
        // An invalid byte is copied as it is, and decoding starts again at the next one.
        out += v[i++];
        continue;
      }
      auto [code, len] = *cp;
      if (style.asciiOnly && code >= 0x10000) {
        // Code points beyond four digits become a surrogate pair: 0x1F600 leaves 0xF600, which
        // gives D83D and DE00.
        code -= 0x10000;
        appendU(out, 0xD800 + (code >> 10));
        appendU(out, 0xDC00 + (code & 0x3FF));
      } else if (style.asciiOnly || (style.htmlSafe && (code == 0x2028 || code == 0x2029))) {
        appendU(out, code);
      } else {
        out.append(v.substr(i, len));
      }
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '/':
        out += style.escapeSlash ? "\\/" : "/";
        continue;
      case '\r':
      case '\b':
      case '\f':
        if (style.shortControls) {
          out += c == '\r' ? "\\r" : c == '\b' ? "\\b" : "\\f";
          continue;
        }
        break;
      case '<':
      case '>':
      case '&':
        if (!style.htmlSafe) {
          out += static_cast<char>(c);
          continue;
        }
        break;
      default:
        if (c >= 0x20) {
          out += static_cast<char>(c);
          continue;
        }
    }
    appendU(out, c);
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// alsoKept lists characters left as they are besides the unreserved ones, and blank is the text
// for a space. "a b/c" gives "a+b%2Fc" with nothing kept and "+", but "a%20b/c" with "/" kept and
// "%20".
std::string urlForm(std::string_view v, std::string_view alsoKept, std::string_view blank) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size() * 3);
  for (char ch : v) {
    // Unsigned, because a negative char would give a negative index into hex.
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += blank;
    } else if (unreserved(c) || alsoKept.find(ch) != alsoKept.npos) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> secretForms(std::string_view value) {
  std::vector<std::string> forms;
  if (value.size() < kMinMasked) return forms;
  std::unordered_set<std::string> seen;  // a secret of megabytes has tens of thousands of lines
  // The size test also discards short lines of a longer secret. The set drops repeats, while forms
  // keeps the order of insertion.
  auto add = [&](std::string_view f) {
    if (f.size() >= kMinMasked && seen.emplace(f).second) forms.emplace_back(f);
  };
  // Each line of a multi-line text, on its own.
  auto addLines = [&](std::string_view text) {
    if (text.find('\n') == text.npos) return;
    // Without a further line break, nl is the end of the text and from moves past it, which ends
    // the loop.
    for (std::size_t from = 0; from <= text.size();) {
      std::size_t nl = std::min(text.find('\n', from), text.size());
      add(trimLine(text.substr(from, nl - from)));
      from = nl + 1;
    }
  };
  add(value);
  addLines(value);

  // The four bits cover every combination of switches. For "pa/ss<1" just the slash and HTML
  // switches matter, so 16 calls give 4 distinct texts, one of them the value itself.
  for (int bits = 0; bits < 16; ++bits)
    add(jsonForm(value, {.escapeSlash = (bits & 1) != 0,
                         .shortControls = (bits & 2) == 0,
                         .htmlSafe = (bits & 4) != 0,
                         .asciiOnly = (bits & 8) != 0}));

  // A text of 60 bytes encodes to 80 characters, which wrapping cuts into pieces of 76 and 4.
  // Since both 76 and the padded length are multiples of 4, the last piece is never too short for
  // add.
  if (value.size() >= kMinEncoded) {
    // Tools such as echo append a line break, which changes the end of the encoding: "abcdefgh"
    // gives "YWJjZGVmZ2g=", with the break "YWJjZGVmZ2gK".
    for (const std::string& plain : {std::string(value), std::string(value) + "\n"}) {
      std::string padded = core::encodeBase64(plain);
      std::string urlSafe = padded;
      std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
      std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
      for (const std::string& f : {padded, urlSafe}) {
        std::string_view bare(f);
        while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
        // Some encoders leave out the padding, so both versions are added; without padding the
        // second is a repeat and is dropped.
        add(f);
        add(bare);
      }
      // The tool that wraps writes the standard alphabet with padding.
      if (padded.size() > kWrap)
        for (std::size_t at = 0; at < padded.size(); at += kWrap) add(padded.substr(at, kWrap));
    }
  }

  // Query components, JavaScript's component encoder, path encoders keeping "/", path
  // segments keeping the sub-delimiters, and whole URIs.
  for (std::string_view kept : {"", "!'()*", "/", "$&+:=@", ";,/?:@&=+$#!'()*"})
    for (std::string_view blank : {"+", "%20"}) add(urlForm(value, kept, blank));
  // A value that no encoder changes ends up as a single form: "abcd" comes back unaltered from all
  // JSON and URL calls.
  return forms;
}

}  // namespace jelbo::testagent
