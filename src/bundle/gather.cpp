#include "bundle/gather.hpp"

#include <stdlib.h>

#include <filesystem>
#include <set>

#include "agentmanifest/manifest.hpp"
#include "core/files.hpp"
#include "toolchain/cache.hpp"

namespace jelbo::bundle {

core::Result<Gathered> toolchainInput(const GatherOptions& opts, const core::Context& ctx,
                                      Progress* progress) {
  auto trusted = agentmanifest::Trusted();
  if (!trusted) return core::fail(core::wrapw(trusted.error(), "the built-in manifest keys: %w"));
  agentmanifest::Keys keys = *trusted;
  if (!opts.manifestKeyFile.empty()) {
    auto pem = core::readFile(opts.manifestKeyFile);
    if (!pem) return core::fail(core::wrapw(pem.error(), "read --manifest-key-file: %w"));
    auto extra = agentmanifest::ParseKeys(*pem);
    if (!extra) return core::fail(core::wrapw(extra.error(), "--manifest-key-file: %w"));
    keys.insert(keys.end(), extra->begin(), extra->end());
  }

  agentmanifest::Source source;
  source.URL = opts.manifestURL;
  source.keys = keys;
  source.HTTP = opts.http;
  auto manifest = source.Get(ctx);
  if (!manifest)
    return core::fail(core::wrapw(
        manifest.error(),
        "read the agent manifest {} (use --no-toolchains to leave the agent software out): %w",
        opts.manifestURL));

  std::string base = opts.tempDir;
  if (base.empty()) {
    const char* t = ::getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  std::string tmpl = core::joinPath(base, "jelbo-toolchains-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr)
    return core::fail(core::wrapw(core::sysError("mkdtemp", tmpl, errno),
                                  "make a directory for the agent software: %w"));
  std::string dir = tmpl;
  auto cleanup = [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  auto cache = std::make_shared<toolchain::Cache>();
  cache->Dir = dir;
  cache->HTTP = opts.http;

  Gathered g;
  g.cleanup = cleanup;
  auto [doc, sig] = source.Verified();
  g.input.manifest = doc;
  g.input.signature = sig;
  std::set<std::string> seen;
  for (const auto& [agent, _] : manifest->agents) {
    std::string version = manifest->Recommended(agent);
    for (const std::string& platform : opts.platforms) {
      auto pkg = manifest->Lookup(agent, version, platform);
      if (!pkg) {
        if (core::is(pkg.error(), agentmanifest::ErrNotInManifest)) continue;
        cleanup();
        return core::fail(core::wrapw(pkg.error(), "{} {}: %w", agent, version));
      }
      if (progress) {
        if (auto st =
                progress->line(fmt::format("fetching {} {} for {}\n", agent, version, platform));
            !st) {
          cleanup();
          return core::fail(core::wrapw(st.error(), "write progress: %w"));
        }
      }
      if (auto st = cache->Fetch(ctx, agent, version, *pkg); !st) {
        cleanup();
        return core::fail(core::wrapw(st.error(), "{} {}: %w", agent, version));
      }
      for (const agentmanifest::Artifact& a : pkg->artifacts) {
        if (!seen.insert(a.sha256).second) continue;
        ToolchainFileInput f;
        f.file = {agent, version, platform, a.sha256, a.size};
        f.open = [cache, agent, version, sha = a.sha256]() -> core::Result<ByteReader> {
          auto file = cache->Open(agent, version, sha);
          if (!file) return core::fail(file.error());
          std::shared_ptr<std::FILE> fp(file->release(), [](std::FILE* p) {
            if (p) std::fclose(p);
          });
          return ByteReader([fp](char* buf, std::size_t n) -> core::Result<std::size_t> {
            std::size_t k = std::fread(buf, 1, n, fp.get());
            if (k == 0 && std::ferror(fp.get())) return core::fail(core::Error("read error"));
            return k;
          });
        };
        g.input.files.push_back(std::move(f));
      }
    }
  }
  return g;
}

}  // namespace jelbo::bundle
