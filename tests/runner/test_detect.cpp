/*
 * Runs engine detection against small shell programs placed in a temporary directory, so lookup,
 * process start and output parsing are exercised for real while the host's own engines stay out of
 * reach. Each detection test fills the directory, builds a detector over it and checks either the
 * engine found or the full error text. The later tests call the helpers directly: install advice,
 * platform parsing, how a container reaches a local server, and the command runners.
 */
#include <gtest/gtest.h>

#include "fakes/fakes.hpp"
#include "runner/detect.hpp"
#include "runner/helpers.hpp"
#include "sys/process.hpp"

namespace jelbo::runner {
namespace {

using jelbo::testing::TempDir;
using testing::answering;
using testing::fakeEngine;
using testing::readAll;

// A detector over real programs in one directory, as if that directory were the search path.
struct FakeEngines {
  TempDir bin;
  std::string goos = "linux";

  // Both callbacks copy the path string, so the detector holds no reference to this struct. The
  // programs themselves vanish with the directory, so the struct must still exist while Detect
  // runs.
  Detector detector() const {
    Detector d;
    std::string path = bin.path();
    d.Lookup = [path](const std::string& name) { return sys::lookPath(name, path); };
    d.Run = [path](const core::Context& ctx, const std::string& name,
                   const std::vector<std::string>& args, ExecOutput* partial) {
      // The directory is put in front again here, so Run works only with a bare name such as
      // "podman", not with the full path that Lookup returns.
      return ExecRunner(ctx, path + "/" + name, args, partial);
    };
    // Set by the test rather than taken from the host, because the advice in the error text
    // depends on it.
    d.GOOS = goos;
    return d;
  }
};

// Two lines on stderr, so the tests can show that only the first one reaches the error message.
constexpr const char* kDaemonDown =
    "echo 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock.' >&2; echo "
    "'second line' >&2; exit 1";

TEST(Detect, RequestedEngineAloneIsTried) {
  FakeEngines f;
  // Docker would answer properly if asked, and leaves a marker file when run. The missing marker
  // at the end therefore proves it was never started, not merely that podman was preferred.
  fakeEngine(f.bin.path(), "docker",
             "touch " + f.bin.path() + "/docker-ran; " + answering("27.0.1", "linux/amd64"));
  fakeEngine(f.bin.path(), "podman", answering("5.2.0", "linux/arm64"));
  auto e = f.detector().Detect(core::Context(), "podman");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Bin, "podman");
  EXPECT_EQ(e->Name, "Podman");
  EXPECT_EQ(e->Version, "5.2.0");
  EXPECT_EQ(e->Arch, "arm64");
  EXPECT_FALSE(std::filesystem::exists(f.bin.path() + "/docker-ran"));
}

// With no engine requested, docker comes first and its failure is not final: podman is tried next.
// The platform's x86_64 is reported as amd64.
TEST(Detect, DaemonDownFallsThroughToPodman) {
  FakeEngines f;
  fakeEngine(f.bin.path(), "docker", kDaemonDown);
  fakeEngine(f.bin.path(), "podman", answering("4.9.3", "linux/x86_64"));
  auto e = f.detector().Detect(core::Context(), "");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Bin, "podman");
  EXPECT_EQ(e->Arch, "amd64");
}

TEST(Detect, SecondVersionFormIsUsable) {
  FakeEngines f;
  // Answers only the form that asks for OsArch, records every query.
  fakeEngine(f.bin.path(), "docker",
             "echo \"$*\" >> " + f.bin.path() +
                 "/queries\ncase \"$3\" in *OsArch*) echo ' 4.3.1|linux/aarch64 ';; *) echo "
                 "'template: no such field' >&2; exit 1;; esac");
  auto e = f.detector().Detect(core::Context(), "");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Bin, "docker");
  EXPECT_EQ(e->Version, "4.3.1");
  EXPECT_EQ(e->Arch, "arm64");
  // Pins the order: separate Os and Arch fields first, the combined field only after that fails,
  // and no further query once one has succeeded.
  EXPECT_EQ(readAll(f.bin.path() + "/queries"),
            "version --format {{.Server.Version}}|{{.Server.Os}}/{{.Server.Arch}}\n"
            "version --format {{.Server.Version}}|{{.Server.OsArch}}\n");
}

TEST(Detect, NothingInstalledOnLinux) {
  FakeEngines f;
  auto e = f.detector().Detect(core::Context(), "");
  ASSERT_FALSE(e);
  // The error can still be matched by kind although its text is a complete message: one reason per
  // engine joined by semicolons, a blank line, then the advice.
  EXPECT_TRUE(core::is(e.error(), ErrNoEngine));
  EXPECT_EQ(e.error().text(),
            "no container engine is available: docker is not installed; podman is not "
            "installed\n\n"
            "Tests and agents run in containers, so the runner needs one of these:\n"
            "  - Docker Engine: https://docs.docker.com/engine/install/ , then: sudo usermod -aG "
            "docker $USER and log in again\n"
            "  - Podman:        sudo apt install podman  (or dnf install podman), then use "
            "--engine podman\n"
            "Then run this command again.\n");
}

// One engine that is installed but down is enough to switch from install advice to start advice,
// even though podman is missing.
TEST(Detect, InstalledButDownOnMacOS) {
  FakeEngines f;
  f.goos = "darwin";
  fakeEngine(f.bin.path(), "docker", kDaemonDown);
  auto e = f.detector().Detect(core::Context(), "");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(),
            "no container engine is available: docker is installed but its engine is not "
            "usable: Cannot connect to the Docker daemon at unix:///var/run/docker.sock.; podman "
            "is not installed\n\n"
            "A container engine is installed but not running or not reachable by this user.\n"
            "  - Start Docker Desktop, or: colima start, or: podman machine start\n");
}

TEST(Detect, ErrorTextStandsInForEmptyStderr) {
  FakeEngines f;
  fakeEngine(f.bin.path(), "docker", "exit 3");
  auto e = f.detector().Detect(core::Context(), "docker");
  ASSERT_FALSE(e);
  // The newline directly after the status matters: it shows that no reason for podman follows,
  // since docker was requested by name.
  EXPECT_NE(
      e.error().text().find("docker is installed but its engine is not usable: exit status 3\n"),
      std::string::npos)
      << e.error().text();
}

// The advice is picked from the wording of the reasons as well as the system, so changing the
// reason text in detection can change which advice is shown.
TEST(InstallHelp, OtherSystems) {
  EXPECT_EQ(InstallHelp("windows", {"docker is not installed"}),
            "Tests and agents run in containers, so the runner needs one of these:\n"
            "  - Docker Desktop (WSL 2 backend): "
            "https://docs.docker.com/desktop/setup/install/windows-install/\n"
            "  - Podman:         winget install RedHat.Podman, then podman machine init and "
            "podman machine start\n"
            "Then run this command again.\n");
  EXPECT_EQ(InstallHelp("linux", {"docker is installed but its engine is not usable: x"}),
            "A container engine is installed but not running or not reachable by this user.\n"
            "  - Start it: sudo systemctl enable --now docker\n"
            "  - If the error says permission denied: sudo usermod -aG docker $USER, then log in "
            "again\n"
            "  - Podman: systemctl --user enable --now podman.socket\n");
  EXPECT_EQ(InstallHelp("windows", {"docker is installed but its engine is not usable: x"}),
            "A container engine is installed but not running or not reachable by this user.\n"
            "  - Start Docker Desktop (and let it finish starting), or: podman machine start\n");
  // An empty list of reasons gets the install advice.
  std::string mac = InstallHelp("darwin", {});
  EXPECT_NE(mac.find("  - Colima:         brew install colima docker && colima start\n"),
            std::string::npos);
  EXPECT_NE(mac.find("  - Podman:         brew install podman && podman machine init && "
                     "podman machine start\n"),
            std::string::npos);
}

// Only a lower-case "linux/" prefix is accepted; anything else gives an empty string. Unlisted
// architectures such as s390x pass through unchanged.
TEST(ArchOf, Platforms) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"linux/x86_64", "amd64"}, {"linux/aarch64", "arm64"}, {"linux/arm64", "arm64"},
               {"linux/s390x", "s390x"},  {"windows/amd64", ""},      {"amd64", ""},
               {"Linux/amd64", ""}};
  for (const auto& c : cases) EXPECT_EQ(archOf(c.in), c.want) << c.in;
}

TEST(ContainerReach, LocalServers) {
  struct {
    const char* url;
    const char* goos;
    const char* network;
    const char* callback;
  } cases[] = {
      {"http://localhost:8080", "darwin", "", "http://host.docker.internal:8080"},
      {"http://127.0.0.1", "windows", "", "http://host.docker.internal"},
      {"http://[::1]:9000/x", "darwin", "", "http://host.docker.internal:9000/x"},
      {"http://localhost:8080", "linux", "host", ""},
      {"http://127.0.0.2:8080", "linux", "", ""},
      {"https://jelbo.example", "darwin", "", ""},
      {"::not a url", "linux", "", ""},
  };
  for (const auto& c : cases) {
    auto [net, cb] = ContainerReach(c.url, c.goos);
    EXPECT_EQ(net, c.network) << c.url;
    EXPECT_EQ(cb, c.callback) << c.url;
  }
}

TEST(ExecRunners, OutputAndFailures) {
  auto out =
      ExecRunner(core::Context(), "/bin/sh", {"-c", "echo '  hi  '; echo ' err ' >&2"}, nullptr);
  ASSERT_TRUE(out);
  // Both streams lose their surrounding blanks, not just the final newline.
  EXPECT_EQ(out->out, "hi");
  EXPECT_EQ(out->err, "err");

  EXPECT_TRUE(RunExec(core::Context(), "/bin/sh", {"-c", "true"}));
  auto failed = RunExec(core::Context(), "/bin/sh", {"-c", "echo out; echo err >&2; exit 2"});
  ASSERT_FALSE(failed);
  // The failure text is built as command line, exit status, then the output of both streams, with
  // the last newline removed.
  EXPECT_EQ(failed.error().text(),
            "/bin/sh -c echo out; echo err >&2; exit 2: exit status 2: out\nerr");
}

}  // namespace
}  // namespace jelbo::runner
