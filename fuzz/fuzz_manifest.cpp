// Fuzzes the strict reading of signed agent manifests and of trusted key files. Whatever parses
// must survive the canonical encoding: a package written out and read back has the same hash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agentmanifest/manifest.hpp"

namespace {

using namespace jelbo::agentmanifest;

bool isHash(const std::string& h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  (void)SafeRel(in);
  (void)ValidVersion(in);
  (void)ParseKeys(in);
  (void)Verify(in, in, {});

  auto m = Parse(in);
  if (!m) {
    if (!jelbo::core::is(m.error(), ErrInvalid)) __builtin_trap();
    return 0;
  }
  if (m->schema != 1) __builtin_trap();
  for (const auto& [name, agent] : m->agents) {
    if (m->Recommended(name) != agent.recommended) __builtin_trap();
    if (m->VersionsOf(name).size() != agent.versions.size()) __builtin_trap();
    for (const auto& [version, v] : agent.versions) {
      if (!isHash(m->VersionHash(name, version))) __builtin_trap();
      for (const auto& [platform, pkg] : v.platforms) {
        auto found = m->Lookup(name, version, platform);
        if (!found) __builtin_trap();
        // The encoded package, read back inside a minimal document, hashes the same.
        std::string again = R"({"schema":1,"agents":{"a":{"recommended":"v","versions":{"v":)"
                            R"({"platforms":{"linux/amd64":)" +
                            EncodePackage(pkg) + "}}}}}}";
        auto back = Parse(again);
        if (!back) __builtin_trap();
        auto p = back->Lookup("a", "v", "linux/amd64");
        if (!p || p->Hash() != pkg.Hash()) __builtin_trap();
      }
    }
  }
  return 0;
}
