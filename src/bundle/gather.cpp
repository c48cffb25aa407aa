/*
 * Gathers the agent software for a bundle: it reads the signed agent manifest, downloads the
 * recommended version of each agent for the requested platforms into a temporary directory, and
 * returns openers for the files. Requests that cannot be met are refused before that directory is
 * made. The directory is guarded by a locked file, by which a later run tells a leftover from one
 * in use. The files are read only when the bundle is written, so the returned cleanup must run
 * after that and not before.
 */
#include "bundle/gather.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include "agentmanifest/manifest.hpp"
#include "core/files.hpp"
#include "core/fspath.hpp"
#include "core/strings.hpp"
#include "sys/files.hpp"
#include "toolchain/cache.hpp"

namespace jelbo::bundle {
namespace {

// Used both to name new download directories and to recognise old ones, so changing it would leave
// earlier leftovers in place.
constexpr std::string_view kDownloadPrefix = "jelbo-toolchains-";
// The file in a download directory that its create keeps locked while it lives.
constexpr const char* kHeld = ".held";

// Removes download directories of earlier creates below `base` that no live process holds (the
// create was killed before it could clean up). Directories without the lock file are left.
void removeLeftovers(const std::string& base) {
  // Errors are not reported: clearing up is a courtesy, and failing at it must not stop a new
  // bundle.
  std::error_code ec;
  // Names are collected first and removed after the loop, so the directory is not changed while it
  // is being iterated.
  std::vector<std::string> gone;
  for (std::filesystem::directory_iterator it(core::fsPath(base), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = core::pathText(it->path().filename());
    if (!name.starts_with(kDownloadPrefix)) continue;
    std::string dir = core::joinPath(base, name);
    // The base may be shared with other users, so a matching name alone is not enough to delete a
    // directory.
    if (!sys::isOwnDirectory(dir)) continue;
    std::string held = core::joinPath(dir, kHeld);
    auto fd = sys::openFile(held, sys::OpenFor::Read, 0600, sys::Links::Refuse);
    if (!fd) continue;
    // Does not wait: a lock that is refused means a live create still uses the directory. A lock
    // is released when its process ends, however it ends, which is why getting it marks a
    // leftover.
    auto free = sys::lockFile(*fd, sys::LockKind::Exclusive, sys::LockWait::No, held);
    sys::closeQuietly(*fd);
    if (free && *free) gone.push_back(dir);
  }
  for (const std::string& dir : gone) std::filesystem::remove_all(core::fsPath(dir), ec);
}

// Locks a new download directory for as long as the returned descriptor is open. The lock file
// appears under its name only once locked, so no other create can take the directory for a
// leftover in between.
std::shared_ptr<int> hold(const std::string& dir) {
  // On failure null is returned and gathering goes on; without a .held file the directory is
  // simply never taken for a leftover.
  std::string temp = core::joinPath(dir, ".held-new");
  auto fd = sys::openFile(temp, sys::OpenFor::CreateNew, 0600);
  if (!fd) return nullptr;
  auto locked = sys::lockFile(*fd, sys::LockKind::Exclusive, sys::LockWait::Yes, temp);
  // The lock belongs to the open file and not to its name, so it survives the rename.
  if (!locked || !*locked || !sys::renameFile(temp, core::joinPath(dir, kHeld))) {
    sys::closeQuietly(*fd);
    return nullptr;
  }
  // Closing the descriptor releases the lock, which happens when the last copy of this pointer is
  // gone.
  return std::shared_ptr<int>(new int(*fd), [](int* p) {
    sys::closeQuietly(*p);
    delete p;
  });
}

}  // namespace

core::Result<Gathered> toolchainInput(const GatherOptions& opts, const core::Context& ctx,
                                      Progress* progress) {
  // Keys from the option are added to the built-in ones and do not replace them.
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

  // A platform none of the recommended versions is built for would carry nothing: refuse it,
  // naming those the manifest has.
  std::set<std::string> offered;
  for (const auto& [agent, a] : manifest->agents)
    if (auto v = a.versions.find(manifest->Recommended(agent)); v != a.versions.end())
      for (const auto& [platform, _] : v->second.platforms) offered.insert(platform);
  // Lists the offered platforms for error messages, sorted because they come from a set:
  // "linux/amd64, linux/arm64", or "none".
  auto known = [&] {
    std::string out;
    for (const std::string& p : offered) out += (out.empty() ? "" : ", ") + p;
    return out.empty() ? std::string("none") : out;
  };
  if (opts.platforms.empty())
    return core::fail(
        core::errorf("--platform: no platform given; the agent manifest has {}", known()));
  // One agent with software for the platform is enough. Agents that lack it are skipped later,
  // which is why the download loop tolerates a missing entry.
  for (const std::string& platform : opts.platforms) {
    bool carried = false;
    for (const auto& [agent, _] : manifest->agents)
      if (manifest->Lookup(agent, manifest->Recommended(agent), platform)) carried = true;
    if (!carried)
      return core::fail(
          core::errorf("--platform {}: the agent manifest has no software for it; it has {}",
                       core::quote(platform), known()));
  }

  std::string base = opts.tempDir.empty() ? sys::tempDir(core::processEnv()) : opts.tempDir;
  removeLeftovers(base);
  auto made = sys::makeTempDir(base, std::string(kDownloadPrefix));
  if (!made)
    return core::fail(core::wrapw(made.error(), "make a directory for the agent software: %w"));
  std::string dir = *made;
  auto held = hold(dir);
  // Holds a copy of the lock, so the directory stays claimed for as long as the caller keeps the
  // cleanup. From here on, each error return must call it, or the downloads stay on disk.
  auto cleanup = [dir, held] {
    std::error_code ec;
    std::filesystem::remove_all(core::fsPath(dir), ec);
  };
  auto cache = std::make_shared<toolchain::Cache>();
  cache->Dir = dir;
  cache->HTTP = opts.http;

  Gathered g;
  g.cleanup = cleanup;
  // Taken after Get has succeeded; these exact bytes go into the bundle, so that the signature
  // still matches when it is checked later.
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
        // An artifact shared by several packages is listed once, under the agent and platform that
        // came first.
        if (!seen.insert(a.sha256).second) continue;
        ToolchainFileInput f;
        f.file = {agent, version, platform, a.sha256, a.size};
        // Nothing is opened yet, so a long list does not use up file descriptors. The cache is
        // captured by shared pointer because the opener outlives this function.
        f.open = [cache, agent, version, sha = a.sha256]() -> core::Result<ByteReader> {
          auto file = cache->Open(agent, version, sha);
          if (!file) return core::fail(file.error());
          // A ByteReader has to be copyable, so the file is held by a shared pointer and closed
          // with the last copy of the reader.
          std::shared_ptr<std::FILE> fp(file->release(), [](std::FILE* p) {
            if (p) std::fclose(p);
          });
          return ByteReader([fp](char* buf, std::size_t n) -> core::Result<std::size_t> {
            std::size_t k = std::fread(buf, 1, n, fp.get());
            // A short read is returned as it is; zero bytes mean the end of the file unless the
            // stream reports an error.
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
