// The agent running a command that writes test-like output (1 GB by default), masking it,
// echoing it and shipping it all over HTTP, against the bare command writing to /dev/null.
//
// The platform is outside the system, so the server here is a lean sink in a process of its
// own: it reads and discards request bodies and answers as the callback API does. The agent
// uses the real HTTP client and echoes to /dev/null (its own failures go to standard error). Each
// round times the bare command, then the agent; the runs alternate so that both see the same load.
//
//   bench_agent_ship [MiB] [rounds] [secrets]
//     secrets: how many of the leak set's 20 secret values (short, long, multi-line keys and
//     configs, values JSON and URLs must escape) the agent masks, with every form derived from
//     them; the command prints them now and then in all those forms (20 by default)
//   bench_agent_ship --generate MiB secrets   (the test command itself)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "leakset/leakset.hpp"
#include "net/http.hpp"
#include "sys/process.hpp"
#include "testagent/forms.hpp"
#include "testagent/run.hpp"

namespace {

// Test-like output: runs, log lines and results of numbered cases, written in 64 KiB blocks
// as a test binary writing through a buffered stream would. Now and then one of the secrets
// shows up, printed in every form the leak set prints it.
int generate(long long mib, int secrets) {
  std::vector<std::string> printed;
  auto all = jelbo::leakset::secrets();
  for (int i = 0; i < secrets; ++i) {
    std::string text;
    for (const auto& p : jelbo::leakset::printings(all[static_cast<std::size_t>(i)].value))
      text += "    " + p.line;
    printed.push_back(std::move(text));
  }
  const long long total = mib << 20;
  std::string buf;
  buf.reserve(70 * 1024);
  long long written = 0;
  for (long long i = 0; written < total; ++i) {
    fmt::format_to(std::back_inserter(buf), "=== RUN   TestCheckout/case_{}\n", i);
    fmt::format_to(std::back_inserter(buf),
                   "    checkout_test.go:{}: cart {} has {} items, total {}.{:02d} EUR\n",
                   40 + i % 60, i * 7919 % 100000, i % 13, i % 997, i % 100);
    if (i % 20000 == 0) buf += printed[static_cast<std::size_t>(i / 20000) % printed.size()];
    fmt::format_to(std::back_inserter(buf), "--- PASS: TestCheckout/case_{} (0.{:02d}s)\n", i,
                   i % 100);
    if (buf.size() >= 64 * 1024 || written + static_cast<long long>(buf.size()) >= total) {
      std::size_t n = std::min<long long>(buf.size(), total - written);
      for (std::size_t off = 0; off < n;) {
        ssize_t w = ::write(1, buf.data() + off, n - off);
        if (w <= 0) return 1;
        off += static_cast<std::size_t>(w);
      }
      written += static_cast<long long>(n);
      buf.clear();
    }
  }
  return 0;
}

// What the sink saw, shared with the bench process.
struct SinkStats {
  std::atomic<long long> requests{0};
  std::atomic<long long> logRequests{0};
  std::atomic<long long> bodyBytes{0};
  std::atomic<pid_t> pid{0};
};

std::string_view header(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != head.npos;) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, end == head.npos ? head.npos : end - at - 2);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      return line;
    }
    at = end;
  }
  return {};
}

// One connection: requests with a Content-Length body, each answered at once.
void serveConnection(int fd, SinkStats* stats) {
  std::vector<char> buf(1 << 20);
  std::size_t have = 0;
  for (;;) {
    std::string_view view(buf.data(), have);
    std::size_t headEnd = view.find("\r\n\r\n");
    if (headEnd == view.npos) {
      if (have == buf.size()) break;
      ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      continue;
    }
    std::string_view head = view.substr(0, headEnd);
    long long length = std::atoll(std::string(header(head, "Content-Length")).c_str());
    bool logs = head.substr(0, head.find('\r')).find("/logs ") != head.npos;
    bool heartbeat = head.substr(0, head.find('\r')).find("/heartbeat ") != head.npos;
    std::size_t consumed = headEnd + 4;
    long long inBuf = std::min<long long>(length, static_cast<long long>(have - consumed));
    long long left = length - inBuf;
    consumed += static_cast<std::size_t>(inBuf);
    std::memmove(buf.data(), buf.data() + consumed, have - consumed);
    have -= consumed;
    while (left > 0) {
      ssize_t n = ::read(fd, buf.data(), std::min<long long>(left, buf.size()));
      if (n <= 0) return;
      left -= n;
    }
    stats->requests++;
    stats->bodyBytes += length;
    if (logs) stats->logRequests++;
    std::string body = heartbeat ? R"({"cancel":false})" : "{}";
    std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
    if (::write(fd, reply.data(), reply.size()) < 0) return;
  }
}

[[noreturn]] void serve(int listener, SinkStats* stats) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd, stats] {
      serveConnection(fd, stats);
      ::close(fd);
    }).detach();
  }
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// User and system time of another process so far.
double cpuSecondsOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = stat.rfind(')');
  if (at == stat.npos) return 0;
  std::istringstream rest(stat.substr(at + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--generate")
    return generate(std::stoll(argv[2]), std::stoi(argv[3]));
  long long mib = argc > 1 ? std::stoll(argv[1]) : 1024;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  int secrets = argc > 3 ? std::clamp(std::stoi(argv[3]), 1, 20) : 20;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string command = fmt::format("{} --generate {} {}", self, mib, secrets);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  auto* stats = static_cast<SinkStats*>(::mmap(nullptr, sizeof(SinkStats), PROT_READ | PROT_WRITE,
                                               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (stats) SinkStats();
  // The sink must not be a child of this process: the agent ends every process it adopts
  // (what a command leaves behind) when the command ends. A child in between hands it over.
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t server = ::fork();
    if (server == 0) {
      stats->pid = ::getpid();
      serve(listener, stats);
    }
    ::_exit(server > 0 ? 0 : 1);
  }
  int middleStatus = 0;
  ::waitpid(middle, &middleStatus, 0);
  ::close(listener);
  while (middleStatus == 0 && stats->pid == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t sink = stats->pid;
  if (sink == 0) {
    std::perror("fork");
    return 1;
  }

  std::vector<std::string> secretNames;
  auto all = jelbo::leakset::secrets();
  for (int i = 0; i < secrets; ++i) {
    const auto& s = all[static_cast<std::size_t>(i)];
    ::setenv(s.name.c_str(), s.value.c_str(), 1);
    secretNames.push_back(s.name);
  }
  auto runner = jelbo::sys::newProcessRunner();
  std::ofstream devNull("/dev/null");
  std::vector<double> ratios;
  std::size_t forms = 0;
  for (int i = 0; i < secrets; ++i)
    forms += jelbo::testagent::secretForms(all[static_cast<std::size_t>(i)].value).size();
  std::printf(
      "output %lld MiB, %d rounds, %d secret values in %zu forms; load average before: %s\n", mib,
      rounds, secrets, forms, loadAverage().c_str());
  std::vector<double> cpuPerGiB;
  for (int round = 1; round <= rounds; ++round) {
    jelbo::sys::ProcessSpec spec;
    spec.argv = {self, "--generate", std::to_string(mib), std::to_string(secrets)};
    spec.stdoutMode = jelbo::sys::OutputMode::Null;
    spec.stderrMode = jelbo::sys::OutputMode::Null;
    double children0 = cpuSeconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    auto bare = runner->start(spec);
    if (!bare) return 1;
    if (auto st = (*bare)->wait(); !st || !st->success()) return 1;
    double bareSecs = seconds(std::chrono::steady_clock::now() - t0);
    double bareCpu = cpuSeconds(RUSAGE_CHILDREN) - children0;

    jelbo::testagent::Config cfg;
    cfg.CallbackURL = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
    cfg.RunID = "bench";
    cfg.Token = "bench-token";
    cfg.Command = command;
    cfg.ResultsDir = "/tmp/bench-agent-results";
    cfg.TestsDir = "/tmp/bench-agent-tests";
    cfg.SecretNames = secretNames;
    jelbo::testagent::RunOptions opts = jelbo::testagent::defaultRunOptions();
    opts.http = jelbo::net::newHttpClient();
    opts.out = &devNull;
    opts.err = &std::cerr;  // the agent's own failures; the command writes nothing there
    long long bytesBefore = stats->bodyBytes, logsBefore = stats->logRequests;
    double self0 = cpuSeconds(RUSAGE_SELF), sink0 = cpuSecondsOf(sink);
    children0 = cpuSeconds(RUSAGE_CHILDREN);
    t0 = std::chrono::steady_clock::now();
    int code = jelbo::testagent::Run(jelbo::core::Context(), cfg, opts);
    double agentSecs = seconds(std::chrono::steady_clock::now() - t0);
    double agentCpu = cpuSeconds(RUSAGE_SELF) - self0;
    double commandCpu = cpuSeconds(RUSAGE_CHILDREN) - children0;
    double sinkCpu = cpuSecondsOf(sink) - sink0;
    long long shipped = stats->bodyBytes - bytesBefore;
    if (code != 0 || shipped < (mib << 20)) {
      std::printf("round %d: exit %d, only %lld bytes reached the sink\n", round, code, shipped);
      return 1;
    }
    ratios.push_back(agentSecs / bareSecs);
    cpuPerGiB.push_back(agentCpu / (static_cast<double>(mib) / 1024));
    std::printf(
        "round %d: bare command %.2f s; through the agent %.2f s; ratio %.2fx "
        "(%lld log requests, %.0f MiB of request bodies)\n"
        "  CPU seconds: bare command %.2f; under the agent: command %.2f, agent %.2f, sink "
        "%.2f (%.2f s per GiB)\n",
        round, bareSecs, agentSecs, agentSecs / bareSecs, stats->logRequests - logsBefore,
        static_cast<double>(shipped) / (1 << 20), bareCpu, commandCpu, agentCpu, sinkCpu,
        cpuPerGiB.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(cpuPerGiB.begin(), cpuPerGiB.end());
  std::printf(
      "median ratio %.2fx (target <= 1.2x); median agent CPU %.2f s per GiB; load average "
      "after: %s\n",
      ratios[ratios.size() / 2], cpuPerGiB[cpuPerGiB.size() / 2], loadAverage().c_str());
  ::kill(sink, SIGKILL);
  return 0;
}
