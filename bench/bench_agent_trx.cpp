// Peak memory of the test agent reading a large TRX report: 50,000 results (about 63 MB) laid
// out as the .NET test logger writes them, results first and their definitions after, with
// output on some and failures with stack traces on a few. Test containers may have little
// memory: the document is never held whole, only the cases kept for the upload (about half a
// KiB each), and this report must be read in under 32 MiB.
//
//   bench_agent_trx gen DIR [CASES]   writes DIR/report.trx (50,000 results by default)
//   bench_agent_trx parse DIR         reads DIR/*.trx as the test agent does
//   bench_agent_trx                   both, the reading in a process of its own, and its peak
//                                     resident set
// Build: cmake --build --preset dev --target bench_agent_trx (or the release build's folder).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testagent/results.hpp"

namespace {

// Vocabulary for the made-up class and method names. parse() later checks the "Acme.Shop." start
// and "Tests" end that generate() puts around these words, so the two must change together.
constexpr std::string_view kAreas[] = {"Checkout", "Catalog",  "Payment", "Inventory",
                                       "Shipping", "Accounts", "Search",  "Pricing"};
constexpr std::string_view kNouns[] = {"Cart",  "Order",  "Invoice",  "Coupon", "Price",
                                       "Stock", "Parcel", "Customer", "Token",  "Refund"};
constexpr std::string_view kVerbs[] = {"Adds",    "Rejects", "Computes", "Applies",
                                       "Retries", "Sends",   "Updates",  "Deletes"};

// Source of all the random choices. The seed is fixed, so repeated runs of one build with the same
// case count write the same report and their times and peaks can be compared.
struct Gen {
  std::mt19937_64 rng{20240514};
  // Gives 0 to n - 1; n must be above zero, as it is the divisor.
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  template <class T, std::size_t N>
  std::string_view any(const T (&a)[N]) {
    return a[pick(static_cast<int>(N))];
  }
  std::string guid() {
    // The masks hold each group to its width: the format's width only pads short values and would
    // let a full 64-bit draw run over.
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", rng() & 0xffffffff, rng() & 0xffff,
                       rng() & 0xffff, rng() & 0xffff, rng() & 0xffffffffffff);
  }
};

// Streams the results straight to disk but keeps one Def per case, because the definitions and
// entries that follow must repeat the same ids. Returns 0 only if every write succeeded.
int generate(const std::filesystem::path& dir, int cases) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / "report.trx", std::ios::binary);
  Gen g;
  struct Def {
    std::string id, exec, cls, method;
  };
  std::vector<Def> defs;
  std::string list = g.guid(), type = "13cdc9d9-ddb5-4fa4-a97d-d965ccfc6d4b";
  out << "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TestRun id=\"" << g.guid()
      << "\" name=\"bench\" runUser=\"ci\" "
         "xmlns=\"http://microsoft.com/schemas/VisualStudio/TeamTest/2010\">\n"
         "  <Times creation=\"2024-05-14T09:00:00.0000000+00:00\"/>\n  <Results>\n";
  for (int i = 0; i < cases; ++i) {
    // The running number keeps names distinct whatever words are drawn: case 85 gets a class
    // ending in 2Tests (85 / 40) and a method ending in When5 (85 % 40).
    Def d{g.guid(), g.guid(),
          fmt::format("Acme.Shop.{}.Tests.{}{}Tests", g.any(kAreas), g.any(kNouns), i / 40),
          fmt::format("{}{}When{}", g.any(kVerbs), g.any(kNouns), i % 40)};
    std::string name = d.cls + "." + d.method;
    // About a fifth of the names carry arguments, as parameterized tests do. They go into testName
    // only, not into the definition, and the quotes are escaped because the name sits in an
    // attribute.
    if (g.pick(100) < 20)
      name +=
          fmt::format("(amount: {}.{:02}, currency: &quot;EUR&quot;)", g.pick(500), g.pick(100));
    // Rolls 0 to 3 fail, 4 and 5 are not executed and the other 94 pass, so about 4% and 2% of the
    // cases are not passes.
    int roll = g.pick(100);
    std::string_view outcome = roll < 4 ? "Failed" : roll < 6 ? "NotExecuted" : "Passed";
    out << fmt::format(
        "    <UnitTestResult executionId=\"{}\" testId=\"{}\" testName=\"{}\" "
        "computerName=\"build-agent-17\" duration=\"00:00:0{}.{:07}\" "
        "startTime=\"2024-05-14T09:{:02}:{:02}.{:07}+00:00\" "
        "endTime=\"2024-05-14T09:{:02}:{:02}.{:07}+00:00\" testType=\"{}\" outcome=\"{}\" "
        "testListId=\"{}\" relativeResultsDirectory=\"{}\">\n",
        d.exec, d.id, name, g.pick(3), g.pick(10000000), g.pick(60), g.pick(60), g.pick(10000000),
        g.pick(60), g.pick(60), g.pick(10000000), type, outcome, list, d.exec);
    out << "      <Output>\n";
    if (g.pick(100) < 15) {
      out << "        <StdOut>";
      for (int l = 0, n = 1 + g.pick(4); l < n; ++l)
        out << fmt::format("[09:{:02}:{:02}] {} handled request {} in {} ms &lt;ok&gt;\n",
                           g.pick(60), g.pick(60), g.any(kNouns), g.rng() % 1000000, g.pick(900));
      out << "</StdOut>\n";
    }
    // Only failures get a message and a trace, of 5 to 14 frames; cases not executed carry
    // neither.
    if (outcome == "Failed") {
      out << fmt::format(
          "        <ErrorInfo>\n          <Message>Assert.Equal() Failure\nExpected: {}\n"
          "Actual:   {}</Message>\n          <StackTrace>",
          g.pick(100), g.pick(100));
      for (int f = 0, n = 5 + g.pick(10); f < n; ++f)
        out << fmt::format("   at {}.{}() in /src/{}/{}.cs:line {}\n", d.cls, d.method,
                           g.any(kAreas), g.any(kNouns), g.pick(900));
      out << "</StackTrace>\n        </ErrorInfo>\n";
    }
    out << "      </Output>\n    </UnitTestResult>\n";
    // The move empties d, so it has to stay the last use of it in the loop.
    defs.push_back(std::move(d));
  }
  out << "  </Results>\n  <TestDefinitions>\n";
  // A definition matches its result by id (testId there) and by execution id, and gives class and
  // method as separate attributes, which the result itself lacks.
  for (const auto& d : defs)
    out << fmt::format(
        "    <UnitTest name=\"{0}.{1}\" storage=\"/src/bin/release/acme.shop.tests.dll\" "
        "id=\"{2}\">\n      <Execution id=\"{3}\"/>\n      <TestMethod "
        "codeBase=\"/src/bin/release/Acme.Shop.Tests.dll\" adapterTypeName=\"executor://"
        "xunit/VsTestRunner2/netcoreapp\" className=\"{0}\" name=\"{1}\"/>\n    </UnitTest>\n",
        d.cls, d.method, d.id, d.exec);
  out << "  </TestDefinitions>\n  <TestEntries>\n";
  for (const auto& d : defs)
    out << fmt::format("    <TestEntry testId=\"{}\" executionId=\"{}\" testListId=\"{}\"/>\n",
                       d.id, d.exec, list);
  out << "  </TestEntries>\n</TestRun>\n";
  // Closing flushes what is still buffered, so a disk that fills up at the very end also shows in
  // the stream state tested next.
  out.close();
  return out ? 0 : 1;
}

// Reads the reports through the agent's own collector and prints counts, time and this process's
// peak memory. Finding no cases counts as failure; notes from the collector go to standard error
// and do not change the result.
int parse(const std::string& dir) {
  auto start = std::chrono::steady_clock::now();
  auto got = jelbo::testagent::CollectFiles("trx", dir, "", "/");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t failed = 0, named = 0;
  for (const auto& c : got.cases) {
    // Counts every status other than "passed", so it is not limited to failures.
    failed += c.status != "passed";
    named += c.suite.starts_with("Acme.Shop.") && c.suite.ends_with("Tests");
  }
  // Linux reports ru_maxrss in KiB, hence the division by 1024 for MiB. It is taken while the
  // collected cases are still held, and as a peak it covers them either way.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "%zu cases, %zu not passed, %zu named by their definitions, %.2f s, peak RSS %.1f MiB\n",
      got.cases.size(), failed, named, secs, ru.ru_maxrss / 1024.0);
  for (const auto& n : got.notes) std::fprintf(stderr, "%s\n", n.c_str());
  return got.cases.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The case count is optional here, while parse takes exactly one directory. Any other non-empty
  // argument list ends in the usage line and exit code 2.
  if (args.size() >= 2 && args[0] == "gen")
    return generate(args[1], args.size() > 2 ? std::stoi(args[2]) : 50000);
  if (args.size() == 2 && args[0] == "parse") return parse(args[1]);
  if (!args.empty()) {
    std::fprintf(stderr, "usage: %s [gen DIR [CASES] | parse DIR]\n", argv[0]);
    return 2;
  }
  // The process id in the name keeps benchmarks running at the same time out of each other's
  // reports.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-trx-{}", ::getpid());
  if (generate(dir, 50000) != 0) return 1;
  std::printf("report: %.1f MB\n",
              static_cast<double>(std::filesystem::file_size(dir / "report.trx")) / 1e6);
  // When standard output is a pipe or file it is buffered, and without this flush the size line
  // would appear after the child's own output.
  std::fflush(stdout);
  // Read in a process of its own, so that the writing's memory does not count.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string mode = "parse", where = dir.string();
    // execv takes pointers to non-const characters and a closing null, so the arguments live in
    // local strings. If it fails, the child leaves at once with 127 instead of running on into the
    // parent's code.
    char* argv2[] = {self.data(), mode.data(), where.data(), nullptr};
    ::execv(self.c_str(), argv2);
    ::_exit(127);
  }
  int status = 0;
  // wait4 fills in the usage of this one child, so the parent's memory from generating stays out
  // of the figure.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  std::printf("peak RSS of the reading process: %.1f MiB (target: under 32 MiB)\n",
              ru.ru_maxrss / 1024.0);
  std::filesystem::remove_all(dir);
  // Passes on the reader's exit code, such as 1 for no cases or 127 for a failed start; a child
  // ended by a signal gives 1. The memory target is only printed and does not affect the code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
