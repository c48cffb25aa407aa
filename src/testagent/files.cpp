/*
 * Handles the files on both sides of a test run: it writes the given test files below one
 * directory, and afterwards finds and uploads the artifacts. WriteFiles normalises each path and
 * compares it with the directory before writing. KeepArtifacts drives the other half:
 * CollectArtifacts walks the tree and filters it through ArtifactPattern, the client returns an
 * upload for files it was offered, and each of those is sent in turn. Paths stay relative to the
 * root throughout and are joined to it again just before a file is read.
 */
#include "testagent/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace jelbo::testagent {

namespace fs = std::filesystem;

namespace {

std::string errText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Wraps the ErrPathEscapes sentinel and adds the refused path in quotes.
core::Error escapes(const std::string& p) {
  return core::wrapw(core::Error(ErrPathEscapes), "%w: \"{}\"", p);
}

// Replaces existing content. rest shrinks by what each write accepted, so short writes continue
// where they stopped and an empty file needs no write at all.
core::Status writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(core::errorf("open {}: {}", path, errText(errno)));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::fail(core::errorf("write {}: {}", path, errText(err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return core::fail(core::errorf("close {}: {}", path, errText(errno)));
  return {};
}

}  // namespace

core::Status WriteFiles(const std::string& testsDir, const std::vector<File>& files) {
  std::error_code ec;
  fs::path dir = fs::absolute(testsDir, ec);
  if (ec) return core::fail(core::errorf("tests dir: {}", ec.message()));
  dir = dir.lexically_normal();
  std::string prefix = dir.string();
  if (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The closing slash makes the comparison respect element borders: with "/jelbo/tests/", the path
  // "../tests2/x" becomes "/jelbo/tests2/x" and is refused, which a prefix without the slash would
  // let through.
  prefix += '/';
  for (const File& f : files) {
    if (f.path.empty() || f.path.front() == '/') return core::fail(escapes(f.path));
    // Normalising folds ".." away first: below "/jelbo/tests", "a/../b.txt" becomes
    // "/jelbo/tests/b.txt" and passes.
    std::string joined = (dir / f.path).lexically_normal().string();
    // Equal sizes mean the path names the directory itself, as "." does.
    if (!joined.starts_with(prefix) || joined.size() == prefix.size())
      return core::fail(escapes(f.path));
    fs::path parent = fs::path(joined).parent_path();
    fs::create_directories(parent, ec);
    if (ec) return core::fail(core::errorf("create dir for {}: {}", f.path, ec.message()));
    // Files written before a failure stay on disk.
    if (auto st = writeFile(joined, f.content); !st)
      return core::fail(core::wrapw(st.error(), "write {}: %w", f.path));
  }
  return {};
}

ArtifactPattern::ArtifactPattern(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      if (i + 2 < p.size() && p[i + 2] == '/') {
        items_.push_back({Tok::AnyDirs, 0});
        i += 2;
      } else {
        items_.push_back({Tok::Any, 0});
        i += 1;
      }
    } else if (p[i] == '*') {
      items_.push_back({Tok::Star, 0});
    } else if (p[i] == '?') {
      items_.push_back({Tok::Quest, 0});
    } else {
      items_.push_back({Tok::Lit, p[i]});
    }
  }
}

bool ArtifactPattern::match(std::string_view s) const {
  // memo[i * (n + 1) + j]: 0 unknown, 1 no, 2 yes, for items from i against s from j.
  const std::size_t n = s.size();
  // Each pair of item and text position is worked out at most once, which keeps patterns with
  // several stars from trying the same tails again and again. The extra row and column stand for
  // the end of the items and of the text.
  std::vector<char> memo((items_.size() + 1) * (n + 1), 0);
  auto rec = [&](auto& self, std::size_t i, std::size_t j) -> bool {
    // The reference stays valid through the recursion because memo never changes size.
    char& m = memo[i * (n + 1) + j];
    if (m) return m == 2;
    bool r = false;
    if (i == items_.size()) {
      // Running out of items counts only at the end of the text, so a pattern has to cover the
      // whole path.
      r = j == n;
    } else {
      const Item& it = items_[i];
      switch (it.tok) {
        case Tok::Lit:
          r = j < n && s[j] == it.c && self(self, i + 1, j + 1);
          break;
        case Tok::Quest:
          if (j < n && s[j] != '/') {
            // one character, which may take several bytes
            std::size_t k = j + 1;
            while (k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) ++k;
            r = self(self, i + 1, k);
          }
          break;
        case Tok::Star:
          // Tries the remaining items at each position, starting with an empty match, and stops at
          // the first slash. That slash is still tried as the place where the next item begins.
          for (std::size_t k = j;; ++k) {
            if (self(self, i + 1, k)) {
              r = true;
              break;
            }
            if (k == n || s[k] == '/') break;
          }
          break;
        case Tok::Any:
          // k runs up to n inclusive, so "**" may also match nothing or take the entire rest,
          // slashes included.
          for (std::size_t k = j; k <= n && !r; ++k) r = self(self, i + 1, k);
          break;
        case Tok::AnyDirs:
          // nothing, or anything up to and including a slash
          r = self(self, i + 1, j);
          for (std::size_t k = j; k < n && !r; ++k)
            if (s[k] == '/') r = self(self, i + 1, k + 1);
          break;
      }
    }
    m = r ? 2 : 1;
    return r;
  };
  return rec(rec, 0, 0);
}

std::vector<ArtifactFile> CollectArtifacts(const std::string& dir,
                                           const std::vector<std::string>& patterns) {
  std::vector<ArtifactPattern> exprs;
  for (const auto& raw : patterns) {
    std::string_view p = trimSpace(raw);
    // The paths compared below carry no "./", so a pattern that kept it could not match.
    if (p.starts_with("./")) p.remove_prefix(2);
    // A pattern containing two dots in a row is skipped, wherever they stand.
    if (p.empty() || p.find("..") != p.npos) continue;
    exprs.emplace_back(p);
    std::string_view base = p;
    if (base.ends_with('/')) base.remove_suffix(1);
    exprs.emplace_back(std::string(base) + "/**");
  }
  std::vector<ArtifactFile> out;
  if (exprs.empty()) return out;
  std::error_code ec;
  fs::path root = dir.empty() ? fs::current_path(ec) : fs::path(dir);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // An error from opening the directory or from moving on ends the walk; what was found until then
  // is still returned.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status looks at the link itself, so symbolic links are not taken for regular files.
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (!std::any_of(exprs.begin(), exprs.end(), [&](const auto& e) { return e.match(rel); }))
      continue;
    struct stat sb;
    if (::lstat(it->path().c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
        sb.st_size > kMaxArtifactBytes)
      continue;
    out.push_back({rel, contentTypeFor(it->path().filename().string()), sb.st_size});
  }
  // Sorting before the cut makes the selection depend on the paths, not on the order in which the
  // directory is read.
  std::sort(out.begin(), out.end(),
            [](const ArtifactFile& a, const ArtifactFile& b) { return a.path < b.path; });
  if (out.size() > kMaxArtifacts) out.resize(kMaxArtifacts);
  return out;
}

void KeepArtifacts(const core::Context& ctx, Client& c, Logs& logs, const std::string& dir,
                   const std::vector<std::string>& patterns) {
  auto files = CollectArtifacts(dir, patterns);
  if (files.empty()) {
    logs.Write("agent", "jelbo: no artifacts matched\n");
    return;
  }
  auto uploads = c.Artifacts(ctx, files);
  if (!uploads) {
    logs.Write("agent",
               fmt::format("jelbo: artifacts were not kept: {}\n", uploads.error().text()));
    return;
  }
  std::error_code ec;
  fs::path root = dir.empty() ? fs::current_path(ec) : fs::path(dir);
  int kept = 0;
  for (const Upload& u : *uploads) {
    // Uploads are matched by path, not by position, so they may come in another order or cover
    // fewer files. One for a path that was not offered is ignored.
    auto f = std::find_if(files.begin(), files.end(),
                          [&](const ArtifactFile& a) { return a.path == u.path; });
    if (f == files.end()) continue;
    std::string path = (root / f->path).string();
    // Checks that the file can still be opened; Put gets the path, not this descriptor. A file
    // that fails here is passed over without its own log line.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    if (auto st = c.Put(ctx, u.url, f->contentType, path, f->size); !st) {
      logs.Write("agent",
                 fmt::format("jelbo: could not keep {}: {}\n", f->path, st.error().text()));
      continue;
    }
    ++kept;
  }
  // The total counts all collected files: with three collected, two uploads granted and one of
  // those failing, the line says 1 of 3.
  logs.Write("agent", fmt::format("jelbo: kept {} of {} artifact(s)\n", kept, files.size()));
}

std::string contentTypeFor(std::string_view name) {
  // Keys hold the dot and are in lower case, because the extension is lower-cased before the
  // comparison.
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".log", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".trx", "application/xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zip", "application/zip"},
  };
  auto slash = name.rfind('/');
  // Removing the directories keeps a dot in one of them from counting as the start of an
  // extension.
  if (slash != name.npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == name.npos) return {};
  // The extension starts at the last dot, so "a.tar.gz" is looked up as ".gz".
  std::string ext(name.substr(dot));
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return {};
}

}  // namespace jelbo::testagent
