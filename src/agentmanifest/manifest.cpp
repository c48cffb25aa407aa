/*
 * Reads a signed JSON manifest of agents, versions and per-platform packages, and answers queries
 * on it. Verify checks the signature over the raw bytes and then calls Parse, which refuses
 * repeated keys, decodes strictly and validates, in that order. Decoding reads null as an empty
 * value and notes null agents, versions and platforms on the side, so that validation can refuse
 * them. A separate canonical encoder writes packages back as JSON with a fixed member order, and
 * the package and version hashes are taken over that text.
 */
#include "agentmanifest/manifest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"

namespace jelbo::agentmanifest {

namespace {

// Compared in validate, which runs after decoding. A document of another schema that also has new
// members therefore fails earlier, with an "unknown member" message instead of the schema one.
constexpr std::int64_t kSchema = 1;

core::Error invalid(std::string text) {
  return core::Error::wrapping(std::move(text), {core::Error(ErrInvalid)});
}

core::Error malformed(std::string text) {
  return core::Error::wrapping(std::move(text), {core::Error(ErrMalformed)});
}

// Plain ASCII ranges keep the name rules independent of the locale, and bytes above 0x7f match
// none of them.
bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isLower(c) || isUpper(c) || isDigit(c);
}

// ^[a-z][a-z0-9_]{0,31}$
bool validAgentName(std::string_view s) {
  // Emptiness is ruled out first because s[0] and begin() + 1 need at least one character. The
  // limit of 32 is the first letter plus up to 31 more.
  if (s.empty() || s.size() > 32 || !isLower(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return isLower(c) || isDigit(c) || c == '_'; });
}

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$
bool validCommandName(std::string_view s) {
  if (s.empty() || s.size() > 64 || !isAlnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

// An exact match: a manifest that names any other platform is refused as a whole by validate, so a
// new platform has to be added here first.
bool validPlatform(std::string_view s) {
  return s == "linux/amd64" || s == "linux/arm64";
}

// ---- Repeated keys and trailing data, checked on the token stream before decoding. ----

class RepeatCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Set by the callback that stops the parse; noRepeats reads it afterwards.
  std::optional<core::Error> error;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // Each open object or list has its own level, so {"a":{"x":1},"b":{"x":2}} passes while
    // {"x":1,"x":2} does not.
    stack_.emplace_back();
    stack_.back().isObject = true;
    return true;
  }
  bool key(string_t& k) override {
    if (!stack_.back().keys.insert(k).second) {
      error =
          malformed(fmt::format("{}: the key {} is repeated", ErrMalformed.text, core::quote(k)));
      return false;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    stack_.emplace_back();
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The parser also reports text after the top-level value as a parse error; complete_ tells
    // that case from an error inside the value.
    if (complete_)
      error = malformed(fmt::format("{}: data after the value", ErrMalformed.text));
    else
      error = core::Error("read: " + core::jsonErrorText(ex));
    return false;
  }

 private:
  struct Level {
    bool isObject = false;
    std::set<std::string> keys;
  };
  // Called after every scalar and every closed container. With no level left open, what just ended
  // was the document's top-level value.
  bool value() {
    if (stack_.empty()) complete_ = true;
    return true;
  }
  bool close() {
    // The level is popped before value() looks at the stack; otherwise closing the outermost
    // container would not count as completing the document.
    stack_.pop_back();
    return value();
  }
  std::vector<Level> stack_;
  bool complete_ = false;
};

core::Status noRepeats(std::string_view doc) {
  RepeatCheck check;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(doc, &check);
  } catch (const std::exception& e) {
    check.error = core::Error("read: " + core::jsonErrorText(e));
  }
  if (ok && !check.error) return {};
  // A fallback for a parse that stopped without leaving a reason, since the error is dereferenced
  // below.
  if (!check.error) check.error = core::Error("read: unexpected end of input");
  return core::fail(core::Error::wrapping(
      fmt::format("{}: {}", ErrInvalid.text, check.error->text()), {ErrInvalid, *check.error}));
}

// ---- Strict decoding: every member must be known and of its type. ----

using Json = core::Json;

// Where a value sits in the document, for decoding messages.
std::string at(const std::string& path, std::string_view member) {
  // Builds dotted paths for messages: at("agents", "x") gives "agents.x", and an empty path gives
  // the member name alone.
  return path.empty() ? std::string(member) : path + "." + std::string(member);
}

const char* kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "text";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_float:
      return "a fraction";
    default:
      return "a number";
  }
}

// Thrown from any depth of the readers and caught in decode, which turns it into an error result.
// It does not derive from std::exception, so decode needs its own handler for it.
struct DecodeError {
  std::string text;
};

[[noreturn]] void wrongType(const std::string& path, const Json& j, std::string_view want) {
  throw DecodeError{
      fmt::format("{}: want {}, found {}", path.empty() ? "the document" : path, want, kindOf(j))};
}

void readText(const Json& j, const std::string& path, std::string& out) {
  // Null leaves the target as it was, here and in the other readers, so a null member reads like
  // an absent one.
  if (j.is_null()) return;
  if (!j.is_string()) wrongType(path, j, "text");
  out = j.get<std::string>();
}

void readInt(const Json& j, const std::string& path, std::int64_t& out) {
  if (j.is_null()) return;
  // The JSON library stores non-negative integers as unsigned. The bound is checked before the
  // cast because 9223372036854775808, one above the largest signed value, would otherwise turn
  // negative.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw DecodeError{fmt::format("{}: the number {} is out of range", path, u)};
    out = static_cast<std::int64_t>(u);
    return;
  }
  // A number written with a fraction is refused even when it is whole: 1.0 gives "want an integer,
  // found a fraction".
  if (!j.is_number_integer()) wrongType(path, j, "an integer");
  out = j.get<std::int64_t>();
}

void readInt(const Json& j, const std::string& path, int& out) {
  // Starts from the current value so that null, which the 64-bit overload skips, writes the same
  // value back. A number such as 2147483648 passes that overload and is refused by the range check
  // here.
  std::int64_t v = out;
  readInt(j, path, v);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw DecodeError{fmt::format("{}: the number {} is out of range", path, v)};
  out = static_cast<int>(v);
}

// Calls `member(name, value)` for each member of an object (null reads as an empty object).
template <class F>
void readObject(const Json& j, const std::string& path, F&& member) {
  if (j.is_null()) return;
  if (!j.is_object()) wrongType(path, j, "an object");
  for (auto it = j.begin(); it != j.end(); ++it) member(it.key(), it.value());
}

// Members of a record: each must be one of `known`.
template <class F>
void readRecord(const Json& j, const std::string& path,
                std::initializer_list<std::string_view> known, F&& member) {
  // The known list and the handler's name tests have to be kept in step: a name listed without a
  // test would be accepted and its value silently dropped.
  readObject(j, path, [&](const std::string& name, const Json& v) {
    if (std::find(known.begin(), known.end(), name) == known.end())
      throw DecodeError{path.empty()
                            ? fmt::format("unknown member {}", core::quote(name))
                            : fmt::format("{}: unknown member {}", path, core::quote(name))};
    member(name, v);
  });
}

template <class F>
void readList(const Json& j, const std::string& path, F&& item) {
  if (j.is_null()) return;
  if (!j.is_array()) wrongType(path, j, "a list");
  // Items get indexed paths, so a fault in the second file of a package is reported under
  // "artifacts[1]".
  for (std::size_t i = 0; i < j.size(); i++) item(fmt::format("{}[{}]", path, i), j[i]);
}

void readTextMap(const Json& j, const std::string& path, std::map<std::string, std::string>& out) {
  readObject(j, path, [&](const std::string& k, const Json& v) {
    // A null entry still creates its key, with empty text. For a command, validatePackage then
    // refuses the empty path; in env the empty text stays.
    std::string s;
    readText(v, at(path, k), s);
    out[k] = std::move(s);
  });
}

// Entries whose value was null: such entries are refused by validation, not by decoding.
struct Nulls {
  std::set<std::string> agents;
  // This set matters most: a version written as {} has no platforms and is valid, and once decoded
  // a null version looks just the same. Null agents and platforms would also fail other checks,
  // but through these sets the message names the entry.
  std::set<std::pair<std::string, std::string>> versions;
  std::set<std::tuple<std::string, std::string, std::string>> platforms;
};

void readArtifact(const Json& j, const std::string& path, Artifact& a) {
  readRecord(j, path, {"url", "sha256", "size", "dest", "strip", "kind"},
             [&](const std::string& k, const Json& v) {
               auto p = at(path, k);
               if (k == "url") readText(v, p, a.url);
               if (k == "sha256") readText(v, p, a.sha256);
               if (k == "size") readInt(v, p, a.size);
               if (k == "dest") readText(v, p, a.dest);
               if (k == "strip") readInt(v, p, a.strip);
               if (k == "kind") readText(v, p, a.kind);
             });
}

void readPackage(const Json& j, const std::string& path, Package& pkg) {
  readRecord(j, path, {"artifacts", "bin", "path", "env"},
             [&](const std::string& k, const Json& v) {
               auto p = at(path, k);
               if (k == "artifacts")
                 readList(v, p, [&](const std::string& ip, const Json& item) {
                   // The item is appended before it is read, so a null item leaves an empty
                   // artifact behind, which validatePackage refuses for its empty address.
                   readArtifact(item, ip, pkg.artifacts.emplace_back());
                 });
               if (k == "bin") readTextMap(v, p, pkg.bin);
               if (k == "path")
                 readList(v, p, [&](const std::string& ip, const Json& item) {
                   readText(item, ip, pkg.path.emplace_back());
                 });
               if (k == "env") readTextMap(v, p, pkg.env);
             });
}

void readVersion(const Json& j, const std::string& path, const std::string& agent,
                 const std::string& version, Version& out, Nulls& nulls) {
  readRecord(j, path, {"released", "platforms"}, [&](const std::string& k, const Json& v) {
    auto p = at(path, k);
    if (k == "released") readText(v, p, out.released);
    if (k == "platforms")
      readObject(v, p, [&](const std::string& platform, const Json& pv) {
        // The null is noted before readPackage, which would turn it into an ordinary empty
        // package. The entry is created in either case, so validate comes across it in its loop.
        if (pv.is_null()) nulls.platforms.emplace(agent, version, platform);
        readPackage(pv, at(p, platform), out.platforms[platform]);
      });
  });
}

void readAgent(const Json& j, const std::string& path, const std::string& agent, Agent& out,
               Nulls& nulls) {
  readRecord(j, path, {"recommended", "versions"}, [&](const std::string& k, const Json& v) {
    auto p = at(path, k);
    if (k == "recommended") readText(v, p, out.recommended);
    if (k == "versions")
      readObject(v, p, [&](const std::string& version, const Json& vv) {
        if (vv.is_null()) nulls.versions.emplace(agent, version);
        readVersion(vv, at(p, version), agent, version, out.versions[version], nulls);
      });
  });
}

// Turns everything the readers throw into an error result, so no exception from them reaches
// Parse. The manifest is returned only when the whole document was read.
core::Result<Manifest> decode(std::string_view doc, Nulls& nulls) {
  auto j = core::parseJson(doc);
  if (!j) return core::fail(j.error());
  Manifest m;
  try {
    readRecord(*j, "", {"schema", "sequence", "generated", "agents"},
               [&](const std::string& k, const Json& v) {
                 if (k == "schema") readInt(v, k, m.schema);
                 if (k == "sequence") readInt(v, k, m.sequence);
                 if (k == "generated") readText(v, k, m.generated);
                 if (k == "agents")
                   readObject(v, k, [&](const std::string& agent, const Json& av) {
                     if (av.is_null()) nulls.agents.insert(agent);
                     readAgent(av, at(k, agent), agent, m.agents[agent], nulls);
                   });
               });
  } catch (const DecodeError& e) {
    return core::fail(core::Error(e.text));
  } catch (const std::exception& e) {
    return core::fail(core::Error(core::jsonErrorText(e)));
  }
  return m;
}

// ---- Validation. ----

core::Status validatePackage(const Package& p) {
  const auto m = ErrMalformed.text;
  // An empty list is refused here, so the loop below has at least one file to check. Files are
  // numbered from 0 in the messages.
  if (p.artifacts.empty()) return core::fail(malformed(fmt::format("{}: no files", m)));
  for (std::size_t i = 0; i < p.artifacts.size(); i++) {
    const Artifact& a = p.artifacts[i];
    if (!a.url.starts_with("https://") && !a.url.starts_with("http://") &&
        !a.url.starts_with("file://"))
      return core::fail(
          malformed(fmt::format("{}: file {}: {} is not an address", m, i, core::quote(a.url))));
    if (!core::isSHA256Hex(a.sha256))
      return core::fail(
          malformed(fmt::format("{}: file {}: the sha256 is not 64 hex digits", m, i)));
    if (a.size <= 0) return core::fail(malformed(fmt::format("{}: file {}: no size", m, i)));
    // Kind, dest and strip may be left out; empty text passes here and in the dest check, and
    // strip may be 0 to 4.
    if (!a.kind.empty() && a.kind != "tgz" && a.kind != "file")
      return core::fail(malformed(fmt::format("{}: file {}: kind {}", m, i, core::quote(a.kind))));
    if (!a.dest.empty() && !SafeRel(a.dest))
      return core::fail(malformed(fmt::format("{}: file {}: dest {} leaves the install directory",
                                              m, i, core::quote(a.dest))));
    if (a.strip < 0 || a.strip > 4)
      return core::fail(malformed(fmt::format("{}: file {}: strip {}", m, i, a.strip)));
  }
  // SafeRel refuses empty text, so a command needs a path as well as a valid name.
  for (const auto& [name, path] : p.bin)
    if (!validCommandName(name) || !SafeRel(path))
      return core::fail(
          malformed(fmt::format("{}: command {} at {}", m, core::quote(name), core::quote(path))));
  if (p.bin.empty()) return core::fail(malformed(fmt::format("{}: no command", m)));
  for (const auto& path : p.path)
    if (!SafeRel(path))
      return core::fail(
          malformed(fmt::format("{}: path {} leaves the install directory", m, core::quote(path))));
  return {};
}

// Checks from the outside in and stops at the first fault, so the message names one entry. A
// manifest without agents passes.
core::Status validate(const Manifest& man, const Nulls& nulls) {
  const auto v = ErrInvalid.text;
  if (man.schema != kSchema)
    return core::fail(
        invalid(fmt::format("{}: schema {}, this code reads {}", v, man.schema, kSchema)));
  for (const auto& [name, agent] : man.agents) {
    if (!validAgentName(name) || nulls.agents.contains(name))
      return core::fail(invalid(fmt::format("{}: agent {}", v, core::quote(name))));
    // This also refuses an agent without versions, since no recommendation can then match.
    if (!agent.versions.contains(agent.recommended))
      return core::fail(
          invalid(fmt::format("{}: {} recommends {}, which is not one of its versions", v, name,
                              core::quote(agent.recommended))));
    for (const auto& [version, ver] : agent.versions) {
      if (!ValidVersion(version) || nulls.versions.contains({name, version}))
        return core::fail(invalid(fmt::format("{}: {} version {}", v, name, core::quote(version))));
      for (const auto& [platform, pkg] : ver.platforms) {
        if (!validPlatform(platform) || nulls.platforms.contains({name, version, platform}))
          return core::fail(invalid(
              fmt::format("{}: {} {} platform {}", v, name, version, core::quote(platform))));
        // The package's own error is kept as a cause beside ErrInvalid, and its text follows the
        // agent, version and platform in the message.
        if (auto st = validatePackage(pkg); !st)
          return core::fail(core::Error::wrapping(
              fmt::format("{}: {} {} {}: {}", v, name, version, platform, st.error().text()),
              {ErrInvalid, st.error()}));
      }
    }
  }
  return {};
}

// ---- Canonical encoding. ----

void appendText(std::string& out, std::string_view s) {
  // The escaping decides the hashes: any change to which characters are escaped, or how, changes
  // the hash of each package whose text contains them.
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    std::size_t n = core::utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    std::string_view ch = s.substr(i, n);
    // The line and paragraph separators are escaped although they are valid UTF-8; other
    // multi-byte characters are copied unchanged.
    if (ch == "\u2028")
      out += "\\u2028";
    else if (ch == "\u2029")
      out += "\\u2029";
    else
      out += ch;
    i += n;
  }
  out += '"';
}

void appendTextMap(std::string& out, const std::map<std::string, std::string>& m) {
  out += '{';
  bool first = true;
  // std::map iterates in key order, so {"b":"1","a":"2"} and {"a":"2","b":"1"} in a document
  // encode to the same text.
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    appendText(out, k);
    out += ':';
    appendText(out, v);
  }
  out += '}';
}

void appendArtifact(std::string& out, const Artifact& a) {
  out += "{\"url\":";
  appendText(out, a.url);
  out += ",\"sha256\":";
  appendText(out, a.sha256);
  out += ",\"size\":";
  out += std::to_string(a.size);
  // Optional members are left out at their empty or zero value, so "strip":0 and no strip at all
  // give the same hash. The order of the members is part of the encoding too.
  if (!a.dest.empty()) {
    out += ",\"dest\":";
    appendText(out, a.dest);
  }
  if (a.strip != 0) out += ",\"strip\":" + std::to_string(a.strip);
  if (!a.kind.empty()) {
    out += ",\"kind\":";
    appendText(out, a.kind);
  }
  out += '}';
}

void appendPackage(std::string& out, const Package& p) {
  out += "{\"artifacts\":";
  // Artifacts and bin are written as null when empty, while path and env are omitted. An empty
  // package encodes as {"artifacts":null,"bin":null}.
  if (p.artifacts.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < p.artifacts.size(); i++) {
      if (i > 0) out += ',';
      appendArtifact(out, p.artifacts[i]);
    }
    out += ']';
  }
  out += ",\"bin\":";
  if (p.bin.empty())
    out += "null";
  else
    appendTextMap(out, p.bin);
  if (!p.path.empty()) {
    out += ",\"path\":[";
    for (std::size_t i = 0; i < p.path.size(); i++) {
      if (i > 0) out += ',';
      appendText(out, p.path[i]);
    }
    out += ']';
  }
  if (!p.env.empty()) {
    out += ",\"env\":";
    appendTextMap(out, p.env);
  }
  out += '}';
}

// ---- Signatures. ----

bool verifies(const Key& key, std::string_view doc, std::string_view sig) {
  // The key holds its OpenSSL object as a void pointer, so the cast has to match the type parseKey
  // stored.
  auto* pkey = static_cast<EVP_PKEY*>(key.pkey.get());
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1)
    return false;
  // Only 1 means a match. A wrong signature gives 0 and a malformed one may give a negative value,
  // so testing for non-zero would accept errors.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(doc.data()), doc.size()) == 1;
}

// Lets a signature carry a trailing newline. For " abc\n" the first kept index is 1 and the last
// 3, which gives the 3 characters "abc"; blank text gives an empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Starts with a letter or digit and holds at most 64 characters, so "1.2.3+build-4" passes while
// "-1" and "1/2" do not.
bool ValidVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || !isAlnum(v[0]) || v == "." || v == "..") return false;
  return std::all_of(v.begin() + 1, v.end(), [](char c) {
    return isAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
  });
}

// Accepts a relative path only if it is already in its clean form, apart from one trailing slash.
// "a/b" and "a/b/" pass; "a//b", "./a" and "a/../b" are refused although they stay inside, because
// their clean forms "a/b", "a" and "b" differ from the input. "." passes as the directory itself.
bool SafeRel(std::string_view p) {
  if (p.empty() || p.find('\0') != std::string_view::npos ||
      p.find('\\') != std::string_view::npos || p.starts_with('/'))
    return false;
  // Lexical clean of a relative path.
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements that could not be folded
  std::string_view rest = p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it; with nothing left to cancel it points above the
      // starting directory and is counted.
      if (parts.empty())
        dotdots++;
      else
        parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  if (dotdots > 0) return false;  // the clean form is ".." or begins with "../"
  std::string clean;
  for (auto e : parts) {
    if (!clean.empty()) clean += '/';
    clean += e;
  }
  // Reached when every element was "." or cancelled out. "a/.." becomes "." here and then fails
  // the comparison, while "." itself passes.
  if (clean.empty()) clean = ".";
  std::string_view given = p;
  if (given.ends_with('/')) given.remove_suffix(1);
  return given == clean;
}

std::string EncodePackage(const Package& p) {
  std::string out;
  appendPackage(out, p);
  return out;
}

// Taken over the canonical text and not the document's bytes, so whitespace and member order in
// the manifest do not affect it.
std::string Package::Hash() const {
  return core::sha256Hex(EncodePackage(*this));
}

// Covers the platforms and their packages but not the release date, so changing only the date
// keeps the hash.
std::string Version::Hash() const {
  std::string out;
  if (platforms.empty()) {
    out = "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [name, pkg] : platforms) {
      if (!first) out += ',';
      first = false;
      appendText(out, name);
      out += ':';
      appendPackage(out, pkg);
    }
    out += '}';
  }
  return core::sha256Hex(out);
}

core::Result<Package> Manifest::Lookup(std::string_view agent, std::string_view version,
                                       std::string_view platform) const {
  auto notIn = [](std::string text) {
    return core::fail(core::Error::wrapping(std::move(text), {ErrNotInManifest}));
  };
  const auto n = ErrNotInManifest.text;
  // Each level is looked up in turn, so the message names the first part that is missing: the
  // agent, its version or the platform. A hit returns a copy of the package.
  auto a = agents.find(std::string(agent));
  if (a == agents.end()) return notIn(fmt::format("{}: agent {}", n, core::quote(agent)));
  auto v = a->second.versions.find(std::string(version));
  if (v == a->second.versions.end()) return notIn(fmt::format("{}: {} {}", n, agent, version));
  auto p = v->second.platforms.find(std::string(platform));
  if (p == v->second.platforms.end())
    return notIn(fmt::format("{}: {} {} for {}", n, agent, version, platform));
  return p->second;
}

std::string Manifest::Recommended(std::string_view agent) const {
  auto a = agents.find(std::string(agent));
  // Empty means the agent is unknown; in a manifest that came through Parse, a known agent's
  // recommendation is one of its versions.
  return a == agents.end() ? std::string() : a->second.recommended;
}

std::vector<std::string> Manifest::VersionsOf(std::string_view agent) const {
  std::vector<std::string> out;
  auto a = agents.find(std::string(agent));
  if (a == agents.end()) return out;
  for (const auto& [v, _] : a->second.versions) out.push_back(v);
  const auto& versions = a->second.versions;
  std::sort(out.begin(), out.end(), [&](const std::string& x, const std::string& y) {
    const auto& rx = versions.at(x).released;
    const auto& ry = versions.at(y).released;
    // Latest date first, compared as text, so versions without a date come last. Ties go by
    // version text in descending order, which puts "1.9" ahead of "1.10".
    if (rx != ry) return rx > ry;
    return x > y;
  });
  return out;
}

// An unknown agent or version gives empty text, which differs from every real hash.
std::string Manifest::VersionHash(std::string_view agent, std::string_view version) const {
  auto a = agents.find(std::string(agent));
  if (a == agents.end()) return {};
  auto v = a->second.versions.find(std::string(version));
  if (v == a->second.versions.end()) return {};
  return v->second.Hash();
}

core::Result<Manifest> Parse(std::string_view doc) {
  // Comes before decoding so that no value is taken from a document in which one object repeats a
  // key.
  TRY(noRepeats(doc));
  Nulls nulls;
  auto m = decode(doc, nulls);
  if (!m)
    return core::fail(core::Error::wrapping(
        fmt::format("{}: {}", ErrInvalid.text, m.error().text()), {ErrInvalid, m.error()}));
  TRY(validate(*m, nulls));
  return m;
}

// The signature covers the exact bytes of doc, so they must reach this call unchanged, whitespace
// included. Parsing starts only after a key has matched, and a signed document can still fail with
// ErrInvalid.
core::Result<Manifest> Verify(std::string_view doc, std::string_view sig, const Keys& keys) {
  auto raw = core::decodeBase64(trimSpace(sig));
  if (!raw)
    return core::fail(core::Error::wrapping(
        fmt::format("{}: the signature is not base64", ErrBadSignature.text), {ErrBadSignature}));
  // One matching key is enough, and its position in the list does not matter. An empty key list
  // ends in ErrBadSignature.
  for (const Key& key : keys)
    if (verifies(key, doc, *raw)) return Parse(doc);
  return core::fail(ErrBadSignature);
}

}  // namespace jelbo::agentmanifest
