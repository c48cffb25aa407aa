// The agent box on the real engines that scripts/engines prepared (podman and Debian's docker),
// with a small image made here from the static busybox and bash of this machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "agentbox/agentbox.hpp"
#include "core/strings.hpp"
#include "engine/engines_env.hpp"
#include "engine/host.hpp"
#include "engine/tcp_service.hpp"
#include "sys/process.hpp"

namespace jelbo::agentbox {
namespace {

using namespace std::chrono_literals;
using testing::engineList;

// Watches every process's command line while it lives, collecting those that hold a secret.
class CmdlineWatch {
 public:
  // The thread is started in the body, not in the initializer list, because scan() uses the other
  // members and they must exist first. It rescans after a 2 ms pause, so a command line is caught
  // only if its process lives into a scan.
  explicit CmdlineWatch(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        scan();
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~CmdlineWatch() { finish(); }
  // Runs twice when a test calls it and the destructor follows; the joinable() check makes the
  // second call do nothing.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy made under the lock, so the caller can walk it while the thread is still adding
  // to leaks_.
  std::set<std::string> leaks() {
    std::lock_guard lock(mu_);
    return leaks_;
  }

 private:
  void scan() {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      // In /proc the entries that start with a digit are processes; the rest are skipped.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // Plain reads: a process may end while it is read.
      int fd =
          ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string cmd;
      char buf[4096];
      // Reads until end of file or an error, and keeps what came before an error, so a process
      // that ends midway is still searched as far as it was read.
      for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;)
        cmd.append(buf, static_cast<size_t>(got));
      ::close(fd);
      for (const auto& s : secrets_)
        if (cmd.find(s) != std::string::npos) {
          // The kernel separates arguments with NUL bytes; spaces make the text readable in a test
          // failure. The set keeps one copy of a command line that several scans see.
          std::replace(cmd.begin(), cmd.end(), '\0', ' ');
          std::lock_guard lock(mu_);
          leaks_.insert(cmd);
        }
    }
    ::closedir(d);
  }

  std::vector<std::string> secrets_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> leaks_;
  std::thread thread_;
};

// A Host that finds the gateway address but adds no firewall rules.
class NoRules : public Host {
 public:
  explicit NoRules(std::shared_ptr<Host> real, std::string bin)
      : real_(std::move(real)), bin_(std::move(bin)) {}
  core::Result<std::string> GatewayValue(const core::Context& ctx,
                                         const std::string& network) override {
    return real_->GatewayValue(ctx, network);
  }
  // Stands where the real Guard would, and still has to return the gateway address, so it digs it
  // out of the engine's own description of the network.
  core::Result<std::string> Guard(const core::Context&, const std::string& network) override {
    auto out = sys::runCapture({bin_, "network", "inspect", network});
    if (!out || !out->status.success()) return core::fail(core::Error("inspect failed"));
    // Both engines' inspect output names the gateway as "Gateway" or "gateway".
    std::string text = out->out;
    for (const char* key : {"\"Gateway\": \"", "\"gateway\": \""}) {
      auto at = text.find(key);
      if (at == std::string::npos) continue;
      // Moves from the start of the key to the first character of the value; the text up to the
      // next quote is then the address.
      at += std::string(key).size();
      return text.substr(at, text.find('"', at) - at);
    }
    return core::fail(core::Error("no gateway"));
  }
  void Unguard(const core::Context&) override {}

 private:
  std::shared_ptr<Host> real_;
  std::string bin_;
};

// Runs each test once per entry of engineList(). SetUp builds an image for this run, makeBox()
// gives the test a box that uses it for the runtime and the sandboxes, and TearDown removes by
// label and by name whatever is left, also after a failed or skipped test.
class BoxOnEngine : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The skips here come before bin_ is set, and TearDown, which gtest calls even after a skip,
    // takes an empty bin_ to mean that there is nothing to remove.
    if (GetParam() == "none")
      GTEST_SKIP() << "no container engine could be started here (scripts/engines says so in "
                      "/run/jelbo-engines.env; it needs root)";
    for (const char* need : {"/bin/busybox", "/bin/bash-static"})
      if (!std::filesystem::exists(need))
        GTEST_SKIP() << need << " is missing (scripts/bootstrap installs it)";
    bin_ = GetParam();
    // Takes the part after the last slash, so a path ending in "/podman" gives "podman". Without a
    // slash, npos + 1 is 0 and the whole text is kept.
    std::string kind = bin_.substr(bin_.find_last_of('/') + 1);
    // The engine and the process id are part of the name, so test processes that run side by side
    // do not touch each other's objects.
    name_ = fmt::format("Agent Box Test {} {}", kind, ::getpid());
    image_ = fmt::format("localhost/jelbo-agentbox-test:{}-{}", kind, ::getpid());
    makeImage();
  }

  void TearDown() override {
    if (bin_.empty()) return;
    // Whatever a failed test left: the box's objects, the toolchain volumes and the image.
    std::string label = "label=" + Names(Slug(name_)).label;
    // Containers go first, because an engine refuses to remove a network or a volume that a
    // container still uses.
    for (auto [list, rm] :
         std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
             {{"ps", "-aq", "--filter", label}, {"rm", "-f"}},
             {{"network", "ls", "-q", "--filter", label}, {"network", "rm"}},
             {{"volume", "ls", "-q", "--filter", label}, {"volume", "rm"}}}) {
      auto ids = engine(list);
      std::istringstream in(ids);
      for (std::string id; in >> id;) rm.push_back(id);
      if (rm.size() > 2 || (rm.size() > 1 && rm[0] == "rm")) engine(rm);
    }
    Names n(Slug(name_));
    // The toolchain volumes do not turn up in a search by label, so they are removed by name.
    // Three numbers are enough: the tests ask for at most two sandboxes.
    for (int k = 1; k <= 3; ++k) engine({"volume", "rm", "-f", n.toolchain(k)});
    engine({"rmi", "-f", image_});
    // host_ is set in makeBox(), so it is still null when the test ended before that.
    if (host_) host_->Unguard(core::Context());
  }

  // The engine's trimmed standard output, empty when it failed.
  std::string engine(std::vector<std::string> args, int* code = nullptr) {
    // The path of the engine goes in front, so callers pass only the arguments. Each command has
    // 60 seconds.
    args.insert(args.begin(), bin_);
    auto r = sys::runCapture(args, {}, std::nullopt, core::Context().withTimeout(60s));
    // Lets a caller tell a failed command from one that printed nothing, since both return an
    // empty string; -1 means that the command gave no result at all.
    if (code != nullptr) *code = r ? r->status.code : -1;
    return r && r->status.success() ? core::trimSpace(r->out) : "";
  }

  // busybox and a static bash; every container of the box serves on 8081 and then idles.
  void makeImage() {
    char tmpl[] = "/tmp/jelbo-agentbox-root-XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why the template is a writable
    // array.
    std::string root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::copy_file("/bin/busybox", root + "/bin/busybox");
    std::filesystem::copy_file("/bin/bash-static", root + "/bin/bash");
    auto applets = sys::runCapture({root + "/bin/busybox", "--list"});
    ASSERT_TRUE(applets);
    std::istringstream in(applets->out);
    // busybox picks its applet by the name it is called with, so each listed name becomes a link
    // to it. The two names left out already exist as files, and creating a link over them would
    // throw.
    for (std::string a; in >> a;)
      if (a != "busybox" && a != "bash")
        std::filesystem::create_symlink("busybox", root + "/bin/" + a);
    for (const char* d : {"etc", "tmp", "var/run", "var/cache", "opt", "sandbox", "home"})
      std::filesystem::create_directories(root + "/" + d);
    // The archive lies beside the directory, not in it, so tar does not try to pack its own
    // output.
    auto tar = sys::runCapture({"tar", "-C", root, "-cf", root + ".tar", "."});
    ASSERT_TRUE(tar && tar->status.success());
    std::ifstream t(root + ".tar", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
    // A plain archive carries no settings, so the search path and the command are given at import.
    // httpd puts itself in the background, and the sleep that replaces the shell keeps the
    // container alive.
    auto imported = sys::runCapture(
        {bin_, "import", "--change", "ENV PATH=/bin", "--change",
         R"(CMD ["/bin/sh", "-c", "httpd -p 8081 -h /; exec sleep 1000000"])", "-", image_},
        data);
    // The temporary files are removed before the result is checked, because a failed ASSERT
    // returns at once.
    std::filesystem::remove_all(root);
    std::filesystem::remove(root + ".tar");
    ASSERT_TRUE(imported && imported->status.success()) << (imported ? imported->err : "");
  }

  Box makeBox(int sandboxes) {
    Config cfg;
    cfg.Name = name_;
    cfg.RuntimeImage = image_;
    cfg.SandboxImage = image_;
    cfg.GatewayURL = fmt::format("http://{}:{}", "host.docker.internal", gateway_.port());
    // The first test looks for the word "test" from this text in the runtime's ca.crt.
    cfg.GatewayCA = "-----BEGIN CERTIFICATE-----\ntest\n-----END CERTIFICATE-----\n";
    cfg.Sandboxes = sandboxes;
    Secrets s{runtimeToken_, workerToken_, modelKey_};
    auto cli = std::make_shared<engine::Engine>(bin_);
    Box box(cli, cfg, s, &out_);
    // Kept in the fixture as well, so TearDown can call Unguard on it after the box is gone, even
    // if a test gives the box another HostSide.
    host_ = engineHost(cli);
    box.HostSide = host_;
    box.ListeningPorts = [] { return engine::listeningPorts(); };
    // Short enough for many rounds within the ten seconds or more that the first test waits for a
    // restart.
    box.WatchEvery = 300ms;
    box.EngineKind = cli->kind(core::Context());
    return box;
  }

  // A container that does not exist counts as not running, because engine() then returns an empty
  // string.
  bool running(const std::string& container) {
    return engine({"inspect", "--format", "{{.State.Running}}", container}) == "true";
  }

  std::string bin_, name_, image_;
  // A stand-in for the platform's gateway, on every interface of this machine.
  testing::TcpService gateway_{[](int c) { testing::TcpService::answer(c, "gateway-ok"); }};
  std::shared_ptr<Host> host_;
  std::ostringstream out_;
  // The process id makes the three values particular to this run, so a match in another process's
  // command line comes from this test.
  const std::string runtimeToken_ = fmt::format("jlr_rt_secret_{}", ::getpid());
  const std::string workerToken_ = fmt::format("wk_secret_{}", ::getpid());
  const std::string modelKey_ = fmt::format("mk_secret_{}", ::getpid());
};

TEST_P(BoxOnEngine, IsolatedBoxServesIsWatchedAndGoesAway) {
  Box box = makeBox(2);
  const Names& n = box.names();
  // Started before Start(), so the commands that create the box's objects are watched too.
  CmdlineWatch watch({runtimeToken_, workerToken_, modelKey_});
  auto started = box.Start(core::Context());
  ASSERT_TRUE(started) << started.error().text();

  // The engine made the sandbox network internal, and each container sits where it should.
  EXPECT_EQ(engine({"network", "inspect", "--format", "{{.Internal}}", n.internal}), "true");
  for (const std::string& c : {n.runtime, n.sandbox(1), n.sandbox(2)}) EXPECT_TRUE(running(c)) << c;

  // The runtime alone reaches the gateway on this machine; a sandbox reaches only the runtime.
  int code = 0;
  std::string hosts = engine({"exec", n.runtime, "cat", "/etc/hosts"});
  std::string hostAddr;
  // Keeps the address in front of the first blank or tab of the line with that name; if several
  // lines have it, the last one counts.
  for (const std::string& line : core::split(hosts, '\n'))
    if (line.find("host.docker.internal") != std::string::npos)
      hostAddr = line.substr(0, line.find_first_of(" \t"));
  ASSERT_FALSE(hostAddr.empty()) << hosts;
  // A few tries: firewall rules that other processes on this machine remove a moment after
  // their networks may still cover a subnet the engine has just handed to the box.
  bool reached = false;
  for (int i = 0; i < 5 && !reached; ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);
    // /dev/tcp is a feature of bash itself, so the image needs no network client for this. The "_"
    // fills $0, which makes the address $1 and the port $2.
    reached =
        engine({"exec", n.runtime, "bash", "-c",
                "exec 3<>/dev/tcp/$1/$2 && printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3 && cat <&3", "_",
                hostAddr, std::to_string(gateway_.port())})
            .ends_with("gateway-ok");
  }
  if (!reached) {
    auto rules = sys::runCapture({"iptables", "-w", "-S", "INPUT"});
    ADD_FAILURE() << "the runtime did not reach the gateway at " << hostAddr << "; INPUT rules:\n"
                  << (rules ? rules->out : "");
  }
  // Tells whether sandbox 1 can open a TCP connection to "host:port" within 3 seconds. The single
  // quotes keep $1 and $2 for the inner bash, which gets the two halves as arguments. An engine
  // command without a result leaves -1 in code and counts as not reached.
  auto probe = [&](const std::string& target) {
    auto colon = target.rfind(':');
    engine({"exec", n.sandbox(1), "bash", "-c",
            "timeout 3 bash -c 'exec 3<>/dev/tcp/$1/$2' _ " + target.substr(0, colon) + " " +
                target.substr(colon + 1)},
           &code);
    return code == 0;
  };
  // The engines describe a network in different shapes, so the template depends on which one runs.
  std::string internalGw =
      engine({"network", "inspect", "--format",
              bin_.ends_with("podman") ? "{{range .Subnets}}{{.Gateway}}{{end}}"
                                       : "{{range .IPAM.Config}}{{.Gateway}}{{end}}",
              n.internal});
  // With an empty address the next probe would fail for the wrong reason and its check would pass
  // without testing anything.
  ASSERT_FALSE(internalGw.empty());
  EXPECT_FALSE(probe(fmt::format("{}:{}", internalGw, gateway_.port())))
      << "a sandbox reached this machine's services through its network's gateway";
  EXPECT_FALSE(probe(fmt::format("{}:{}", hostAddr, gateway_.port())))
      << "a sandbox reached the gateway at the runtime's address for this machine";
  // The counterpart of the two refusals above: it shows that the probe can succeed from this
  // sandbox.
  EXPECT_TRUE(probe(fmt::format("{}:{}", kRuntimeAlias, kRuntimePort)));

  // Tokens are in the environment of those that need them; the key is a file of the runtime's.
  std::string runtimeEnv = engine({"exec", n.runtime, "env"});
  EXPECT_NE(runtimeEnv.find("JELBO_AGENT_RUNTIME_TOKEN=" + runtimeToken_), std::string::npos);
  EXPECT_NE(runtimeEnv.find("JELBO_WORKER_TOKEN=" + workerToken_), std::string::npos);
  // A sandbox gets the worker token but must not see the runtime's own token.
  std::string sandboxEnv = engine({"exec", n.sandbox(2), "env"});
  EXPECT_NE(sandboxEnv.find("JELBO_WORKER_TOKEN=" + workerToken_), std::string::npos);
  EXPECT_EQ(sandboxEnv.find(runtimeToken_), std::string::npos);
  EXPECT_EQ(engine({"exec", n.runtime, "cat", "/var/run/jelbo/secrets/model-keys/key"}), modelKey_);
  EXPECT_EQ(
      engine({"exec", n.runtime, "stat", "-c", "%a %u", "/var/run/jelbo/secrets/model-keys/key"}),
      "600 10002");
  EXPECT_NE(engine({"exec", n.runtime, "cat", "/var/run/jelbo/secrets/ca/ca.crt"}).find("test"),
            std::string::npos);
  watch.finish();
  // gtest evaluates the message only when the check fails, so begin() is not dereferenced on an
  // empty set.
  EXPECT_TRUE(watch.leaks().empty()) << *watch.leaks().begin();

  // A killed runtime is started again; a removed sandbox is not made again.
  core::Context ctx = core::Context::detached();
  // No ASSERT may stand between here and the join: an early return would destroy a joinable
  // std::thread, which ends the whole process.
  std::thread watcher([&] { box.Watch(ctx); });
  engine({"kill", n.runtime});
  engine({"rm", "-f", n.sandbox(2)});
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    std::this_thread::sleep_for(100ms);
    // Both conditions are needed: the container must run, and the message shows that it was Watch
    // that brought it back.
    back = running(n.runtime) && out_.str().find("starting it again") != std::string::npos;
  }
  ctx.cancel();
  watcher.join();
  EXPECT_TRUE(back) << out_.str();
  EXPECT_NE(out_.str().find("Agents: " + n.runtime + " stopped; starting it again"),
            std::string::npos);
  EXPECT_EQ(engine({"ps", "-aq", "--filter", "name=" + n.sandbox(2)}), "");

  // Everything with the box's label goes; the toolchain volumes stay for the next start.
  box.Cleanup(ctx);
  std::string label = "label=" + n.label;
  EXPECT_EQ(engine({"ps", "-aq", "--filter", label}), "");
  EXPECT_EQ(engine({"network", "ls", "-q", "--filter", label}), "");
  EXPECT_EQ(engine({"volume", "ls", "-q", "--filter", label}), "");
  // Here the exit code matters, not the output: inspect fails for a volume that does not exist.
  engine({"volume", "inspect", n.toolchain(1)}, &code);
  EXPECT_EQ(code, 0) << "the toolchain volume of sandbox 1 is gone";
  auto rules = sys::runCapture({"iptables", "-w", "-S", "INPUT"});
  ASSERT_TRUE(rules);
  // No INPUT rule may still carry the internal network's name after a colon.
  EXPECT_EQ(rules->out.find(":" + n.internal), std::string::npos) << rules->out;
}

TEST_P(BoxOnEngine, HostServicesReachableThroughTheGatewayStopTheStart) {
  Box box = makeBox(1);
  // Without the firewall rules a container on the internal network reaches this machine's
  // services at its gateway address: the probe must see that.
  box.HostSide =
      std::make_shared<NoRules>(engineHost(std::make_shared<engine::Engine>(bin_)), bin_);
  auto started = box.Start(core::Context());
  ASSERT_FALSE(started);
  EXPECT_TRUE(core::is(started.error(), ErrNotIsolated));
  // gateway_ listens on every interface, so its port is one the probe must find and name in the
  // error.
  EXPECT_NE(started.error().text().find(fmt::format(":{}", gateway_.port())), std::string::npos)
      << started.error().text();
  EXPECT_NE(started.error().text().find("default-deny is not enforced"), std::string::npos);
  // Cleanup is not called in this test: a refused Start has to remove what it made by itself.
  std::string label = "label=" + box.names().label;
  EXPECT_EQ(engine({"ps", "-aq", "--filter", label}), "");
  EXPECT_EQ(engine({"network", "ls", "-q", "--filter", label}), "");
  EXPECT_EQ(engine({"volume", "ls", "-q", "--filter", label}), "");
}

// The engine's file name becomes the suffix of the test name, because gtest does not accept
// slashes there; "none" has no slash and stays as it is.
INSTANTIATE_TEST_SUITE_P(Engines, BoxOnEngine, ::testing::ValuesIn(engineList()),
                         [](const auto& info) {
                           return info.param.substr(info.param.find_last_of('/') + 1);
                         });

}  // namespace
}  // namespace jelbo::agentbox
