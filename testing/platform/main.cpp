// jelbo-platform-double: the platform double as a program, seeded with demo data, for the demo
// and for tests that drive the built executables. The port it announces also serves the exec
// stream, whose sessions play a pod (see podLikeScript); every other request reaches the double.
//
//   jelbo-platform-double [--port N] [--port-file FILE] [--approve-after DURATION]
//                         [--verification-uri URI] [--worker-runs] [--job-image IMAGE]
//                         [--job-command COMMAND] [--download PATH=FILE]...
//
// With --worker-runs, test runs wait for a runner's claim and run the job image and command
// (through the shell) instead of following a script.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/exec_stream.hpp"
#include "platform/platform_double.hpp"

namespace {

using jelbo::testing::ExecStreamServer;
using jelbo::testing::PlatformDouble;
using jelbo::testing::RecordedRequest;

// "3s", "500ms", "2m" or a bare number of seconds.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // "ms" has no digits and "-1s" is negative, so both are refused, as is a number too large for n.
  if (ec != std::errc() || n < 0) return std::nullopt;
  // What follows the digits is the unit: "500ms" leaves "ms". "1.5s" leaves ".5s", which matches
  // no unit and is refused.
  std::string_view unit(end, static_cast<std::size_t>(s.data() + s.size() - end));
  if (unit.empty() || unit == "s") return std::chrono::seconds(n);
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "m") return std::chrono::minutes(n);
  return std::nullopt;
}

int usage(std::string_view why) {
  fmt::print(
      stderr,
      "jelbo-platform-double: {}\nusage: jelbo-platform-double [--port N] [--port-file "
      "FILE] [--approve-after DURATION] [--verification-uri URI] [--worker-runs] [--job-image "
      "IMAGE] [--job-command COMMAND] [--download PATH=FILE]...\n",
      why);
  // Returned so that main() can report and exit with one statement.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string portFile, verificationUri;
  bool workerRuns = false;
  // Stays an empty object unless --job-image or --job-command adds a key, and is used only with
  // --worker-runs.
  nlohmann::json job = nlohmann::json::object();
  std::vector<std::pair<std::string, std::string>> downloads;
  std::chrono::milliseconds approveAfter = std::chrono::seconds(3);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      // Advances the loop's own index, so the value is not read again as an option. It is taken as
      // it stands, even if it starts with "--".
      return std::string_view(argv[++i]);
    };
    std::optional<std::string_view> v;
    if (arg == "--port") {
      if (!(v = value())) return usage("--port needs a value");
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
      // The end check refuses trailing text: "80x" parses as 80 but stops before the "x". 0 is
      // allowed and means any free port.
      if (ec != std::errc() || end != v->data() + v->size() || port < 0 || port > 65535)
        return usage(fmt::format("bad port {:?}", *v));
    } else if (arg == "--port-file") {
      if (!(v = value())) return usage("--port-file needs a value");
      portFile = *v;
    } else if (arg == "--approve-after") {
      if (!(v = value())) return usage("--approve-after needs a value");
      auto d = parseDuration(*v);
      if (!d) return usage(fmt::format("bad duration {:?}", *v));
      approveAfter = *d;
    } else if (arg == "--verification-uri") {
      if (!(v = value())) return usage("--verification-uri needs a value");
      verificationUri = *v;
    } else if (arg == "--worker-runs") {
      workerRuns = true;
    } else if (arg == "--job-image") {
      if (!(v = value())) return usage("--job-image needs a value");
      job["image"] = std::string(*v);
    } else if (arg == "--job-command") {
      if (!(v = value())) return usage("--job-command needs a value");
      job["command"] = std::string(*v);
    } else if (arg == "--download") {
      if (!(v = value())) return usage("--download needs a value");
      // Cuts at the first "=", so the file name may contain one but the path may not: "/a=b=c"
      // serves file "b=c" at "/a".
      auto eq = v->find('=');
      if (eq == std::string_view::npos || eq == 0 || !v->starts_with("/"))
        return usage(fmt::format("--download wants /PATH=FILE, not {:?}", *v));
      std::ifstream in(std::string(v->substr(eq + 1)), std::ios::binary);
      if (!in) return usage(fmt::format("cannot read {:?}", v->substr(eq + 1)));
      // Read once at startup; later changes to the file are not served.
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      downloads.emplace_back(std::string(v->substr(0, eq)), std::move(content));
    } else if (arg == "--help" || arg == "-h") {
      usage("a stand-in for the platform's API");
      // Help that was asked for is no error, so the 2 from usage() is dropped.
      return 0;
    } else {
      return usage(fmt::format("unknown argument {:?}", arg));
    }
  }

  // Signals are taken by sigwait below; the server threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before the first thread is started. A thread with these signals unblocked could take
  // one with its default action, ending the process without the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  PlatformDouble dbl;
  dbl.seedDemo();
  dbl.approveDeviceAfter(approveAfter);
  dbl.setVerificationUri(verificationUri);
  if (workerRuns) dbl.dispatchRunsToWorkers(job);
  // Moves the contents out; downloads is not used after this.
  for (auto& [path, content] : downloads) dbl.addDownload(path, std::move(content));
  dbl.onRequest([](const RecordedRequest& r) {
    fmt::print(stderr, "platform-double: {} {}{}{} -> {}\n", r.method, r.path,
               r.query.empty() ? "" : "?", r.query, r.status);
  });
  // Declared after the double it refers to, so it is destroyed first, also on the early returns
  // below.
  ExecStreamServer stream(dbl);
  stream.onSession(jelbo::testing::podLikeScript(dbl));
  try {
    // The double takes any free port and starts first, because the stream server forwards requests
    // to that port. Only the stream server gets the port asked for.
    dbl.start(0);
    stream.start("", "", port);
  } catch (const std::exception& e) {
    fmt::print(stderr, "jelbo-platform-double: {}\n", e.what());
    return 1;
  }

  if (!portFile.empty()) {
    // Written under another name and then renamed, so a program waiting for the port file never
    // sees it half written. Both servers are listening by then, so the port can be used at once.
    std::string tmp = portFile + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << stream.port() << "\n";
      if (!out) {
        fmt::print(stderr, "jelbo-platform-double: cannot write {}\n", tmp);
        return 1;
      }
    }
    std::error_code ec;
    // Comes after the block above, whose end closes the file and writes out its buffer.
    std::filesystem::rename(tmp, portFile, ec);
    if (ec) {
      fmt::print(stderr, "jelbo-platform-double: cannot write {}: {}\n", portFile, ec.message());
      return 1;
    }
  }
  fmt::print(stderr, "platform-double: listening on {} (device sign-ins approved after {}ms)\n",
             stream.url(), approveAfter.count());

  int sig = 0;
  // Blocks until SIGINT or SIGTERM. One that arrived during startup is still pending and is taken
  // at once.
  sigwait(&stopSignals, &sig);
  fmt::print(stderr, "platform-double: stopping on signal {}\n", sig);
  // The front goes first, since its connections still pass requests to the double.
  stream.stop();
  dbl.stop();
  return 0;
}
