/*
 * Turns JSON documents and headers from registries, token servers, login files and credential
 * helpers into plain structs. The JSON parsers hand a lambda to decode(), which parses the text,
 * insists on an object at the top and turns exceptions thrown while reading members into an error
 * result. The readers below it may therefore throw freely, but must run inside it. The challenge
 * parser and the base64 decoder work on raw text and do not throw for malformed input of their own
 * accord. No state is kept between calls.
 */
#include "oci/wire.hpp"

#include <cctype>

#include "core/json.hpp"
#include "core/strings.hpp"

namespace jelbo::oci::wire {

namespace {

using core::Json;

// Reports a wrong shape by throwing, so one bad descriptor makes the whole document fail in
// decode().
Descriptor readDescriptor(const Json& j) {
  if (!j.is_object()) throw Json::type_error::create(302, "a descriptor must be an object", &j);
  Descriptor d;
  core::readMember(j, "mediaType", d.mediaType);
  core::readMember(j, "digest", d.digest);
  core::readMember(j, "size", d.size);
  core::readMember(j, "artifactType", d.artifactType);
  core::readMember(j, "urls", d.urls);
  // Optional, so that inline content of zero length stays distinct from a descriptor without
  // inline content.
  std::optional<std::string> data;
  core::readMember(j, "data", data);
  if (data) {
    auto decoded = base64Decode(*data);
    if (!decoded) throw Json::other_error::create(501, "a descriptor's data is not base64", &j);
    d.data = std::move(*decoded);
  }
  if (auto it = j.find("annotations"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw Json::type_error::create(302, "annotations must be an object", &j);
    for (const auto& [k, v] : it->items()) d.annotations.emplace_back(k, v.get<std::string>());
  }
  return d;
}

std::vector<Descriptor> readDescriptors(const Json& j, const char* name, bool* present = nullptr) {
  std::vector<Descriptor> out;
  auto it = j.find(name);
  // A missing member and an explicit null both give an empty list and leave *present untouched.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array())
    throw Json::type_error::create(302, std::string(name) + " must be a list", &j);
  // Set for an empty list too, because ManifestDoc::isIndex() goes by the list being there, not by
  // what it holds.
  if (present) *present = true;
  for (const auto& e : *it) out.push_back(readDescriptor(e));
  return out;
}

std::optional<Descriptor> readOptionalDescriptor(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return readDescriptor(*it);
}

// The result type follows from what the callable returns, so each parser's lambda decides the
// struct its caller gets.
template <class F>
auto decode(std::string_view text, F&& f) -> core::Result<decltype(f(std::declval<Json&>()))> {
  auto j = core::parseJson(text);
  if (!j) return core::fail(j.error());
  if (!j->is_object()) return core::fail(core::Error("not a JSON object"));
  try {
    return f(*j);
  } catch (const std::exception& e) {
    return core::fail(core::Error(core::jsonErrorText(e)));
  }
}

}  // namespace

core::Result<ManifestDoc> parseManifest(std::string_view bytes) {
  return decode(bytes, [](const Json& j) {
    ManifestDoc m;
    core::readMember(j, "mediaType", m.mediaType);
    core::readMember(j, "artifactType", m.artifactType);
    m.config = readOptionalDescriptor(j, "config");
    m.layers = readDescriptors(j, "layers");
    m.manifests = readDescriptors(j, "manifests", &m.hasManifests);
    m.subject = readOptionalDescriptor(j, "subject");
    return m;
  });
}

// Lenient throughout: a body that is not JSON gives an empty result, and entries or members of the
// wrong type are passed over, so a caller can hand it the body of whatever failed.
RegistryErrors parseErrors(std::string_view body) {
  RegistryErrors out;
  auto r = decode(body, [](const Json& j) {
    RegistryErrors e;
    auto it = j.find("errors");
    if (it == j.end() || !it->is_array()) return e;
    for (const auto& x : *it) {
      if (!x.is_object()) continue;
      std::string code, message;
      if (auto c = x.find("code"); c != x.end() && c->is_string()) code = c->get<std::string>();
      if (auto m = x.find("message"); m != x.end() && m->is_string())
        message = m->get<std::string>();
      if (!code.empty()) e.codes.push_back(code);
      // The first message that is not empty wins, so it may belong to a later entry than the first
      // code.
      if (e.message.empty()) e.message = message;
    }
    return e;
  });
  if (r) out = std::move(*r);
  return out;
}

// Commas separate both parameters and challenges, so the "=" decides: a word followed by one is a
// parameter of the latest challenge, another word opens a new challenge. `Bearer
// realm="r",service="s", Basic realm="x"` gives "bearer" with two parameters and "basic" with one.
std::vector<Challenge> parseChallenges(std::string_view h) {
  std::vector<Challenge> out;
  std::size_t i = 0;
  auto skip = [&](bool commas) {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t' || (commas && h[i] == ','))) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < h.size() && h[i] != ' ' && h[i] != '\t' && h[i] != '=' && h[i] != ',') ++i;
    return std::string(h.substr(start, i - start));
  };
  // Each pass consumes at least one character, so a malformed header cannot keep the loop going.
  while (true) {
    skip(true);
    if (i >= h.size()) break;
    std::string word = token();
    skip(false);
    if (i < h.size() && h[i] == '=' && !out.empty() && !word.empty()) {
      ++i;
      skip(false);
      std::string value;
      if (i < h.size() && h[i] == '"') {
        ++i;
        while (i < h.size() && h[i] != '"') {
          // Drops the backslash and takes the next character as it is, so an escaped quote does
          // not end the value.
          if (h[i] == '\\' && i + 1 < h.size()) ++i;
          value += h[i++];
        }
        // Steps over the closing quote. When the header ends inside the quotes there is none, and
        // the value read so far is kept.
        if (i < h.size()) ++i;
      } else {
        std::size_t start = i;
        while (i < h.size() && h[i] != ',' && h[i] != ' ' && h[i] != '\t') ++i;
        value = std::string(h.substr(start, i - start));
      }
      out.back().params[core::toLower(word)] = std::move(value);
    } else if (i < h.size() && h[i] == '=') {
      // A token68 or a parameter without a challenge: skip to the next comma.
      while (i < h.size() && h[i] != ',') ++i;
    } else if (!word.empty()) {
      out.push_back(Challenge{core::toLower(word), {}});
    } else {
      ++i;
    }
  }
  return out;
}

core::Result<TokenAnswer> parseTokenAnswer(std::string_view body) {
  auto r = decode(body, [](const Json& j) {
    TokenAnswer t;
    core::readMember(j, "token", t.token);
    if (t.token.empty()) core::readMember(j, "access_token", t.token);
    // A lifetime that is not a number leaves expiresIn at zero instead of failing the answer.
    if (auto it = j.find("expires_in"); it != j.end() && it->is_number())
      t.expiresIn = it->get<std::int64_t>();
    core::readMember(j, "refresh_token", t.refreshToken);
    return t;
  });
  if (!r) return core::fail(core::wrap(r.error(), "read the token answer"));
  if (r->token.empty()) return core::fail(core::Error("the token answer holds no token"));
  return r;
}

core::Result<AuthConfig> parseAuthConfig(std::string_view text) {
  return decode(text, [](const Json& j) {
    AuthConfig c;
    if (auto it = j.find("auths"); it != j.end() && it->is_object()) {
      for (const auto& [key, v] : it->items()) {
        if (!v.is_object()) continue;
        AuthEntry e;
        std::string auth;
        core::readMember(v, "auth", auth);
        core::readMember(v, "username", e.username);
        core::readMember(v, "password", e.password);
        core::readMember(v, "identitytoken", e.identityToken);
        // "auth" is the base64 of "user:password" and, when present, replaces separate "username"
        // and "password" members. A bad one throws and so fails the whole file, not just this
        // entry.
        if (!auth.empty()) {
          auto decoded = base64Decode(auth);
          if (!decoded) throw Json::other_error::create(501, "an auth entry is not base64", &v);
          // The first colon divides the two, so a password may contain colons: "me:a:b" gives "me"
          // and "a:b".
          auto colon = decoded->find(':');
          if (colon == std::string::npos)
            throw Json::other_error::create(501, "an auth entry lacks the user name", &v);
          e.username = decoded->substr(0, colon);
          e.password = decoded->substr(colon + 1);
        }
        c.auths[key] = std::move(e);
      }
    }
    core::readMember(j, "credsStore", c.credsStore);
    if (auto it = j.find("credHelpers"); it != j.end() && it->is_object())
      for (const auto& [key, v] : it->items())
        if (v.is_string()) c.credHelpers[key] = v.get<std::string>();
    return c;
  });
}

core::Result<Credentials> parseHelperAnswer(std::string_view text) {
  return decode(text, [](const Json& j) {
    Credentials c;
    std::string user, secret;
    core::readMember(j, "Username", user);
    core::readMember(j, "Secret", secret);
    // With this user name the secret is an identity token, and the user name and password stay
    // empty.
    if (user == "<token>") {
      c.identityToken = secret;
    } else {
      c.username = user;
      c.password = secret;
    }
    return c;
  });
}

// The scheme has to go first, or its own slashes would end the host. Lower case matches the
// lower-cased registry that resolveCredentials looks for.
std::string authKeyHost(std::string_view key) {
  if (auto p = key.find("://"); p != std::string_view::npos) key.remove_prefix(p + 3);
  if (auto p = key.find('/'); p != std::string_view::npos) key = key.substr(0, p);
  return core::toLower(key);
}

std::optional<std::string> base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover character carries 6 bits, too few for a byte, so no valid encoding has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Old bits fall off the top of the unsigned accumulator, and the mask below keeps just the
    // byte wanted. For "TWE=", 19 and 22 make 1238 with 12 bits held; shifting right by 4 gives
    // 77, "M", and the 4 bits left join the next character.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace jelbo::oci::wire
