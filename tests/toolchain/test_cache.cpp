/*
 * Runs a download cache against small HTTP servers on the loopback address and checks what ends up
 * on disk, which addresses were asked and in what order, and the exact error texts. A test usually
 * puts content on a server, describes it in a package with its hash and size, calls Fetch, then
 * reads the version directory, where each file is named by its SHA-256 beside package.json. The
 * servers record requests, which is how a test tells a download from a file already kept. Each
 * test gets a temporary directory of its own, with the cache one level below it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "net/servers.hpp"
#include "toolchain/cache.hpp"

namespace jelbo::toolchain {
namespace {

using agentmanifest::Artifact;
using agentmanifest::Package;

using core::sha256Hex;

// A download server: answers each path from its table (404 for others) and records the paths
// asked for, in order.
class FileServer {
 public:
  FileServer() {
    auto srv = std::make_unique<httplib::Server>();
    srv->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      {
        // The lock covers only the table and the record. It is released before the delay below, so
        // a slow answer holds up neither other requests nor asked().
        std::lock_guard lock(mu_);
        // Recorded before the lookup, so a path that gets a 404 counts as asked for too; the
        // mirror test relies on this.
        asked_.push_back(req.path);
        auto it = files_.find(req.path);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        // Copied under the lock, because put() may replace the entry while the answer is still
        // being sent.
        body = it->second;
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      res.set_content(body, "application/octet-stream");
    });
    // One request per connection: a server may go away while the client still holds it.
    srv->set_keep_alive_max_count(1);
    runner_ = std::make_unique<net::testpeers::ServerRunner>(std::move(srv));
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(runner_->port()) + path;
  }
  void put(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    files_[path] = body;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void clearAsked() {
    std::lock_guard lock(mu_);
    asked_.clear();
  }
  // How long a found file is held back; a 404 is sent at once. Set it before any request starts,
  // since the handler reads it without the lock.
  std::chrono::milliseconds delay_{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> asked_;
  // Declared last and so destroyed first, while the mutex, table and record that the handler uses
  // still exist.
  std::unique_ptr<net::testpeers::ServerRunner> runner_;
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart. Removing the
    // directory first clears what an earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("jelbo-cache-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Not created here: Fetch has to make it. Being one level below dir_, it leaves room for tests
    // to put files beside the cache.
    cache.Dir = (dir_ / "cache").string();
    cache.HTTP = net::newHttpClient();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An artifact served at /files/<name> with `content`.
  Artifact served(const std::string& name, const std::string& content) {
    srv.put("/files/" + name, content);
    // Hash and size are computed from the content, so the manifest and the server agree until a
    // test changes one of them.
    return Artifact{srv.url("/files/" + name),
                    sha256Hex(content),
                    static_cast<std::int64_t>(content.size()),
                    "",
                    0,
                    ""};
  }
  static Package packageOf(std::vector<Artifact> as) {
    Package p;
    p.artifacts = std::move(as);
    p.bin["coder"] = "bin/coder";
    return p;
  }
  std::filesystem::path versionDir(const std::string& v = "1.0.0") const {
    return std::filesystem::path(cache.Dir) / "coder" / v;
  }
  static std::string read(const std::filesystem::path& p) { return *core::readFile(p.string()); }
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type and keeps the permission and set-id bits: a regular file's 0100644
    // becomes 0644.
    return st.st_mode & 07777;
  }

  FileServer srv;
  Cache cache;
  std::filesystem::path dir_;
};

TEST_F(CacheTest, DownloadsChecksAndKeeps) {
  const std::string big(3 << 20, 'x');  // several pieces from the client
  Package p = packageOf({served("a.tgz", "alpha"), served("big", big)});
  p.env["K"] = "v";
  ASSERT_TRUE(cache.Fetch({}, "coder", "1.0.0", p));

  auto d = versionDir();
  EXPECT_EQ(read(d / sha256Hex("alpha")), "alpha");
  EXPECT_EQ(read(d / sha256Hex(big)), big);
  EXPECT_EQ(mode(d / sha256Hex("alpha")), 0644u);
  EXPECT_EQ(mode(d), 0755u);
  EXPECT_EQ(read(d / "package.json"), agentmanifest::EncodePackage(p));
  EXPECT_EQ(mode(d / "package.json"), 0644u);
  // A finished fetch leaves no part file behind under any name.
  for (const auto& e : std::filesystem::directory_iterator(d))
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();

  auto f = cache.Open("coder", "1.0.0", sha256Hex("alpha"));
  ASSERT_TRUE(f) << f.error().text();
  // Zeroed and longer than the content: after the 5 bytes are read, the rest still ends the string
  // built from it below.
  char buf[16] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f->get()), 5u);
  EXPECT_EQ(std::string(buf), "alpha");
}

TEST_F(CacheTest, FilesOfTheRightSizeAreNotFetchedAgain) {
  Package p = packageOf({served("a", "alpha"), served("b", "bravo")});
  ASSERT_TRUE(cache.Fetch({}, "coder", "1.0.0", p));
  auto d = versionDir();
  // Same size, other content: only the size is checked.
  { std::ofstream(d / sha256Hex("bravo"), std::ios::trunc) << "BRAVO"; }
  // Two days back, so the new time that a repeated Fetch gives package.json stands out however
  // coarse the file system's clock is.
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  std::filesystem::last_write_time(d / "package.json", old);
  srv.clearAsked();

  ASSERT_TRUE(cache.Fetch({}, "coder", "1.0.0", p));
  // BRAVO and bravo are both 5 bytes, so the changed file passes as present and stays as it is.
  // Only the time of package.json moves.
  EXPECT_TRUE(srv.asked().empty());
  EXPECT_EQ(read(d / sha256Hex("bravo")), "BRAVO");
  EXPECT_GT(std::filesystem::last_write_time(d / "package.json"), old);

  // A file of another size is fetched again.
  { std::ofstream(d / sha256Hex("alpha"), std::ios::trunc) << "alp"; }
  ASSERT_TRUE(cache.Fetch({}, "coder", "1.0.0", p));
  // "alp" has 3 bytes where the manifest says 5, so this one file is downloaded again; the other
  // still has its 5 bytes and causes no request.
  EXPECT_EQ(srv.asked(), std::vector<std::string>{"/files/a"});
  EXPECT_EQ(read(d / sha256Hex("alpha")), "alpha");
}

TEST_F(CacheTest, RefusesWhatDoesNotMatch) {
  struct Case {
    std::string label;
    std::string served;  // what the server has at /files/x
    Artifact artifact;   // what the manifest says (url filled in below)
    std::string want;    // "{}" stands for the address
    bool mismatch;
  };
  const std::string h = sha256Hex("12345");
  // No more than one byte past the stated size counts: with 5 in the manifest, the 100000-byte
  // body is reported as 6 bytes with the hash of "zzzzzz". One extra byte is enough to show that a
  // file is too long.
  const std::vector<Case> cases = {
      {"one byte more",
       "123456",
       {"", h, 5, "", 0, ""},
       "a file does not match the hash in the agent manifest: {} is " + sha256Hex("123456") +
           " (6 bytes), the manifest says " + h + " (5 bytes)",
       true},
      {"much longer",
       std::string(100000, 'z'),
       {"", h, 5, "", 0, ""},
       "a file does not match the hash in the agent manifest: {} is " + sha256Hex("zzzzzz") +
           " (6 bytes), the manifest says " + h + " (5 bytes)",
       true},
      {"shorter",
       "1234",
       {"", h, 5, "", 0, ""},
       "a file does not match the hash in the agent manifest: {} is " + sha256Hex("1234") +
           " (4 bytes), the manifest says " + h + " (5 bytes)",
       true},
      {"same size, other bytes",
       "54321",
       {"", h, 5, "", 0, ""},
       "a file does not match the hash in the agent manifest: {} is " + sha256Hex("54321") +
           " (5 bytes), the manifest says " + h + " (5 bytes)",
       true},
      {"missing", "", {"", h, 5, "", 0, ""}, "fetch {}: 404 Not Found", false},
  };
  for (const auto& c : cases) {
    // A new server for each case, so /files/x holds that case's content alone. Its port is known
    // only now, which is why the address is filled in here.
    FileServer one;
    // An empty body means the path is not put on the server at all, which gives the 404 case.
    if (!c.served.empty()) one.put("/files/x", c.served);
    Artifact a = c.artifact;
    a.url = one.url("/files/x");
    auto st = cache.Fetch({}, "coder", "1.0.0", packageOf({a}));
    ASSERT_FALSE(st) << c.label;
    std::string want = c.want;
    want.replace(want.find("{}"), 2, a.url);
    EXPECT_EQ(st.error().text(), want) << c.label;
    EXPECT_EQ(core::is(st.error(), agentmanifest::ErrHashMismatch), c.mismatch) << c.label;
    // The cases share one version directory, so a file left by one of them would also spoil the
    // checks of the next.
    EXPECT_FALSE(std::filesystem::exists(versionDir() / h)) << c.label;
    EXPECT_FALSE(std::filesystem::exists(versionDir() / (h + ".part"))) << c.label;
    EXPECT_FALSE(std::filesystem::exists(versionDir() / "package.json")) << c.label;
  }
}

TEST_F(CacheTest, LeftoversAndCancellation) {
  Artifact a = served("a", "alpha");
  // A crash during an earlier download left a longer part file.
  std::filesystem::create_directories(versionDir());
  // Longer than the 5 bytes to come: if the download wrote over it without truncating, the old
  // tail would remain and the content check below would fail.
  std::ofstream(versionDir() / (a.sha256 + ".part")) << "an older, longer, broken start";
  ASSERT_TRUE(cache.Fetch({}, "coder", "1.0.0", packageOf({a})));
  EXPECT_EQ(read(versionDir() / a.sha256), "alpha");
  EXPECT_FALSE(std::filesystem::exists(versionDir() / (a.sha256 + ".part")));

  core::Context cancelled = core::Context::detached();
  cancelled.cancel();
  Artifact b = served("b", "bravo");
  // The first file is already there with the right size, so even a cancelled fetch gets past it,
  // and the error names the second one's address.
  auto st = cache.Fetch(cancelled, "coder", "1.0.0", packageOf({a, b}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("fetch " + b.url + ": ")) << st.error().text();
  EXPECT_FALSE(std::filesystem::exists(versionDir() / b.sha256));
}

TEST_F(CacheTest, FirstFailureEndsTheFetchAndKeepsEarlierFiles) {
  Artifact good = served("a", "alpha");
  Artifact bad = served("b", "bravo");
  // The server sends 5 bytes, so a stated size of 4 makes this file fail after the first one has
  // been stored.
  bad.size = 4;
  Artifact never = served("c", "charlie");
  auto st = cache.Fetch({}, "coder", "1.0.0", packageOf({good, bad, never}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(std::filesystem::exists(versionDir() / good.sha256));
  // The third file is missing from the record: files are fetched in package order and nothing is
  // asked for after a failure. The extra parentheses keep the macro from splitting its argument at
  // the comma inside the braces.
  EXPECT_EQ(srv.asked(), (std::vector<std::string>{"/files/a", "/files/b"}));
}

TEST_F(CacheTest, MirrorFirstThenOwnAddress) {
  std::ostringstream logged;
  core::Logger log({&logged});
  cache.Log = &log;
  FileServer mirror;
  Artifact onMirror = served("m", "on the mirror");
  Artifact notOnMirror = served("n", "not on the mirror");
  Artifact wrongOnMirror = served("w", "wrong on the mirror");
  // On the mirror a file is found by its hash placed after the base address, not by the name in
  // its own address.
  mirror.put("/base/" + onMirror.sha256, "on the mirror");
  // The right path with other bytes: the mirror answers, but the hash does not match, so this file
  // must come from its own address as well.
  mirror.put("/base/" + wrongOnMirror.sha256, "something else");
  cache.Mirror = mirror.url("/base/");

  ASSERT_TRUE(cache.Fetch({}, "coder", "1.0.0", packageOf({onMirror, notOnMirror, wrongOnMirror})));
  EXPECT_EQ(mirror.asked(),
            (std::vector<std::string>{"/base/" + onMirror.sha256, "/base/" + notOnMirror.sha256,
                                      "/base/" + wrongOnMirror.sha256}));
  // Only the two files the mirror failed to deliver reach their own server; the first is never
  // asked for here.
  EXPECT_EQ(srv.asked(), (std::vector<std::string>{"/files/n", "/files/w"}));
  EXPECT_EQ(read(versionDir() / wrongOnMirror.sha256), "wrong on the mirror");

  const std::string text = logged.str();
  EXPECT_NE(text.find("the mirror did not have a file; using its own address"), std::string::npos)
      << text;
  EXPECT_NE(text.find("sha256=" + notOnMirror.sha256), std::string::npos) << text;
  EXPECT_NE(text.find(core::logValue("fetch " + mirror.url("/base/" + notOnMirror.sha256) +
                                     ": 404 Not Found")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("sha256=" + wrongOnMirror.sha256), std::string::npos) << text;
  // A file the mirror delivered leaves no line with its hash in the log.
  EXPECT_EQ(text.find("sha256=" + onMirror.sha256), std::string::npos) << text;
}

TEST_F(CacheTest, FileAddresses) {
  std::ofstream(dir_ / "local.tgz") << "local bytes";
  Artifact a{"file://" + (dir_ / "local.tgz").string(), sha256Hex("local bytes"), 11, "", 0, ""};
  ASSERT_TRUE(cache.Fetch({}, "coder", "1.0.0", packageOf({a})));
  EXPECT_EQ(read(versionDir() / a.sha256), "local bytes");

  // Another version, so the file stored for 1.0.0 under the same hash cannot stand in for the
  // missing one.
  Artifact missing{"file://" + (dir_ / "none").string(), a.sha256, 12, "", 0, ""};
  auto st = cache.Fetch({}, "coder", "2.0.0", packageOf({missing}));
  ASSERT_FALSE(st);
  const std::string path = (dir_ / "none").string();
  EXPECT_EQ(st.error().text(), "open " + path + ": open " + path + ": no such file or directory");
}

TEST_F(CacheTest, VersionsAndNames) {
  Package p = packageOf({served("a", "alpha")});
  EXPECT_TRUE(cache.Fetch({}, "coder", "1.0.0+build.7", p));
  EXPECT_TRUE(std::filesystem::exists(versionDir("1.0.0+build.7") / sha256Hex("alpha")));

  struct Case {
    std::string agent, version, want;
  };
  // The error names the part that was refused: the version when the agent name is fine, otherwise
  // the agent. A plus sign and inner dots, as in 1.0.0+build.7 above, are accepted.
  const std::vector<Case> cases = {
      {"coder", ".hidden", "not in the agent manifest: .hidden"},
      {"coder", "..", "not in the agent manifest: .."},
      {"coder", "a/b", "not in the agent manifest: a/b"},
      {"../up", "1.0.0", "not in the agent manifest: ../up"},
      {"..", "1.0.0", "not in the agent manifest: .."},
  };
  for (const auto& c : cases) {
    auto st = cache.Fetch({}, c.agent, c.version, p);
    ASSERT_FALSE(st) << c.agent << " " << c.version;
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_TRUE(core::is(st.error(), agentmanifest::ErrNotInManifest));
  }
  Package named = p;
  // A hash becomes a file name, so one with path separators is refused as malformed, a different
  // error from the one for bad names.
  named.artifacts[0].sha256 = "../../escape";
  auto st = cache.Fetch({}, "coder", "1.0.0", named);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), agentmanifest::ErrMalformed));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape"));
}

TEST_F(CacheTest, OpenOnlyInsideTheCache) {
  const std::string h = sha256Hex("alpha");
  ASSERT_TRUE(cache.Fetch({}, "coder", "1.0.0", packageOf({served("a", "alpha")})));
  // A file beside the cache that a careless join would reach.
  std::filesystem::create_directories(dir_ / "1.0.0");
  // With ".." as the agent, cache/../1.0.0/<hash> would lead to this file, so the first refused
  // case below would open it if names were joined unchecked.
  std::ofstream(dir_ / "1.0.0" / h) << "outside";

  struct Case {
    std::string agent, version, sha;
  };
  // The hash h is in the cache under coder 1.0.0, so the first five cases fail because of the
  // agent or version alone. The last three are not 64 lowercase hex digits: a path, capitals, and
  // 65 characters.
  const std::vector<Case> refused = {
      {"..", "1.0.0", h},
      {"a/b", "1.0.0", h},
      {"", "1.0.0", h},
      {"coder", "..", h},
      {"coder", ".x", h},
      {"coder", "1.0.0", "../x"},
      {"coder", "1.0.0", std::string(64, 'A')},
      {"coder", "1.0.0", h + "0"},
  };
  for (const auto& c : refused) {
    auto f = cache.Open(c.agent, c.version, c.sha);
    ASSERT_FALSE(f) << c.agent << " " << c.version << " " << c.sha;
    EXPECT_EQ(f.error().text(), "file does not exist");
    EXPECT_TRUE(core::is(f.error(), ErrNotExist));
  }
  // Well formed but not stored: this gets as far as opening the file, so the text names the path,
  // yet it still counts as ErrNotExist like the refusals above.
  auto f = cache.Open("coder", "1.0.0", std::string(64, 'b'));
  ASSERT_FALSE(f);
  const std::string path = (versionDir() / std::string(64, 'b')).string();
  EXPECT_EQ(f.error().text(), "open: open " + path + ": no such file or directory");
  EXPECT_TRUE(core::is(f.error(), ErrNotExist));
}

TEST_F(CacheTest, OneVersionIsFetchedOnceAtATime) {
  // Keeps the first download under way long enough for the other threads to call Fetch in the
  // meantime.
  srv.delay_ = std::chrono::milliseconds(100);
  Package p = packageOf({served("a", "alpha")});
  Package other = packageOf({served("b", "bravo")});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; i++)
    threads.emplace_back([&] {
      if (cache.Fetch({}, "coder", "1.0.0", p)) ok++;
    });
  threads.emplace_back([&] {
    if (cache.Fetch({}, "coder", "2.0.0", other)) ok++;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  auto asked = srv.asked();
  // Three fetches of one version succeed with a single request: the ones that had to wait find the
  // file in place with the right size.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/files/a"), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/files/b"), 1);
}

}  // namespace
}  // namespace jelbo::toolchain
