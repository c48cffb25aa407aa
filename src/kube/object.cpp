/*
 * Reads fields from Kubernetes object trees and writes the trees as JSON or YAML. Both encoders
 * first run checkStrings over the whole tree, and the YAML code depends on that: its loops move
 * forward only when decodeUtf8 succeeds. Writer then walks the tree, with mapping, sequence and
 * value calling one another, while chooseStyle picks a quoting for each key and string that reads
 * back as the same text.
 */
#include "kube/object.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/strings.hpp"

namespace jelbo::kube {

// Follows the path by pointer and copies only the final string. With the path metadata, name, the
// tree {"metadata":{"name":"web"}} gives "web"; a name of 3 or a metadata that is a list gives "".
// Callers therefore cannot tell a missing field from an empty one.
std::string stringAt(const Object& obj, std::initializer_list<std::string_view> path) {
  const Object* cur = &obj;
  for (std::string_view key : path) {
    if (!cur->is_object()) return {};
    auto it = cur->find(std::string(key));
    if (it == cur->end()) return {};
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

// Turns the parser's exception into an error result. Any JSON value is accepted, so callers that
// need a map must check for one.
core::Result<Object> parseObject(std::string_view text) {
  try {
    return Object::parse(text);
  } catch (const std::exception& e) {
    return core::fail(core::Error(jsonErrorText(e)));
  }
}

std::string kindOf(const Object& obj) {
  return stringAt(obj, {"kind"});
}
std::string nameOf(const Object& obj) {
  return stringAt(obj, {"metadata", "name"});
}
std::string namespaceOf(const Object& obj) {
  return stringAt(obj, {"metadata", "namespace"});
}

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances, or -1 when invalid.
long decodeUtf8(std::string_view s, size_t& i) {
  // Needs i < s.size(). On -1 the index is left where it was, so a caller must stop instead of
  // looping on.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  long cp = 0;
  // The high bits of the first byte give the sequence length, and its low bits start the code
  // point. A stray continuation byte matches none of the patterns and is invalid.
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return -1;
  }
  if (i + len > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. It rejects overlong
  // forms such as C0 80, which decodes to 0 but is below 0x80. Surrogates and values above
  // 0x10FFFF are refused too.
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

// Whether YAML readers take the character as is inside a quoted or block scalar. Tabs and the
// Unicode line separators are left to the escaped form.
bool printable(long cp) {
  // Accepted here because chooseStyle tracks line breaks separately, and doubleQuoted escapes them
  // before it asks.
  if (cp == '\n') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}

// Checks keys and values depth first and stops at the first problem.
core::Status checkStrings(const Object& v) {
  switch (v.type()) {
    case Object::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      for (size_t i = 0; i < s.size();)
        if (decodeUtf8(s, i) < 0) return core::fail(core::Error("invalid UTF-8 in a string"));
      return {};
    }
    case Object::value_t::number_float: {
      double d = v.get<double>();
      // The JSON library would write these as null, silently changing the value, so they are
      // refused.
      if (std::isnan(d) || std::isinf(d))
        return core::fail(core::errorf("unsupported value: {}", d));
      return {};
    }
    case Object::value_t::object:
      for (const auto& [k, child] : v.items()) {
        for (size_t i = 0; i < k.size();)
          if (decodeUtf8(k, i) < 0) return core::fail(core::Error("invalid UTF-8 in a key"));
        TRY(checkStrings(child));
      }
      return {};
    case Object::value_t::array:
      for (const auto& child : v) TRY(checkStrings(child));
      return {};
    case Object::value_t::binary:
    case Object::value_t::discarded:
      return core::fail(core::Error("unsupported value"));
    default:
      return {};
  }
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool equalsAny(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto w : set)
    if (s == w) return true;
  return false;
}

// Whether a plain scalar with this text would be read back as something other than a string
// (null, boolean, number or time) by a YAML 1.1 or 1.2 reader. Errs on the side of quoting.
bool readsAsNonString(std::string_view s) {
  if (s.empty()) return true;
  // The match is exact in case: "Yes" is listed, "yEs" is not. "<<" and "=" are the merge and
  // value keys of YAML 1.1.
  if (equalsAny(s, {"~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",   "n",
                    "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE",
                    "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "="}))
    return true;
  std::string_view body = s;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (body.starts_with(".")) {
    std::string_view rest = body.substr(1);
    if (core::equalFold(rest, "inf") || core::equalFold(rest, "nan")) return true;
  }
  if (core::equalFold(body, "inf") || core::equalFold(body, "infinity") ||
      core::equalFold(body, "nan"))
    return true;
  if (body.empty()) return true;  // a lone sign
  if (isDigit(body.front()) || body.front() == '.') {
    bool numberish = true;
    for (char c : body) {
      if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_' ||
            c == '.' || c == ':' || c == 'x' || c == 'X' || c == 'o' || c == 'O' || c == '+' ||
            c == '-')) {
        numberish = false;
        break;
      }
    }
    if (numberish) return true;
    // Dates and times: 2006-01-02 and anything that starts like one.
    if (s.size() >= 8 && isDigit(s[0]) && isDigit(s[1]) && isDigit(s[2]) && isDigit(s[3]) &&
        s[4] == '-')
      return true;
  }
  return false;
}

// Plain has no quotes, Single doubles inner quotes, Double uses backslash escapes, and Literal is
// a block introduced by "|".
enum class Style { Plain, Single, Double, Literal };

// The end of the text counts as blank, because the writer puts a colon or a newline after it.
bool blankOrEnd(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n';
}

// The representation that reads back as exactly this string, preferring the plainest.
Style chooseStyle(std::string_view s, bool isKey) {
  // This also takes the empty string, so the front() and back() calls below always have a
  // character.
  if (readsAsNonString(s)) return Style::Double;
  bool special = false, lineBreak = false;
  for (size_t i = 0; i < s.size();) {
    long cp = decodeUtf8(s, i);
    if (cp == '\n') lineBreak = true;
    if (!printable(cp)) special = true;
  }
  if (special) return Style::Double;
  if (lineBreak) {
    // A key has to fit on one line, so its line breaks are escaped.
    if (isKey) return Style::Double;
    // A literal block keeps every line as is, but cannot start with a blank, and its lines
    // cannot end in one without changing what is read back.
    if (s.front() == ' ' || s.front() == '\n') return Style::Double;
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] == ' ' && (i + 1 == s.size() || s[i + 1] == '\n')) return Style::Double;
    return Style::Literal;
  }
  bool plain = true;
  if (s.front() == ' ' || s.back() == ' ') plain = false;
  // At the start of a line these would be read as document markers.
  if (s.starts_with("---") || s.starts_with("...")) plain = false;
  static constexpr std::string_view kLeading = "#,[]{}&*!|>'\"%@`";
  if (kLeading.find(s.front()) != std::string_view::npos) plain = false;
  // These three are indicators only before a blank: "- x" needs quotes, "-x" does not.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') && blankOrEnd(s, 1)) plain = false;
  for (size_t i = 0; i < s.size() && plain; ++i) {
    // ": " or a final colon would turn the text into a map key, and " #" would start a comment.
    // "a:b" and "a#b" are harmless.
    if (s[i] == ':' && blankOrEnd(s, i + 1)) plain = false;
    if (s[i] == '#' && i > 0 && s[i - 1] == ' ') plain = false;
  }
  return plain ? Style::Plain : Style::Single;
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // Remembers where the character began, so a multi-byte one is copied whole.
    size_t start = i;
    long cp = decodeUtf8(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Four hex digits are enough for the last form: the unprintable code points above 0xFF are
        // 0x2028, 0x2029 and 0xFEFF. A bell character, 7, becomes \x07.
        if (printable(cp))
          out.append(s.substr(start, i - start));
        else if (cp <= 0xFF)
          out += fmt::format("\\x{:02X}", cp);
        else
          out += fmt::format("\\u{:04X}", cp);
    }
  }
  out += '"';
  return out;
}

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Doubling the quote is the only escape this style has: it's becomes 'it''s'. Line breaks and
    // control characters never get here, since chooseStyle sends them elsewhere.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Appends YAML to out. key stops right after the colon, and whatever writes the value adds the
// blank before it and ends with a newline, so each entry starts on a fresh line.
class Writer {
 public:
  std::string out;

  void key(std::string_view k) {
    switch (chooseStyle(k, true)) {
      case Style::Plain:
        out.append(k);
        break;
      case Style::Single:
        out += singleQuoted(k);
        break;
      default:
        out += doubleQuoted(k);
    }
    out += ':';
  }

  // Writes a string value after "key:" or "-" (no blank yet). `column` is where that key or
  // dash starts, so a literal block's lines go two columns further in.
  void stringValue(std::string_view s, size_t column) {
    switch (chooseStyle(s, false)) {
      case Style::Plain:
        out += ' ';
        out.append(s);
        out += '\n';
        return;
      case Style::Single:
        out += ' ';
        out += singleQuoted(s);
        out += '\n';
        return;
      case Style::Double:
        out += ' ';
        out += doubleQuoted(s);
        out += '\n';
        return;
      case Style::Literal:
        break;
    }
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    // The header tells the reader what to do with final newlines: "|-" drops them, "|" keeps one,
    // "|+" keeps them all.
    out += trailing == 0 ? " |-\n" : trailing == 1 ? " |\n" : " |+\n";
    std::string_view body = s.substr(0, s.size() - trailing);
    std::string indent(column + 2, ' ');
    size_t pos = 0;
    while (true) {
      size_t nl = body.find('\n', pos);
      std::string_view line = body.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      // Empty lines get no indentation, which avoids trailing blanks.
      if (!line.empty()) out += indent;
      out.append(line);
      out += '\n';
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    // The last body line already ended with one newline, so only the others are added. "a\nb\n\n"
    // has two trailing newlines: a and b are written, then one empty line.
    for (size_t k = 1; k < trailing; ++k) out += '\n';
  }

  // A value after "key:" or "- ..." has been written; `column` as above.
  void value(const Object& v, size_t column) {
    switch (v.type()) {
      case Object::value_t::object:
        if (v.empty()) {
          out += " {}\n";
          return;
        }
        out += '\n';
        mapping(v, column + 2, false);
        return;
      case Object::value_t::array:
        if (v.empty()) {
          out += " []\n";
          return;
        }
        out += '\n';
        // A list under a key starts in the key's own column, which YAML allows, while a nested map
        // goes two further in. Non-empty lists inside lists do not pass through here; sequence
        // writes them itself.
        sequence(v, column, false);
        return;
      case Object::value_t::string:
        stringValue(v.get_ref<const std::string&>(), column);
        return;
      default:
        out += ' ';
        out += scalarText(v);
        out += '\n';
    }
  }

  static std::string scalarText(const Object& v) {
    switch (v.type()) {
      case Object::value_t::null:
        return "null";
      case Object::value_t::boolean:
        return v.get<bool>() ? "true" : "false";
      case Object::value_t::number_integer:
        return std::to_string(v.get<std::int64_t>());
      // Kept apart from the signed case so that values above the signed 64-bit maximum keep their
      // sign.
      case Object::value_t::number_unsigned:
        return std::to_string(v.get<std::uint64_t>());
      default:
        return v.dump();
    }
  }

  // Writes a map's entries at `indent`; with `inlineFirst` the first entry follows text already
  // written on the current line ("- ").
  void mapping(const Object& m, size_t indent, bool inlineFirst) {
    bool first = true;
    for (const auto& [k, v] : m.items()) {
      // The first entry of a map inside a list shares the dash's line. [{"a":1,"b":2}] at indent 0
      // gives "- a: 1", then "  b: 2".
      if (!(first && inlineFirst)) out.append(indent, ' ');
      first = false;
      key(k);
      value(v, indent);
    }
  }

  // Items of a list at `indent`: "- " then the item; nested maps continue two columns in.
  void sequence(const Object& a, size_t indent, bool inlineFirst) {
    bool first = true;
    for (const auto& item : a) {
      if (!(first && inlineFirst)) out.append(indent, ' ');
      first = false;
      out += '-';
      // Non-empty maps and lists open on the dash's line, and indent + 2 lines up their later
      // entries with the text after "- ". [[1,2]] becomes "- - 1", then "  - 2". Scalars and empty
      // containers go through value, which adds the blank itself.
      if (item.is_object() && !item.empty()) {
        out += ' ';
        mapping(item, indent + 2, true);
      } else if (item.is_array() && !item.empty()) {
        out += ' ';
        sequence(item, indent + 2, true);
      } else {
        value(item, indent);
      }
    }
  }
};

}  // namespace

core::Result<std::string> encodeJSON(const Object& obj) {
  TRY(checkStrings(obj));
  try {
    return obj.dump();
  } catch (const std::exception& e) {
    return core::fail(core::Error(jsonErrorText(e)));
  }
}

core::Result<std::string> toYAML(const Object& obj) {
  TRY(checkStrings(obj));
  Writer w;
  // An empty map or list would make the loops write nothing, so those fall through to the last
  // branch and become {} or [].
  if (obj.is_object() && !obj.empty()) {
    w.mapping(obj, 0, false);
  } else if (obj.is_array() && !obj.empty()) {
    w.sequence(obj, 0, false);
  } else if (obj.is_string()) {
    w.stringValue(obj.get_ref<const std::string&>(), 0);
    // Every style in stringValue begins with the blank that separates it from a key, so exactly
    // one character is removed.
    w.out.erase(0, 1);  // no key before it
  } else {
    w.out = (obj.is_object() ? std::string("{}") : obj.is_array() ? "[]" : Writer::scalarText(obj));
    w.out += '\n';
  }
  // A member of a local variable is not moved on return by itself; without std::move the text
  // would be copied.
  return std::move(w.out);
}

core::Result<std::string> toYAMLDocuments(const ObjectList& objects) {
  std::string out;
  bool first = true;
  for (const Object& obj : objects) {
    // One failing object discards the text built so far, and the error names that object.
    auto doc = toYAML(obj);
    if (!doc)
      return core::fail(core::wrapw(doc.error(), "render {}/{}: %w", kindOf(obj), nameOf(obj)));
    // Each document ends in a newline, so the separator lands on its own line. An empty list gives
    // an empty text.
    if (!first) out += "---\n";
    first = false;
    out += *doc;
  }
  return out;
}

}  // namespace jelbo::kube
