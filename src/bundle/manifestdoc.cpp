#include "bundle/manifestdoc.hpp"

#include <nlohmann/json.hpp>

#include "bundle/bundle.hpp"
#include "core/base64.hpp"

namespace jelbo::bundle {
namespace {

using Json = nlohmann::json;

// Absent members keep their defaults, while a present member of the wrong type makes the JSON
// library throw, so the caller must catch, as parseManifestDoc does.
Descriptor descriptor(const Json& j) {
  Descriptor d;
  if (!j.is_object()) throw std::runtime_error("a descriptor is not an object");
  d.mediaType = j.value("mediaType", "");
  d.digest = j.value("digest", "");
  d.size = j.value("size", std::int64_t{0});
  d.artifactType = j.value("artifactType", "");
  if (auto u = j.find("urls"); u != j.end() && !u->is_null())
    for (const Json& x : *u) d.urls.push_back(x.get<std::string>());
  if (auto data = j.find("data"); data != j.end() && !data->is_null()) {
    auto raw = core::decodeBase64(data->get<std::string>());
    if (!raw) throw std::runtime_error("the descriptor's data is not base64");
    d.data = std::move(*raw);
  }
  return d;
}

void skipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Skips one JSON string starting at its quote.
bool skipString(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    // Steps onto the escaped character and lets the loop pass it, so the \" inside "a\"b" does not
    // end the string.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// Skips one JSON value of a document already known to be valid.
bool skipValue(std::string_view s, std::size_t& i) {
  skipSpace(s, i);
  if (i >= s.size()) return false;
  if (s[i] == '"') return skipString(s, i);
  // Both bracket kinds share one depth, which is enough because the document is valid. Strings are
  // skipped whole, so brackets inside them don't count: {"a":"}"} ends at its last brace.
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        if (!skipString(s, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  // A number, true, false or null runs up to the next delimiter, which stays unread for the
  // caller.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n' &&
         s[i] != '\r' && s[i] != '\t')
    ++i;
  return true;
}

// The raw bytes of a top-level member of a valid JSON object (the last one when repeated).
std::optional<std::string_view> rawMember(std::string_view s, std::string_view key) {
  std::size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    skipSpace(s, i);
    if (i >= s.size() || s[i] == '}') break;
    std::size_t k = i;
    if (!skipString(s, i)) return std::nullopt;
    std::string name;
    try {
      name = Json::parse(s.substr(k, i - k)).get<std::string>();
    } catch (const Json::exception&) {
      return std::nullopt;
    }
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    skipSpace(s, i);
    std::size_t v = i;
    if (!skipValue(s, i)) return std::nullopt;
    // No early exit here: a repeated name replaces the earlier match, as it does in the JSON
    // library's own parse.
    if (name == key) found = s.substr(v, i - v);
    skipSpace(s, i);
    if (i < s.size() && s[i] == ',') ++i;
  }
  return found;
}

// The predicate type of in-toto SPDX document attestations; versioned forms begin the same.
constexpr std::string_view kSPDXPredicate = "https://spdx.dev/Document";

}  // namespace

core::Result<ManifestDoc> parseManifestDoc(std::string_view bytes) {
  try {
    Json j = Json::parse(bytes);
    if (!j.is_object()) return core::fail(core::Error("not a JSON object"));
    ManifestDoc d;
    d.mediaType = j.value("mediaType", "");
    d.artifactType = j.value("artifactType", "");
    if (auto c = j.find("config"); c != j.end() && !c->is_null()) d.config = descriptor(*c);
    if (auto l = j.find("layers"); l != j.end() && !l->is_null())
      for (const Json& x : *l) d.layers.push_back(descriptor(x));
    if (auto m = j.find("manifests"); m != j.end() && !m->is_null()) {
      // Set even for an empty list, since isImage looks at whether the list is present, not at its
      // length.
      d.manifests.emplace();
      for (const Json& x : *m) d.manifests->push_back(descriptor(x));
    }
    if (auto s = j.find("subject"); s != j.end() && !s->is_null()) d.subject = descriptor(*s);
    return d;
  } catch (const std::exception& e) {
    return core::fail(core::Error(e.what()));
  }
}

std::optional<std::string> spdxFromEnvelope(std::string_view layer) {
  try {
    Json env = Json::parse(layer);
    if (!env.is_object()) return std::nullopt;
    std::string payload;
    if (auto d = env.find("dsseEnvelope"); d != env.end() && !d->is_null()) {
      if (!d->is_object()) return std::nullopt;
      payload = d->value("payload", "");
    } else {
      payload = env.value("payload", "");
    }
    auto raw = core::decodeBase64(payload);
    if (!raw) return std::nullopt;
    Json statement = Json::parse(*raw);
    if (!statement.is_object()) return std::nullopt;
    std::string type = statement.value("predicateType", "");
    if (!type.starts_with(kSPDXPredicate)) return std::nullopt;
    // Cut from the decoded text rather than dumped from statement, because dumping would sort the
    // members and drop the original spacing.
    auto predicate = rawMember(*raw, "predicate");
    if (!predicate || predicate->empty()) return std::nullopt;
    return std::string(*predicate);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace jelbo::bundle
