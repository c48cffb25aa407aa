// Fuzzes the readers of what registries, token servers and login files hand the registry client.
// The first byte picks the reader (m manifest or index or referrer listing, e error body,
// c WWW-Authenticate header, t token answer, a auth file, h credential helper answer); any other
// byte feeds the rest to all of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "oci/wire.hpp"

namespace {

using namespace jelbo::oci;

void manifest(std::string_view in) {
  auto m = wire::parseManifest(in);
  if (!m) return;
  // A config makes an image manifest whatever else is there.
  if (m->config && m->isIndex()) __builtin_trap();
  for (const auto& d : m->layers)
    if (d.data && wire::base64Decode(jelbo::core::encodeBase64(*d.data)) != d.data)
      __builtin_trap();
}

void challenges(std::string_view in) {
  for (const auto& c : wire::parseChallenges(in))
    if (c.scheme.empty()) __builtin_trap();
}

void token(std::string_view in) {
  auto t = wire::parseTokenAnswer(in);
  if (t && t->token.empty()) __builtin_trap();
}

void authFile(std::string_view in) {
  auto c = wire::parseAuthConfig(in);
  if (!c) return;
  for (const auto& [key, entry] : c->auths) (void)wire::authKeyHost(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'm':
      manifest(in);
      break;
    case 'e':
      (void)wire::parseErrors(in);
      break;
    case 'c':
      challenges(in);
      break;
    case 't':
      token(in);
      break;
    case 'a':
      authFile(in);
      break;
    case 'h':
      (void)wire::parseHelperAnswer(in);
      break;
    default:
      manifest(in);
      (void)wire::parseErrors(in);
      challenges(in);
      token(in);
      authFile(in);
      (void)wire::parseHelperAnswer(in);
  }
  return 0;
}
