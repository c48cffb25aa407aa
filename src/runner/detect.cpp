/*
 * Asks container engines for their server version and turns the answer into a usable engine
 * description or advice for the user. Detect goes through the candidates in order: lookup, then a
 * version query through the Run hook, then archOf on the platform part of the answer. Each failure
 * adds a sentence to a problem list, and InstallHelp reads that list when no candidate is left.
 * The Run, Lookup and GOOS fields replace the real process calls, PATH and system name when set.
 * Nothing is remembered between calls.
 */
#include "runner/detect.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "core/url.hpp"
#include "sys/process.hpp"

namespace jelbo::runner {

using core::Error;
using core::fail;

namespace {

// Time allowed for one candidate, shared by both of its version queries; two engines that hang can
// therefore take about 40 seconds together.
constexpr auto kDetectLimit = std::chrono::seconds(20);

// Text without a newline comes back whole, because substr accepts npos as its length.
std::string firstLine(const std::string& s) {
  return s.substr(0, s.find('\n'));
}

}  // namespace

std::string thisOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

// Fixed when the program is compiled, so an amd64 build running under emulation on an arm64
// machine still answers "amd64".
std::string thisArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

core::Result<ExecOutput> ExecRunner(const core::Context& ctx, const std::string& name,
                                    const std::vector<std::string>& args, ExecOutput* partial) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = sys::runCapture(argv, {}, std::nullopt, ctx);
  if (!res) return fail(res.error());
  ExecOutput out{core::trimSpace(res->out), core::trimSpace(res->err)};
  if (!res->status.success()) {
    // The returned failure holds only the status text, so the output has to go out this way;
    // Detect takes the engine's own message from it. When the command could not be run at all,
    // partial is left untouched.
    if (partial != nullptr) *partial = out;
    return fail(Error(res->status.text()));
  }
  return out;
}

core::Status RunExec(const core::Context& ctx, const std::string& name,
                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = sys::runCapture(argv, {}, std::nullopt, ctx);
  std::string joined = fmt::format("{}", fmt::join(args, " "));
  if (!res) return fail(core::wrapw(res.error(), "{} {}: %w: ", name, joined));
  if (!res->status.success()) {
    std::string output = res->out;
    // Keeps the two streams on separate lines: "a" and "b" become "a\nb", while "a\n" gets no
    // second newline.
    if (!output.empty() && !res->err.empty() && output.back() != '\n') output += '\n';
    output += res->err;
    return fail(core::wrapw(Error(res->status.text()), "{} {}: %w: {}", name, joined,
                            core::trimSpace(output)));
  }
  return {};
}

// Maps kernel-style names to the Go ones: "linux/x86_64" gives "amd64" and "linux/arm64" stays
// "arm64". "windows/amd64" or text without a slash gives an empty string.
std::string archOf(const std::string& platform) {
  auto slash = platform.find('/');
  if (slash == std::string::npos || platform.substr(0, slash) != "linux") return "";
  std::string arch = platform.substr(slash + 1);
  if (arch == "x86_64") return "amd64";
  if (arch == "aarch64") return "arm64";
  return arch;
}

std::string InstallHelp(const std::string& goos, const std::vector<std::string>& problems) {
  bool installedBut = false;
  // This phrase is part of the sentence Detect writes for an engine that is present but does not
  // answer, so the two wordings must change together. One such entry is enough: with docker
  // missing and podman not answering, the user gets advice on starting an engine, not on
  // installing one.
  for (const auto& p : problems)
    if (p.find("installed but") != std::string::npos) installedBut = true;
  std::string out;
  if (installedBut) {
    out += "A container engine is installed but not running or not reachable by this user.\n";
    if (goos == "darwin") {
      out += "  - Start Docker Desktop, or: colima start, or: podman machine start\n";
    } else if (goos == "windows") {
      out += "  - Start Docker Desktop (and let it finish starting), or: podman machine start\n";
    } else {
      out += "  - Start it: sudo systemctl enable --now docker\n";
      out +=
          "  - If the error says permission denied: sudo usermod -aG docker $USER, then log in "
          "again\n";
      out += "  - Podman: systemctl --user enable --now podman.socket\n";
    }
    return out;
  }
  out += "Tests and agents run in containers, so the runner needs one of these:\n";
  if (goos == "darwin") {
    out += "  - Docker Desktop: https://docs.docker.com/desktop/setup/install/mac-install/\n";
    out += "  - Colima:         brew install colima docker && colima start\n";
    out +=
        "  - Podman:         brew install podman && podman machine init && podman machine start\n";
  } else if (goos == "windows") {
    out +=
        "  - Docker Desktop (WSL 2 backend): "
        "https://docs.docker.com/desktop/setup/install/windows-install/\n";
    out +=
        "  - Podman:         winget install RedHat.Podman, then podman machine init and podman "
        "machine start\n";
  } else {
    out +=
        "  - Docker Engine: https://docs.docker.com/engine/install/ , then: sudo usermod -aG "
        "docker $USER and log in again\n";
    out +=
        "  - Podman:        sudo apt install podman  (or dnf install podman), then use --engine "
        "podman\n";
  }
  out += "Then run this command again.\n";
  return out;
}

// Candidates are tried in order and the first that answers wins, so podman is not queried when
// docker works. A requested name is used as given, with no fallback to another engine.
core::Result<DetectedEngine> Detector::Detect(const core::Context& ctx,
                                              const std::string& requested) const {
  RunnerFn run = Run ? Run : RunnerFn(ExecRunner);
  LookupFn lookup = Lookup;
  if (!lookup) {
    lookup = [](const std::string& name) {
      const char* path = std::getenv("PATH");
      return sys::lookPath(name, path != nullptr ? path : "");
    };
  }
  std::string goos = GOOS.empty() ? thisOS() : GOOS;

  std::vector<std::string> candidates = requested.empty()
                                            ? std::vector<std::string>{"docker", "podman"}
                                            : std::vector<std::string>{requested};
  std::vector<std::string> problems;
  for (const auto& bin : candidates) {
    if (!lookup(bin)) {
      problems.push_back(bin + " is not installed");
      continue;
    }
    core::Context limited = ctx.withTimeout(kDetectLimit);
    ExecOutput firstOut;
    auto first = run(limited, bin,
                     {"version", "--format", "{{.Server.Version}}|{{.Server.Os}}/{{.Server.Arch}}"},
                     &firstOut);
    // Holds the answer that counts: the first query's result, replaced only if the second one
    // succeeds.
    core::Result<ExecOutput> stands = first;
    if (!first) {
      // Podman's server record offers OsArch where Docker's has separate Os and Arch fields, so a
      // failed first template is retried in this form before the engine is given up.
      auto second = run(limited, bin,
                        {"version", "--format", "{{.Server.Version}}|{{.Server.OsArch}}"}, nullptr);
      if (second) stands = second;
    }
    limited.cancel();
    if (!stands) {
      // The reason comes from the first query even though both failed. Only its first line is
      // kept, because the problems are later joined into one sentence with semicolons.
      std::string why = firstOut.err.empty() ? first.error().text() : firstLine(firstOut.err);
      problems.push_back(bin + " is installed but its engine is not usable: " + why);
      continue;
    }
    std::string text = core::trimSpace(stands->out);
    auto bar = text.find('|');
    DetectedEngine e;
    e.Bin = bin;
    e.Name = bin;
    if (!e.Name.empty())
      e.Name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(e.Name[0])));
    // With "27.1.1|linux/aarch64" the version is "27.1.1" and the architecture "arm64". Without a
    // bar the whole text becomes the version.
    e.Version = text.substr(0, bar);
    e.Arch = bar == std::string::npos ? "" : archOf(text.substr(bar + 1));
    // Covers both a missing platform part and one that archOf does not accept as Linux, so a
    // returned engine has a non-empty architecture.
    if (e.Arch.empty()) e.Arch = "amd64";
    return e;
  }
  return fail(core::wrapw(Error(ErrNoEngine), "%w: {}\n\n{}", fmt::join(problems, "; "),
                          InstallHelp(goos, problems)));
}

std::pair<std::string, std::string> ContainerReach(const std::string& apiURL,
                                                   const std::string& goos) {
  auto u = core::parseUrl(apiURL);
  if (!u) return {};
  std::string host = u->host;
  // An IPv6 host may still carry its URL brackets; "[::1]" has to become "::1" to match the
  // comparison below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return {};
  // On Linux a container on the host network shares the machine's loopback, so the URL works
  // unchanged. Elsewhere engines run containers inside a virtual machine with a loopback of its
  // own, so the host name is swapped and the rest of the URL kept.
  if (goos == "linux") return {"host", ""};
  u->host = kHostGateway;
  return {"", u->toString()};
}

}  // namespace jelbo::runner
