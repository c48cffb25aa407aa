// The forms of a secret value written out the slow and obvious way, the yardstick for
// secretForms: each encoding spelled out character by character, with no shared helpers.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>

namespace jelbo::oracles {

namespace formsdetail {

// Writes the low 16 bits only, so json splits larger code points into two calls.
inline std::string hex4(unsigned v) {
  const char* d = "0123456789abcdef";
  return std::string("\\u") + d[(v >> 12) & 15] + d[(v >> 8) & 15] + d[(v >> 4) & 15] + d[v & 15];
}

// Length and code point of a well-formed UTF-8 sequence at s[i], or length 0.
inline std::size_t utf8At(const std::string& s, std::size_t i, std::uint32_t& cp) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || b > 0xF4 || i + len > s.size()) return 0;
  // The mask drops the length marker: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. Bytes C3 A4 give 3,
  // then 3 * 64 + 0x24 = 0xE4.
  cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if (c < 0x80 || c > 0xBF) return 0;
    cp = cp * 64 + (c - 0x80);
  }
  // Smallest code point that needs each length, indexed by len; anything lower is an overlong
  // encoding. Surrogates are refused too.
  std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return len;
}

inline std::string json(const std::string& v, bool slash, bool shortCtl, bool html, bool ascii) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    std::uint32_t cp = 0;
    std::size_t len = c >= 0x80 ? utf8At(v, i, cp) : 0;
    if (len > 0) {
      if (ascii && cp > 0xFFFF)
        out += hex4(0xD800 + ((cp - 0x10000) >> 10)) + hex4(0xDC00 + ((cp - 0x10000) & 0x3FF));
      else if (ascii || (html && (cp == 0x2028 || cp == 0x2029)))
        out += hex4(cp);
      else
        out += v.substr(i, len);
      i += len;
      continue;
    }
    // ASCII bytes get here, and so does a byte that starts no well-formed sequence; the latter is
    // copied unchanged by the last branch, even with ascii set.
    ++i;
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '/')
      out += slash ? "\\/" : "/";
    else if (shortCtl && c == '\r')
      out += "\\r";
    else if (shortCtl && c == '\b')
      out += "\\b";
    else if (shortCtl && c == '\f')
      out += "\\f";
    else if (c < 0x20)
      out += hex4(c);
    else if (html && (c == '<' || c == '>' || c == '&'))
      out += hex4(c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Works on a string of '0' and '1' digits, zero-filled to a multiple of six. "a" is 01100001,
// filled to 011000 010000, which gives "YQ" and, with pad, "YQ==".
inline std::string base64(const std::string& v, bool urlSafe, bool pad) {
  std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  alphabet += urlSafe ? "-_" : "+/";
  std::string bits;
  for (unsigned char c : v)
    for (int b = 7; b >= 0; --b) bits += ((c >> b) & 1) ? '1' : '0';
  while (bits.size() % 6 != 0) bits += '0';
  std::string out;
  for (std::size_t i = 0; i < bits.size(); i += 6)
    out += alphabet[std::stoi(bits.substr(i, 6), nullptr, 2)];
  while (pad && out.size() % 4 != 0) out += '=';
  return out;
}

inline std::string url(const std::string& v, const std::string& kept, const std::string& blank) {
  std::string out;
  for (unsigned char c : v) {
    // A space is settled first, so kept has no say in it. Bytes outside the kept characters are
    // encoded one at a time: C3 A4 becomes %C3%A4.
    if (c == ' ') {
      out += blank;
    } else if (std::isalnum(c) ||
               std::string("-_.~").find(static_cast<char>(c)) != std::string::npos ||
               kept.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      const char* d = "0123456789ABCDEF";
      out += '%';
      out += d[c / 16];
      out += d[c % 16];
    }
  }
  return out;
}

}  // namespace formsdetail

// Every form of `value` that is masked, the value included; empty for values under 4 bytes.
inline std::set<std::string> plainForms(const std::string& value) {
  using namespace formsdetail;
  // A set, because many variants coincide: a value of plain letters has the same text in all
  // sixteen JSON forms.
  std::set<std::string> forms;
  if (value.size() < 4) return forms;
  // The 4-byte floor holds for each derived form too, so a short line of a longer value is left
  // out.
  auto add = [&](const std::string& f) {
    if (f.size() >= 4) forms.insert(f);
  };
  add(value);
  if (value.find('\n') != std::string::npos) {
    std::string line;
    // i runs one past the end so that a last line without a line feed is also added. Blank lines
    // are skipped, and "  line four  \r" is added as "line four".
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i < value.size() && value[i] != '\n') {
        line += value[i];
        continue;
      }
      std::size_t b = line.find_first_not_of(" \t\r");
      if (b != std::string::npos) add(line.substr(b, line.find_last_not_of(" \t\r") - b + 1));
      line.clear();
    }
  }
  for (bool slash : {false, true})
    for (bool shortCtl : {false, true})
      for (bool html : {false, true})
        for (bool ascii : {false, true}) add(json(value, slash, shortCtl, html, ascii));
  if (value.size() >= 8) {
    // The added line feed is what echo sends into a pipe; it changes the end of the encoded text.
    for (const std::string& plain : {value, value + "\n"})
      for (bool urlSafe : {false, true})
        for (bool pad : {false, true}) {
          std::string b = base64(plain, urlSafe, pad);
          add(b);
          // Output wrapped at 76 columns is seen line by line. 58 bytes encode to 80 characters,
          // giving pieces of 76 and 4; padded lengths are multiples of 4, so the last piece passes
          // the floor.
          if (!urlSafe && pad && b.size() > 76)
            for (std::size_t i = 0; i < b.size(); i += 76) add(b.substr(i, 76));
        }
  }
  // URL encoders differ in the punctuation they leave alone: the second list matches JavaScript's
  // encodeURIComponent, the last one encodeURI. Each is tried with both spellings of a space.
  for (const char* kept : {"", "!'()*", "/", "$&+:=@", ";,/?:@&=+$#!'()*"})
    for (const char* blank : {"+", "%20"}) add(url(value, kept, blank));
  return forms;
}

}  // namespace jelbo::oracles
