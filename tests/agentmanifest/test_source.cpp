/*
 * Checks how a Source fetches a signed manifest, verifies it, holds it in memory and keeps a copy
 * on disk, against a local HTTP server and real signatures. The fixture makes a key, and its
 * Publisher signs each document with it; a test then points a Source at the address and calls Get.
 * Time is a variable of the fixture that tests move forward, so a cached manifest expires without
 * waiting. The count of document requests tells whether an answer came from memory or from the
 * server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agentmanifest/keys.hpp"
#include "agentmanifest/manifest.hpp"
#include "core/files.hpp"
#include "net/servers.hpp"

namespace jelbo::agentmanifest {
namespace {

using namespace testkeys;
using namespace std::chrono_literals;

// The smallest manifest needed here: the sequence tells documents apart, and a schema other than 1
// makes one that is correctly signed but refused.
std::string docOf(int sequence, int schema = 1) {
  return R"({"schema":)" + std::to_string(schema) + R"(,"sequence":)" + std::to_string(sequence) +
         R"(,"agents":{}})";
}

// A download endpoint serving one signed manifest at /m.json (and its signature beside it),
// which a test can change or break; it counts the requests for the document.
class Publisher {
 public:
  // The handlers hold a pointer to this object and run on the server's threads, so what they share
  // with the test is read and written under the mutex. They are registered before the runner takes
  // over the server.
  explicit Publisher(EVP_PKEY* key) : key_(key) {
    auto srv = std::make_unique<httplib::Server>();
    srv->Get("/m.json", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the status is looked at, so refused requests count as well.
      docRequests++;
      std::lock_guard lock(mu_);
      if (status_ != 200) {
        res.status = status_;
        return;
      }
      res.set_content(doc_, "application/json");
    });
    srv->Get("/m.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(sig_, "text/plain");
    });
    runner_ = std::make_unique<net::testpeers::ServerRunner>(std::move(srv));
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(runner_->port()) + "/m.json";
  }
  void publish(const std::string& doc) {
    std::lock_guard lock(mu_);
    doc_ = doc;
    // The line end is part of the signature file as served; verification has to cope with it, and
    // the kept copy has to preserve it.
    sig_ = sign(key_, doc) + "\n";
    // Publishing also ends an earlier fail(), so a test can go from a broken address to a working
    // one.
    status_ = 200;
  }
  void fail(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  std::pair<std::string, std::string> published() {
    std::lock_guard lock(mu_);
    return {doc_, sig_};
  }
  std::atomic<int> docRequests{0};

 private:
  EVP_PKEY* key_;
  std::mutex mu_;
  std::string doc_, sig_;
  int status_ = 200;
  // Declared last and so destroyed first, while the mutex and the strings used by the handlers
  // still exist.
  std::unique_ptr<net::testpeers::ServerRunner> runner_;
};

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("jelbo-source-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    pub.publish(docOf(5));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A source on the publisher with a clock the test moves.
  void setUp(Source& s, const std::string& url, const std::string& dir = "") {
    s.URL = url;
    s.Dir = dir;
    auto parsed = ParseKeys(publicPem(key.get()));
    ASSERT_TRUE(parsed);
    s.keys = *parsed;
    s.HTTP = net::newHttpClient();
    // Reads the fixture's variable at each call, so moving it also affects sources already set up.
    s.Now = [this] { return now; };
  }
  static void write(const std::filesystem::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }

  PKey key = makeKey();
  // Must stay below the key: it is built from the key's pointer and does not own it.
  Publisher pub{key.get()};
  core::SysTime now = core::SysTime(std::chrono::hours(500000));
  std::filesystem::path dir_;
};

TEST_F(SourceTest, ServesFromMemoryForItsTTL) {
  struct Case {
    std::string label;
    std::chrono::nanoseconds ttl;
    std::chrono::nanoseconds wait;
    int requests;  // after the second Get
  };
  // An age equal to the TTL already counts as expired: one minute after a fetch with a TTL of one
  // minute, the second Get makes request number 2, while after 30 seconds the count stays at 1.
  const std::vector<Case> cases = {
      {"TTL 0 means an hour: before it", 0ns, 59min, 1},
      {"TTL 0 means an hour: after it", 0ns, 61min, 2},
      {"negative TTL means an hour", -1s, 60min, 2},
      {"one minute, half of it passed", 1min, 30s, 1},
      {"one minute passed", 1min, 1min, 2},
  };
  for (const auto& c : cases) {
    pub.docRequests = 0;
    // A new source for each case, as one that had already fetched would answer from memory.
    Source s;
    setUp(s, pub.url());
    s.TTL = c.ttl;
    ASSERT_TRUE(s.Get({})) << c.label;
    now += c.wait;
    auto m = s.Get({});
    ASSERT_TRUE(m) << c.label;
    EXPECT_EQ(m->sequence, 5);
    EXPECT_EQ(pub.docRequests, c.requests) << c.label;
  }
}

TEST_F(SourceTest, KeepsTheCopyAndHandsOutTheExactBytes) {
  Source s;
  setUp(s, pub.url(), (dir_ / "kept" / "sub").string());
  // Before the first successful Get there is nothing verified, and both strings are empty.
  EXPECT_EQ(s.Verified(), (std::pair<std::string, std::string>{}));
  ASSERT_TRUE(s.Get({}));
  EXPECT_EQ(s.Verified(), pub.published());

  auto kept = dir_ / "kept" / "sub";
  EXPECT_EQ(*core::readFile((kept / "manifest.json").string()), pub.published().first);
  EXPECT_EQ(*core::readFile((kept / "manifest.json.sig").string()), pub.published().second);
#ifndef _WIN32  // modes: POSIX only
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits, the special ones included.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((kept / "manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
  EXPECT_FALSE(std::filesystem::exists(kept / "manifest.json.tmp"));
}

TEST_F(SourceTest, FallsBackToTheKeptCopy) {
  // The copy a previous process kept.
  const std::string keptDoc = docOf(4);
  write(dir_ / "manifest.json", keptDoc);
  write(dir_ / "manifest.json.sig", sign(key.get(), keptDoc));

  for (int status : {304, 500}) {
    pub.fail(status);
    // Starts with an empty memory, so sequence 4 can only come from the directory; the publisher's
    // own document has 5.
    Source s;
    setUp(s, pub.url(), dir_.string());
    auto m = s.Get({});
    ASSERT_TRUE(m) << status << ": " << m.error().text();
    EXPECT_EQ(m->sequence, 4);
    EXPECT_EQ(s.Verified().first, keptDoc);
    // Served a full TTL before the address is tried again.
    int before = pub.docRequests;
    // One minute short of the default hour, so the kept copy is served without a new request.
    now += 59min;
    ASSERT_TRUE(s.Get({}));
    EXPECT_EQ(pub.docRequests, before);
  }

  // Without a kept copy the status line is the error.
  std::filesystem::remove(dir_ / "manifest.json");
  // The signature file is still there, but without its document it is no copy to fall back to. The
  // publisher still answers 500 from the last round.
  Source s;
  setUp(s, pub.url(), dir_.string());
  auto m = s.Get({});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "no signed agent manifest is available: fetch " + pub.url() +
                                  ": 500 Internal Server Error");
  EXPECT_TRUE(core::is(m.error(), ErrNoManifest));
}

TEST_F(SourceTest, RefusesFailures) {
  const std::string bad = "the agent manifest's signature does not verify";
  struct Case {
    std::string label;
    std::function<void(Publisher&)> setUp;
    std::string want;  // after "no signed agent manifest is available: <url>"
  };
  // The second case has a good signature, so its refusal comes from the content. The third is
  // signed over its full length, yet past the bound it is reported as a signature that does not
  // verify.
  const std::vector<Case> cases = {
      {"404", [](Publisher& p) { p.fail(404); }, "fetch {}: 404 Not Found"},
      {"signed but not valid", [](Publisher& p) { p.publish(docOf(5, 2)); },
       "{}: the agent manifest is not valid: schema 2, this code reads 1"},
      {"over 4 MiB", [](Publisher& p) { p.publish(docOf(5) + std::string(4 << 20, ' ')); },
       "{}: " + bad},
  };
  for (const auto& c : cases) {
    c.setUp(pub);
    Source s;
    setUp(s, pub.url());
    auto m = s.Get({});
    ASSERT_FALSE(m) << c.label;
    std::string want = c.want;
    want.replace(want.find("{}"), 2, pub.url());
    EXPECT_EQ(m.error().text(), "no signed agent manifest is available: " + want) << c.label;
    EXPECT_TRUE(core::is(m.error(), ErrNoManifest)) << c.label;
  }
  // A document just under the bound still verifies.
  pub.publish(docOf(5) + std::string((4 << 20) - docOf(5).size(), ' '));
  // The padding makes up the difference to 4 << 20, so the document has 4194304 bytes in total.
  Source s;
  setUp(s, pub.url());
  EXPECT_TRUE(s.Get({}));
}

TEST_F(SourceTest, NeverGoesBack) {
  Source s;
  setUp(s, pub.url());
  s.TTL = 1min;
  ASSERT_TRUE(s.Get({}));
  const auto first = s.Verified();

  pub.publish(docOf(3));  // older
  // Past the TTL of one minute, so the next Get does ask the server and has to turn down the older
  // document, although it is correctly signed.
  now += 2min;
  auto m = s.Get({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sequence, 5);
  EXPECT_EQ(s.Verified(), first);

  pub.publish(docOf(5) + " ");  // the same sequence, republished
  now += 2min;
  ASSERT_TRUE(s.Get({}));
  // An equal sequence is not older, so the new bytes replace the old ones; the added space makes
  // the difference visible.
  EXPECT_EQ(s.Verified().first, docOf(5) + " ");

  pub.fail(500);  // a broken address after a success is silent
  now += 2min;
  m = s.Get({});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sequence, 5);
}

// The file address of a local path.
std::string fileUrl(const std::filesystem::path& p) {
#ifdef _WIN32
  // A Windows path begins with a drive letter and needs the third slash added; a POSIX path brings
  // its own.
  return "file:///" + p.generic_string();  // file:///C:/dir/file
#else
  return "file://" + p.string();
#endif
}

TEST_F(SourceTest, FileAddressesAndOddDirectories) {
  const std::string doc = docOf(9);
  write(dir_ / "m.json", doc);
  write(dir_ / "m.json.sig", sign(key.get(), doc));
  write(dir_ / "plain", "a file, not a directory");

  Source s;
  // The directory to keep the copy in lies below a regular file and cannot be created. Get must
  // succeed all the same: failing to keep a copy does not make the manifest unusable.
  setUp(s, fileUrl(dir_ / "m.json"), (dir_ / "plain" / "kept").string());
  auto m = s.Get({});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->sequence, 9);
  EXPECT_EQ(s.Verified().first, doc);

  Source missing;
  setUp(missing, fileUrl(dir_ / "none.json"));
  m = missing.Get({});
  ASSERT_FALSE(m);
  const std::string none = (dir_ / "none.json").generic_string();
  EXPECT_EQ(m.error().text(), "no signed agent manifest is available: read " + none + ": open " +
                                  none + ": no such file or directory");

  // With neither an address nor a directory there is no further reason to report, so the general
  // message appears twice.
  Source nothing;
  m = nothing.Get({});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "no signed agent manifest is available: no signed agent manifest is available");
}

TEST_F(SourceTest, ConcurrentCallersShareOneFetch) {
  Source s;
  setUp(s, pub.url());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; i++)
    threads.emplace_back([&] {
      if (s.Get({})) ok++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  // The clock stands still here, so the manifest cannot expire between callers: one fetches, and
  // the other five must be served by that result.
  EXPECT_EQ(pub.docRequests, 1);
}

}  // namespace
}  // namespace jelbo::agentmanifest
