// bundle create, push and toolchains through the command tree, against registries in memory:
// the files they leave, their output lines, progress on a terminal and off it, and a creation
// killed half-way.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "agentmanifest/keys.hpp"
#include "bundle/release_fixture.hpp"
#include "cmd/root.hpp"
#include "core/digest.hpp"
#include "core/env.hpp"

namespace jelbo::cmd {
namespace {

using bundle::testing::FakeRegistry;
using namespace std::chrono_literals;

struct Outcome {
  int code = 0;
  std::string out, err;
};

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class BundleCommand : public bundle::testing::ReleaseTest {
 protected:
  void SetUp() override { publish(); }

  Cli makeCli(std::ostream& out, std::ostream& err) {
    Cli cli;
    cli.io = {&in, &out, &err, -1, -1, false, false};
    cli.env = core::mapEnv({{"HOME", dir.path()}, {"JELBO_CONFIG_DIR", dir.path()}});
    cli.deps = realDeps();
    cli.deps.registry =
        [this](
            const bundle::RegistryOptions& o) -> core::Result<std::shared_ptr<bundle::Registry>> {
      plainHttpSeen = o.plainHttp;
      FakeRegistry* r = pushing ? &dst : &src;
      return std::shared_ptr<bundle::Registry>(std::shared_ptr<void>(), r);
    };
    return cli;
  }
  Outcome run(const std::vector<std::string>& args,
              std::map<std::string, std::string> extraEnv = {}) {
    std::ostringstream out, err;
    Cli cli = makeCli(out, err);
    if (!extraEnv.empty()) {
      extraEnv.emplace("HOME", dir.path());
      cli.env = core::mapEnv(extraEnv);
    }
    Outcome o;
    o.code = execute(args, cli);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  std::vector<std::string> createArgs(const std::string& output) {
    return {"bundle",
            "create",
            "--no-toolchains",
            "--postgres-image",
            "",
            "--from",
            bundle::testing::kNS,
            "--version",
            "v1.4.0",
            "-o",
            output};
  }

  // A signed agent manifest of two agents (claude for linux/amd64 and linux/arm64, codex for
  // linux/arm64 only) with its files on disk; returns its text. The create arguments that carry
  // it come from toolchainArgs.
  std::string writeAgentManifest() {
    namespace keys = agentmanifest::testkeys;
    auto key = keys::makeKey();
    bundle::testing::writeAll(dir.file("key.pem"), keys::publicPem(key.get()));
    std::string claude = "claude build", codex = "codex build!";
    bundle::testing::writeAll(dir.file("claude.bin"), claude);
    bundle::testing::writeAll(dir.file("codex.bin"), codex);
    auto artifact = [&](const std::string& name, const std::string& content) {
      return nlohmann::json{{"url", "file://" + dir.file(name)},
                            {"sha256", core::sha256Hex(content)},
                            {"size", content.size()}};
    };
    auto package = [&](nlohmann::json a) {
      return nlohmann::json{{"artifacts", {a}}, {"bin", {{"agent", "bin/agent"}}}};
    };
    nlohmann::json doc = {
        {"schema", 1},
        {"sequence", 1},
        {"generated", "2026-12-01"},
        {"agents",
         {{"claude",
           {{"recommended", "1.0.0"},
            {"versions",
             {{"1.0.0",
               {{"platforms",
                 {{"linux/amd64", package(artifact("claude.bin", claude))},
                  {"linux/arm64", package(artifact("claude.bin", claude))}}}}}}}}},
          {"codex",
           {{"recommended", "0.9.0"},
            {"versions",
             {{"0.9.0",
               {{"platforms", {{"linux/arm64", package(artifact("codex.bin", codex))}}}}}}}}}}}};
    std::string docText = doc.dump();
    bundle::testing::writeAll(dir.file("manifest.json"), docText);
    bundle::testing::writeAll(dir.file("manifest.json.sig"), keys::sign(key.get(), docText));
    ::mkdir(dir.file("tmp").c_str(), 0755);
    return docText;
  }
  std::vector<std::string> toolchainArgs(const std::string& output, const std::string& platforms) {
    auto args = createArgs(output);
    args.erase(args.begin() + 2);
    args.insert(args.end(), {"--manifest-url", "file://" + dir.file("manifest.json"),
                             "--manifest-key-file", dir.file("key.pem"), "--platform", platforms});
    return args;
  }

  std::istringstream in;
  FakeRegistry dst;
  bool pushing = false;
  bool plainHttpSeen = false;
};

TEST_F(BundleCommand, CreateWritesTheArchiveWhole) {
  std::string out = dir.file("out/b.tar");
  ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
  auto args = createArgs(out);
  args.push_back("--plain-http");
  Outcome o = run(args);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(plainHttpSeen);
  EXPECT_EQ(o.out, "Wrote " + out +
                       ": Jelbo 1.4.0, 10 images and charts, 0 with signatures or attestations.\n");
  std::string want;
  for (auto& c : release())
    want += c.name + " " + src.parseReference(c.source)->repository + "@" + digests[c.name] +
            "\n  0 signatures and attestations\n";
  EXPECT_EQ(o.err, want);
  EXPECT_EQ(listDir(dir.file("out")), std::vector<std::string>{"b.tar"});
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto a = bundle::Archive::Open(out);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ((*a)->manifest().components.size(), 10u);
}

TEST_F(BundleCommand, CreateFailuresLeaveNoFile) {
  // A directory that does not exist fails before any registry request.
  Outcome o = run(createArgs(dir.file("nowhere/b.tar")));
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("error: create the archive: open " + dir.file("nowhere/")))
      << o.err;
  EXPECT_NE(o.err.find("no such file or directory"), std::string::npos);
  EXPECT_TRUE(src.requests.empty());

  // A failure after some blobs were written leaves neither the archive nor its temporary file.
  src.repos["src.test/jelbo/operator"].tags.clear();
  ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
  o = run(createArgs(dir.file("out/b.tar")));
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(
      o.err.contains("\nerror: bundle create: operator (src.test/jelbo/operator:1.4.0): "
                     "resolve the tag: "))
      << o.err;
  EXPECT_TRUE(listDir(dir.file("out")).empty());

  // Without the agent manifest, the message says how to go on.
  auto args = createArgs(dir.file("out/b.tar"));
  args.erase(args.begin() + 2);
  args.insert(args.end(), {"--manifest-url", "file://" + dir.file("absent.json")});
  o = run(args);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("--no-toolchains"), std::string::npos) << o.err;
  EXPECT_TRUE(listDir(dir.file("out")).empty());

  o = run({"bundle", "create", "--no-toolchains", "--postgres-image", "postgres", "-o",
           dir.file("out/b.tar")});
  EXPECT_EQ(o.err,
            "error: bundle create: the Postgres image \"postgres\": the image needs a tag\n");
}

TEST_F(BundleCommand, PushWritesTheValuesFile) {
  std::string archive = dir.file("b.tar");
  ASSERT_EQ(run(createArgs(archive)).code, 0);
  pushing = true;
  std::string values = dir.file("values.yaml");
  Outcome o =
      run({"bundle", "push", archive, "--registry", "private.test:5000/", "--values", values});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Pushed Jelbo 1.4.0 to private.test:5000/ and wrote " + values +
                       ".\nConnect clusters with: jelbo cluster connect ... --image "
                       "private.test:5000/jelbo/operator:1.4.0@" +
                       digests["operator"] + "\n");
  EXPECT_NE(o.err.find("chart private.test:5000/jelbo/charts/jelbo-scale:1.4.0\n"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(values.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(bundle::testing::readAll(values).find("  server: {repository: private.test:5000/jelbo/"
                                                  "jelbo-server, tag: \"1.4.0\""),
            std::string::npos);
  EXPECT_EQ(dst.repos["private.test:5000/jelbo/jelbo-server"].tags["1.4.0"], digests["server"]);
  EXPECT_EQ(o.err.find("already in the registry"), std::string::npos) << o.err;

  // Pushed again, it says how much the registry had already: here everything.
  Outcome again =
      run({"bundle", "push", archive, "--registry", "private.test:5000/", "--values", values});
  ASSERT_EQ(again.code, 0) << again.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(again.err, m,
                                std::regex(R"((\d+) of (\d+) blobs already in the registry\n)")))
      << again.err;
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_GT(std::stoi(m[1].str()), 0);
}

TEST_F(BundleCommand, PushWithoutOperatorNamesOnlyTheValuesFile) {
  std::string archive = dir.file("b.tar");
  auto comps = release();
  comps.resize(3);
  ASSERT_TRUE(create(archive, comps));
  pushing = true;
  Outcome o =
      run({"bundle", "push", archive, "--registry", "r.test", "--values", dir.file("v.yaml")});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Pushed Jelbo 1.4.0 to r.test and wrote " + dir.file("v.yaml") + ".\n");
}

TEST_F(BundleCommand, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bundle", "push", dir.file("missing.tar")}, "error: --registry is required\n"},
      {{"bundle", "push", dir.file("missing.tar"), "--registry", "r"},
       "error: bundle push: open the bundle: open " + dir.file("missing.tar") +
           ": no such file or directory\n"},
      {{"bundle", "toolchains", dir.file("missing.tar")}, "--out"},
      {{"bundle", "push"}, "archive"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_NE(o.code, 0);
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
  std::string archive = dir.file("b.tar");
  ASSERT_EQ(run(createArgs(archive)).code, 0);
  Outcome o = run({"bundle", "toolchains", archive, "--out", dir.file("m")});
  EXPECT_EQ(o.err, "error: bundle toolchains: this bundle carries no agent software\n");
}

TEST_F(BundleCommand, ToolchainsWritesTheMirror) {
  bundle::ToolchainInput tools;
  tools.manifest = "{}";
  tools.signature = "sig";
  std::string content = "agent build";
  // Filled field by field: g++ 12 at -O3 takes a braced temporary's strings for uninitialised.
  bundle::ToolchainFileInput input;
  input.file.agent = "claude";
  input.file.version = "1.0.0";
  input.file.platform = "linux/amd64";
  input.file.sha256 = core::sha256Digest(content).substr(7);
  input.file.size = 11;
  input.open = [content]() -> core::Result<bundle::ByteReader> {
    auto pos = std::make_shared<std::size_t>(0);
    return bundle::ByteReader([content, pos](char* b, std::size_t n) -> core::Result<std::size_t> {
      std::size_t k = std::min(n, content.size() - *pos);
      std::memcpy(b, content.data() + *pos, k);
      *pos += k;
      return k;
    });
  };
  tools.files.push_back(std::move(input));
  std::string archive = dir.file("b.tar");
  ASSERT_TRUE(create(archive, {}, &tools));
  Outcome o = run({"bundle", "toolchains", archive, "--out", dir.file("m")});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Wrote the signed manifest and 1 files to " + dir.file("m") + ".\n");
  o = run({"bundle", "toolchains", archive, "--out", dir.file("m")});
  EXPECT_EQ(o.out, "Wrote the signed manifest and 0 files to " + dir.file("m") + ".\n");
}

// The agent software of a signed manifest travels in the bundle and comes out as a mirror.
TEST_F(BundleCommand, CarriesAgentSoftware) {
  namespace keys = agentmanifest::testkeys;
  std::string codex = "codex build!";
  std::string docText = writeAgentManifest();
  auto args = toolchainArgs(dir.file("b.tar"), "linux/amd64,linux/arm64");
  Outcome o = run(args, {{"TMPDIR", dir.file("tmp")}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with(
      "Agent software: 2 files for the versions the signed manifest recommends. Unpack them with "
      "`jelbo bundle toolchains`.\n"))
      << o.out;
  EXPECT_TRUE(
      o.err.starts_with("fetching claude 1.0.0 for linux/amd64\n"
                        "fetching claude 1.0.0 for linux/arm64\n"
                        "fetching codex 0.9.0 for linux/arm64\n"))
      << o.err;
  EXPECT_TRUE(
      o.err.ends_with("agent software claude 1.0.0 linux/amd64 (12 bytes)\n"
                      "agent software codex 0.9.0 linux/arm64 (12 bytes)\n"))
      << o.err;
  EXPECT_TRUE(listDir(dir.file("tmp")).empty());  // the download area is gone

  o = run({"bundle", "toolchains", dir.file("b.tar"), "--out", dir.file("mirror")});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(bundle::testing::readAll(dir.file("mirror/manifest.json")), docText);
  EXPECT_EQ(bundle::testing::readAll(dir.file("mirror/" + core::sha256Hex(codex))), codex);

  // Only the given platform: codex has nothing for it and is left out without an error.
  args.back() = "linux/amd64";
  o = run(args, {{"TMPDIR", dir.file("tmp")}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Agent software: 1 files"), std::string::npos) << o.out;

  // A platform no agent is built for carries nothing: refused, naming those there are, before
  // any archive is written.
  for (const char* platform : {"linux/riscv64", ""}) {
    SCOPED_TRACE(platform);
    o = run(toolchainArgs(dir.file("none.tar"), platform), {{"TMPDIR", dir.file("tmp")}});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("linux/amd64, linux/arm64"), std::string::npos) << o.err;
    EXPECT_EQ(::access(dir.file("none.tar").c_str(), F_OK), -1);
    EXPECT_TRUE(listDir(dir.file("tmp")).empty());
  }
}

// On a terminal the progress text is joined by a status line that redraws in place and is
// cleared before the result.
TEST_F(BundleCommand, ProgressOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  winsize ws{};
  ws.ws_col = 60;
  ws.ws_row = 24;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  std::string screen;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      screen.append(buf, static_cast<std::size_t>(n));
    }
  });
  // Slow blobs so that the status line redraws while a component is copied, even with its blobs
  // arriving side by side.
  src.pieceDelay = 30ms;
  src.pieceSize = 2;
  {
    std::ostringstream out;
    FILE* f = ::fdopen(::dup(slave), "w");
    ASSERT_NE(f, nullptr);
    struct FileBuf : std::streambuf {
      FILE* f;
      explicit FileBuf(FILE* fp) : f(fp) {}
      int overflow(int c) override { return c == EOF ? 0 : std::fputc(c, f); }
      std::streamsize xsputn(const char* s, std::streamsize n) override {
        return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), f));
      }
      int sync() override { return std::fflush(f); }
    } buf(f);
    std::ostream err(&buf);
    Cli cli = makeCli(out, err);
    cli.io.errFd = slave;
    cli.io.errTerminal = ::isatty(slave) == 1;
    auto args = createArgs(dir.file("b.tar"));
    int code = execute(args, cli);
    err.flush();
    std::fclose(f);
    EXPECT_EQ(code, 0);
  }
  ::close(slave);
  reader.join();
  ::close(master);
  // The status line says where the whole copy is.
  EXPECT_NE(screen.find("\r\x1b[K  [1/10] server  "), std::string::npos) << screen;
  EXPECT_NE(screen.find("\r\x1b[K  [10/10] "), std::string::npos) << screen;
  EXPECT_NE(screen.find("/s"), std::string::npos);  // a rate once bytes flowed for a while
  // One short line per component once it is done: no full digest, no count of nothing.
  EXPECT_NE(screen.find("server src.test/jelbo/jelbo-server  " + digests["server"].substr(0, 19) +
                        "\r\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find(digests["server"]), std::string::npos) << screen;
  EXPECT_EQ(screen.find("0 signatures and attestations"), std::string::npos) << screen;
  // Every status line (indented, after the sequence that clears the line) fits the terminal, so
  // redrawing never wraps; the lines of finished components come after the same sequence.
  std::size_t pos = 0;
  while ((pos = screen.find("\r\x1b[K", pos)) != std::string::npos) {
    pos += 4;
    if (screen.compare(pos, 2, "  ") != 0) continue;
    std::size_t end = screen.find_first_of("\r\n", pos);
    EXPECT_LT((end == std::string::npos ? screen.size() : end) - pos, 60u);
  }
}

// A creation killed with SIGKILL at any moment leaves nothing under the output name.
TEST_F(BundleCommand, KilledCreationLeavesNoArchive) {
  for (auto delay : {50ms, 400ms}) {
    std::string outDir = dir.file("k" + std::to_string(delay.count()));
    ASSERT_EQ(::mkdir(outDir.c_str(), 0755), 0);
    src.pieceDelay = 20ms;
    src.pieceSize = 4;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ostringstream out, err;
      Cli cli = makeCli(out, err);
      _exit(execute(createArgs(outDir + "/b.tar"), cli));
    }
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the creation ended before it was killed";
    auto names = listDir(outDir);
    EXPECT_EQ(std::count(names.begin(), names.end(), "b.tar"), 0);
    for (const std::string& n : names) EXPECT_TRUE(n.starts_with(".jelbo-bundle-")) << n;
  }
  // The next create into the folder removes what the killed ones left, but not the file of a
  // create that is still running (it holds a lock on it).
  src.pieceDelay = 0ms;
  std::string outDir = dir.file("k400");
  bundle::testing::writeAll(outDir + "/.jelbo-bundle-dead00", "left by a crash");
  std::string live = outDir + "/.jelbo-bundle-live00";
  bundle::testing::writeAll(live, "in the making");
  int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_GT(listDir(outDir).size(), 2u);
  Outcome o = run(createArgs(outDir + "/b.tar"));
  ::close(held);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(listDir(outDir), (std::vector<std::string>{".jelbo-bundle-live00", "b.tar"}));
}

// An interrupt, a termination or a closed terminal ends the creation quietly with status 130, as
// every long command does, and removes its temporary file and the agent software's download
// directory.
TEST_F(BundleCommand, InterruptedCreationRemovesItsTemporaryFiles) {
  writeAgentManifest();
  src.pieceDelay = 20ms;
  src.pieceSize = 4;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::string outDir = dir.file("int" + std::to_string(sig));
    ASSERT_EQ(::mkdir(outDir.c_str(), 0755), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ostringstream out, err;
      Cli cli = makeCli(out, err);
      cli.env = core::mapEnv({{"HOME", dir.path()}, {"TMPDIR", dir.file("tmp")}});
      int code = execute(toolchainArgs(outDir + "/b.tar", "linux/amd64"), cli);
      _exit(code == 130 && err.str().find("error:") == std::string::npos ? 7 : 8);
    }
    // Once the agent software is gathered, the images are being copied.
    for (int i = 0; i < 200 && listDir(dir.file("tmp")).empty(); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(listDir(dir.file("tmp")).size(), 1u);
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_TRUE(listDir(outDir).empty());
    EXPECT_TRUE(listDir(dir.file("tmp")).empty());
  }
}

}  // namespace
}  // namespace jelbo::cmd
