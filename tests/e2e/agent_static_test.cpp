// The dedicated test-agent executable in an otherwise empty root directory, the way it runs
// in scratch and distroless images: it must start, report and run a command with nothing but
// itself on the file system.
#include <elf.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>

#include <httplib.h>

#include <memory>
#include <thread>

#include "callback/callback_double.hpp"
#include "elf/elf.hpp"
#include "kube/pki.hpp"

// The resolver headers the HTTP server pulls in rename this ELF member.
#undef p_type

namespace {

namespace fs = std::filesystem;

using jelbo::testing::isStatic;

// An empty root holding only the agent (and the given extra files), removed on destruction.
class EmptyRoot {
 public:
  explicit EmptyRoot(const std::string& tag) {
    path_ = fs::temp_directory_path() / ("agent-root-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
    fs::copy_file(JELBO_TEST_AGENT_PATH, path_ / "agent");
    fs::permissions(path_ / "agent", fs::perms::owner_all);
  }
  ~EmptyRoot() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

  void put(const std::string& rel, const std::string& content) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << content;
  }

  // Runs "/agent run" chrooted into the directory with exactly `env`; the exit status.
  int runAgent(std::vector<std::string> env) const {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string rootStr = path_.string();
    char arg0[] = "/agent";
    char arg1[] = "run";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chroot(rootStr.c_str()) != 0 || ::chdir("/") != 0) ::_exit(90);
      ::execve("/agent", argv, envp.data());
      ::_exit(91);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  fs::path path_;
};

bool canRunInEmptyRoot(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root for chroot";
    return false;
  }
  if (!isStatic(JELBO_TEST_AGENT_PATH)) {
    why = std::string(JELBO_TEST_AGENT_PATH) + " is not linked statically";
    return false;
  }
  return true;
}

// The environment of a run against `base`. No shell in the root: the command is the agent
// itself, which prints its usage and exits with 2.
std::vector<std::string> runEnv(const std::string& base, const jelbo::testing::CallbackDouble& cb) {
  return {
      "JELBO_CALLBACK_URL=" + base, "JELBO_RUN_ID=" + cb.runId(), "JELBO_RUN_TOKEN=" + cb.token(),
      "JELBO_SHELL=false",          "JELBO_COMMAND=/agent",       "JELBO_RESULTS_FORMAT=junit",
      "JELBO_TESTS_DIR=/tests",     "JELBO_RESULTS_DIR=/results",
  };
}

TEST(AgentStatic, RunsAloneInAnEmptyRoot) {
  std::string why;
  if (!canRunInEmptyRoot(why)) GTEST_SKIP() << why;
  EmptyRoot root("plain");
  jelbo::testing::CallbackDouble cb;
  cb.setStart({{"in/note.txt", "from the platform"}}, false);

  EXPECT_EQ(root.runAgent(runEnv(cb.url(), cb)), 2);

  auto fin = cb.finish();
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ((*fin)["exitCode"], 2);
  EXPECT_EQ(cb.logText("stderr"), "usage: jelbo-test-agent run|egress\n") << cb.logText();
  EXPECT_NE(cb.logText("agent").find("jelbo: wrote 1 test file(s) to /tests\n"), std::string::npos);
  std::ifstream note(root.path() / "tests/in/note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "from the platform");
  EXPECT_TRUE(fs::is_directory(root.path() / "results"));
}

// HTTPS in front of the callback double: a TLS server with a throwaway CA's certificate for
// 127.0.0.1 that hands every request on to the double.
class TlsFront {
 public:
  TlsFront(const jelbo::testing::TestCA& ca, const jelbo::testing::CallbackDouble& cb)
      : cert_(ca.issueServer("127.0.0.1", {"127.0.0.1"})), backend_(cb.url()) {
    certFile_ = writeTemp("cert", cert_.certPem);
    keyFile_ = writeTemp("key", cert_.keyPem);
    server_ = std::make_unique<httplib::SSLServer>(certFile_.c_str(), keyFile_.c_str());
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Client c(backend_);
      httplib::Headers h;
      for (const char* name : {"Authorization", "Content-Type", "Idempotency-Key"})
        if (req.has_header(name)) h.emplace(name, req.get_header_value(name));
      httplib::Request out;
      out.method = req.method;
      out.path = req.target;
      out.headers = h;
      out.body = req.body;
      auto r = c.send(out);
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      res.set_content(r->body, r->get_header_value("Content-Type"));
    };
    server_->Get(".*", forward);
    server_->Post(".*", forward);
    server_->Put(".*", forward);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~TlsFront() {
    server_->stop();
    thread_.join();
    fs::remove(certFile_);
    fs::remove(keyFile_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::string writeTemp(const std::string& what, const std::string& pem) {
    auto p = fs::temp_directory_path() / ("agent-tls-" + what + "-" + std::to_string(::getpid()));
    std::ofstream(p) << pem;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p.string();
  }

  jelbo::testing::CertKey cert_;
  std::string backend_;
  std::string certFile_, keyFile_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// Over HTTPS the agent trusts only the CA bundle of the image: with the platform's CA in the
// bundle the run is reported; with no bundle the server is refused and the command still runs.
TEST(AgentStatic, VerifiesTlsAgainstTheImagesCaBundle) {
  std::string why;
  if (!canRunInEmptyRoot(why)) GTEST_SKIP() << why;
  jelbo::testing::TestCA ca;
  jelbo::testing::TestCA stranger("some other CA");
  struct Case {
    const char* name;
    const std::string* bundle;  // none: the root has no CA bundle at all
    bool reported;
  } cases[] = {
      {"platform CA in the bundle", &ca.certPem(), true},
      {"another CA in the bundle", &stranger.certPem(), false},
      {"no bundle", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyRoot root("tls");
    if (c.bundle) root.put("etc/ssl/certs/ca-certificates.crt", *c.bundle);
    jelbo::testing::CallbackDouble cb;
    TlsFront front(ca, cb);

    EXPECT_EQ(root.runAgent(runEnv(front.url(), cb)), 2);

    EXPECT_EQ(cb.count("/start"), c.reported ? 1 : 0);
    EXPECT_EQ(cb.finish().has_value(), c.reported);
    if (c.reported) {
      EXPECT_EQ(cb.logText("stderr"), "usage: jelbo-test-agent run|egress\n");
    }
  }
}

// As the first process of a PID namespace of its own (a container's init) the agent reaps
// the orphans that end during the run, and a process the command leaves in a session of its
// own, holding the output open, neither keeps the run open nor outlives it.
TEST(AgentStatic, AsFirstProcessReapsOrphansAndEndsLeftovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  jelbo::testing::CallbackDouble cb;
  auto dir = fs::temp_directory_path() / ("agent-pid1-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> env = {
      "JELBO_CALLBACK_URL=" + cb.url(),
      "JELBO_RUN_ID=" + cb.runId(),
      "JELBO_RUN_TOKEN=" + cb.token(),
      "JELBO_TESTS_DIR=" + (dir / "tests").string(),
      "JELBO_RESULTS_DIR=" + (dir / "results").string(),
      "PATH=/usr/bin:/bin",
      "JELBO_COMMAND=setsid sleep 30 & (sleep 0.1 &); sleep 2.5; n=0; "
      "for s in $(grep -l '^State:[[:space:]]*Z' /proc/[0-9]*/status 2>/dev/null); do "
      "grep -q '^PPid:[[:space:]]*1$' $s 2>/dev/null && n=$((n+1)); done; echo zombies=$n",
  };
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string agent = JELBO_TEST_AGENT_PATH;
  char arg1[] = "run";
  char* argv[] = {agent.data(), arg1, nullptr};

  auto start = std::chrono::steady_clock::now();
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // Only async-signal-safe calls from here on: the agent becomes PID 1 of new PID and mount
    // namespaces, with a /proc of its own.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(90);
    pid_t init = ::fork();
    if (init < 0) ::_exit(91);
    if (init == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
        ::_exit(92);
      ::execve(argv[0], argv, envp.data());
      ::_exit(93);
    }
    int status = 0;
    if (::waitpid(init, &status, 0) != init || !WIFEXITED(status)) ::_exit(94);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  auto took = std::chrono::steady_clock::now() - start;
  fs::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_LT(WEXITSTATUS(status), 90) << "namespace set-up failed: " << WEXITSTATUS(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << cb.logText();
  EXPECT_EQ(cb.logText("stdout"), "zombies=0\n");
  EXPECT_EQ(cb.finish().value_or(nlohmann::json()), (nlohmann::json{{"exitCode", 0}}));
  // The command's 2.5 s, the grace for output (5 s) and for ending (2 s); far below the 30 s
  // of what it left.
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
