// Parsing a 100 MB JUnit report against `xmllint --noout` of the same file: wall time from the
// file on disk to the finished cases, and peak memory, each side a process of its own.
//
// The report looks like the merged output of a large Java build: a few thousand suites with
// their properties and logs, test cases of all sizes, a few percent failures and errors with
// long stack traces, skips, reruns of flaky tests, and escaped text.
//
//   bench_agent_junit gen FILE [MB]   writes the report (100 MB by default)
//   bench_agent_junit parse FILE      reads it as the test agent does and prints the case count
//   bench_agent_junit                 both, then the measurement (bench/junit.sh does the same
//                                     with hyperfine and GNU time)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testagent/results.hpp"

namespace {

// The word tables below are pasted unescaped into attribute values and element text, so an entry
// must not contain <, & or a double quote.
constexpr std::string_view kModules[] = {"checkout", "catalog",   "payment",       "inventory",
                                         "shipping", "accounts",  "search",        "pricing",
                                         "orders",   "reporting", "notifications", "auth"};
constexpr std::string_view kNouns[] = {"Cart",   "Order",     "Invoice", "Coupon",   "Price",
                                       "Stock",  "Warehouse", "Parcel",  "Customer", "Session",
                                       "Token",  "Query",     "Index",   "Email",    "Webhook",
                                       "Report", "Export",    "Refund",  "Address",  "Basket"};
constexpr std::string_view kKinds[] = {
    "ServiceTest", "ControllerTest", "RepositoryTest", "MapperTest", "IT", "ValidatorTest"};
constexpr std::string_view kVerbs[] = {"should",  "returns",  "rejects", "creates", "updates",
                                       "deletes", "computes", "applies", "sends",   "retries"};
constexpr std::string_view kWhen[] = {
    "InputIsEmpty",    "UserIsAnonymous", "StockIsLow",      "CouponExpired",    "CurrencyDiffers",
    "NetworkFails",    "RequestIsValid",  "TokenIsExpired",  "CartHasManyItems", "LocaleIsGerman",
    "PaymentDeclined", "AddressMissing",  "QueryHasUnicode", "LimitIsReached",   "CacheIsCold"};
// Library frames for the stack traces. They land in plain element text, not CDATA, so a frame such
// as a constructor's, with its angle brackets, would need escaping here first.
constexpr std::string_view kFrames[] = {
    "org.junit.jupiter.api.AssertionFailureBuilder.build(AssertionFailureBuilder.java:151)",
    "org.junit.jupiter.api.AssertionFailureBuilder.buildAndThrow(AssertionFailureBuilder.java:132)",
    "org.junit.jupiter.api.AssertEquals.failNotEqual(AssertEquals.java:197)",
    "java.base/"
    "jdk.internal.reflect.DirectMethodHandleAccessor.invoke(DirectMethodHandleAccessor.java:103)",
    "java.base/java.lang.reflect.Method.invoke(Method.java:580)",
    "org.junit.platform.commons.util.ReflectionUtils.invokeMethod(ReflectionUtils.java:728)",
    "org.junit.jupiter.engine.execution.MethodInvocation.proceed(MethodInvocation.java:60)",
    "org.junit.jupiter.engine.execution.InvocationInterceptorChain$ValidatingInvocation.proceed("
    "InvocationInterceptorChain.java:131)",
    "org.junit.jupiter.engine.extension.TimeoutExtension.intercept(TimeoutExtension.java:156)",
    "org.junit.jupiter.engine.descriptor.TestMethodTestDescriptor.invokeTestMethod("
    "TestMethodTestDescriptor.java:218)",
    "org.junit.platform.engine.support.hierarchical.ThrowableCollector.execute(ThrowableCollector."
    "java:73)",
    "org.junit.platform.engine.support.hierarchical.NodeTestTask.executeRecursively(NodeTestTask."
    "java:141)",
    "org.junit.platform.engine.support.hierarchical.Node.around(Node.java:137)",
    "java.base/java.util.ArrayList.forEach(ArrayList.java:1596)",
    "org.apache.maven.surefire.junitplatform.JUnitPlatformProvider.invokeAllTests("
    "JUnitPlatformProvider.java:154)",
    "org.apache.maven.surefire.booter.ForkedBooter.runSuitesInProcess(ForkedBooter.java:385)",
    "org.springframework.test.context.TestContextManager.prepareTestInstance(TestContextManager."
    "java:248)",
    "org.springframework.web.servlet.FrameworkServlet.service(FrameworkServlet.java:885)",
    "com.zaxxer.hikari.pool.HikariPool.getConnection(HikariPool.java:181)",
};

// All randomness comes from one generator with a fixed seed, so the same build writes the same
// report for a given size. Adding or removing a single draw changes everything generated after it.
struct Gen {
  std::mt19937_64 rng{20240514};
  // Yields 0 to n - 1. n must be positive, since zero would make the remainder undefined.
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  // pick(100) gives 0 to 99, so chance(15) holds for the 15 values 0 to 14.
  bool chance(int percent) { return pick(100) < percent; }
  // The array length is deduced from the argument, so a table can grow or shrink without changes
  // here. The returned view points into the table, which lives as long as the program.
  template <class T, std::size_t N>
  std::string_view any(const T (&a)[N]) {
    return a[pick(static_cast<int>(N))];
  }

  // Appends three frames of the application under test, then the given number of library frames,
  // then the closing line of an abbreviated Java trace. The line numbers of the first three run
  // from 20 to 419.
  void stack(std::string& out, std::string_view module, std::string_view cls, int frames) {
    for (int i = 0; i < 3; ++i)
      out += fmt::format("\tat com.acme.shop.{}.{}.{}{}({}.java:{})\n", module, cls, any(kVerbs),
                         any(kNouns), cls, 20 + pick(400));
    for (int i = 0; i < frames; ++i) out += fmt::format("\tat {}\n", any(kFrames));
    out += fmt::format("\t... {} more\n", pick(40));
  }

  // Log lines, escaped for element text or raw for a CDATA section.
  void logLines(std::string& out, int n, bool cdata = true) {
    // The flag has to match the element the caller has opened: raw < and & are well-formed only
    // inside CDATA, while entities inside CDATA would stay literal text. No generated line
    // contains the sequence that ends a CDATA section.
    for (int i = 0; i < n; ++i)
      out += fmt::format(
          "2024-05-14 09:{:02}:{:02}.{:03} {} [main] c.a.s.{}.{}Service - handled request "
          "id={} in {} ms {}{}{} {} done, user=Jürgen\n",
          pick(60), pick(60), pick(1000), chance(10) ? "WARN " : "INFO ", any(kModules),
          any(kNouns), rng() % 1000000, pick(900), cdata ? "<" : "&lt;", any(kWhen),
          cdata ? ">" : "&gt;", cdata ? "&" : "&amp;");
  }

  // Builds the cases first and the suite's opening tag after them, then joins the two. Every
  // branch must leave its elements closed, because the output goes straight into the report.
  std::string suite(int index) {
    std::string module(any(kModules));
    std::string cls = fmt::format("{}{}", any(kNouns), any(kKinds));
    std::string classname = fmt::format("com.acme.shop.{}.{}", module, cls);
    int cases = 1 + pick(60);
    std::string body;
    for (int c = 0; c < cases; ++c) {
      std::string name = fmt::format("{}{}When{}", any(kVerbs), any(kNouns), any(kWhen));
      // About 15 in 100 names look like parameterized tests. Their quotes are written as entities
      // because the name sits inside a double-quoted attribute. The index c keeps names distinct
      // within the suite in both forms.
      if (chance(15))
        name +=
            fmt::format("[{}] amount={}.{:02}, currency=&quot;EUR&quot;", c, pick(500), pick(100));
      else
        name += fmt::format("_{}()", c);
      // The tag is left without its closing bracket: each branch below first ends it, with > when
      // child elements follow or with /> for a plain pass.
      body += fmt::format("    <testcase name=\"{}\" classname=\"{}\" time=\"{}.{:03}\"", name,
                          classname, pick(3), pick(1000));
      // One roll decides the outcome: 0 to 3 failure, 4 error, 5 to 7 skipped, 8 rerun, 9 to 18
      // passed with output, 19 to 99 plain pass. That makes 4, 1, 3, 1, 10 and 81 percent.
      int roll = pick(100);
      if (roll < 5) {  // failures and errors
        bool error = roll == 4;
        int want = pick(100);
        // Already escaped here, because the text is used both in an attribute and as element
        // content. With want = 42 it reads as expected 42 but was 43, each number between escaped
        // angle brackets.
        std::string what = error ? "java.lang.IllegalStateException: connection pool exhausted"
                                 : fmt::format(
                                       "org.opentest4j.AssertionFailedError: expected: "
                                       "&lt;{}&gt; but was: &lt;{}&gt;",
                                       want, want + 1);
        // Splits the text at its first colon: the exception class before it becomes the type, and
        // what follows the colon and space becomes the message. Any new text therefore needs a
        // colon and a space after the class name.
        body +=
            fmt::format(">\n      <{} message=\"{}\" type=\"{}\">{}\n", error ? "error" : "failure",
                        what.substr(what.find(':') + 2), what.substr(0, what.find(':')), what);
        stack(body, module, cls, 20 + pick(60));
        // Three in ten failures carry a second, shorter trace as a cause inside the same element,
        // which makes some element texts much longer than others.
        if (chance(30)) {
          body += "Caused by: java.net.SocketTimeoutException: Read timed out\n";
          stack(body, module, cls, 10 + pick(20));
        }
        body += fmt::format("</{}>\n", error ? "error" : "failure");
        if (chance(60)) {
          body += "      <system-out><![CDATA[";
          logLines(body, 3 + pick(20));
          body += "]]></system-out>\n";
        }
        body += "    </testcase>\n";
      } else if (roll < 8) {
        body +=
            ">\n      <skipped message=\"disabled until the payment sandbox is back\"/>\n"
            "    </testcase>\n";
      } else if (roll < 9) {  // passed on a rerun
        body +=
            ">\n      <rerunFailure message=\"Read timed out\" "
            "type=\"java.net.SocketTimeoutException\">java.net.SocketTimeoutException: Read "
            "timed out\n";
        stack(body, module, cls, 15 + pick(20));
        body += "</rerunFailure>\n    </testcase>\n";
      } else if (roll < 19) {
        body += ">\n      <system-out>";
        // Passing false selects the escaped form, as this element has no CDATA section. It gives
        // the parser entities to decode in longer text.
        logLines(body, 2 + pick(8), false);
        body += "</system-out>\n    </testcase>\n";
      } else {
        body += "/>\n";
      }
    }
    std::string out = fmt::format(
        "  <testsuite name=\"{}\" tests=\"{}\" failures=\"0\" errors=\"0\" skipped=\"0\" "
        "time=\"{}.{:03}\" timestamp=\"2024-05-14T09:{:02}:{:02}\" hostname=\"runner-{}\">\n"
        "    <properties>\n",
        classname, cases, pick(60), pick(1000), pick(60), pick(60), index % 8);
    // Eleven properties per suite, which a reader of test cases has to get past before the first
    // case.
    for (std::string_view p : {"java.version", "java.vendor", "os.name", "os.arch", "user.dir",
                               "file.encoding", "surefire.test.class.path", "maven.repo.local",
                               "spring.profiles.active", "line.separator", "sun.java.command"})
      out += fmt::format("      <property name=\"{}\" value=\"/home/runner/work/shop/{}/{}\"/>\n",
                         p, module, pick(100000));
    out += "    </properties>\n";
    out += body;
    if (chance(50)) {
      out += "    <system-out><![CDATA[";
      logLines(out, 5 + pick(60));
      out += "]]></system-out>\n";
    }
    if (chance(10)) {
      out += "    <system-err><![CDATA[";
      logLines(out, 1 + pick(10));
      out += "]]></system-err>\n";
    }
    out += "  </testsuite>\n";
    return out;
  }
};

// Writes suite by suite, so memory use stays small whatever the file size. Returns 0 on success
// and 1 when the file could not be opened or written.
int generate(const std::string& path, std::size_t megabytes) {
  std::ofstream out(path, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"shop\">\n";
  Gen g;
  std::size_t written = 0;
  // The size is in units of 1048576 bytes, so 100 means 104857600. Only suite bytes count and a
  // suite is never cut, so the file ends up slightly larger than asked; zero gives a report with
  // no suites.
  for (int s = 0; written < (megabytes << 20); ++s) {
    std::string suite = g.suite(s);
    out << suite;
    written += suite.size();
  }
  out << "</testsuites>\n";
  // Closing before the check flushes the buffer, so a disk that fills up at the last write still
  // turns into a failure code.
  out.close();
  return out ? 0 : 1;
}

int parse(const std::string& path) {
  auto got = jelbo::testagent::CollectFiles("junit", "/nonexistent", path, "/");
  std::size_t failed = 0;
  // Adds one for each status other than passed, so skipped cases count here along with failures
  // and errors.
  for (const auto& c : got.cases) failed += c.status != "passed";
  std::printf("%zu cases, %zu not passed\n", got.cases.size(), failed);
  for (const auto& n : got.notes) std::fprintf(stderr, "%s\n", n.c_str());
  // A report that yields no cases counts as a failure, which the measuring process sees in the
  // child's status.
  return got.cases.empty() ? 1 : 0;
}

struct Measure {
  double seconds;
  // Kilobytes, the unit Linux uses for ru_maxrss.
  long maxRssKb;
  // The raw wait status, not the exit code: an exit with 1 shows as 256, and a program that could
  // not be started, exit 127, as 32512.
  int status;
};

// Runs one command to its end and measures it from outside. The clock starts before the fork, so
// process start-up counts for both sides alike. The arguments are taken by value because execvp
// wants writable char pointers.
Measure run(std::vector<std::string> argv) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only standard output is discarded; error messages from either program still reach the
    // terminal.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // Filled by wait4 for this one child. RUSAGE_CHILDREN would instead give the largest peak among
  // all children so far and mix the two programs.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {secs, ru.ru_maxrss, status};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "gen")
    return generate(args[1], args.size() > 2 ? std::stoul(args[2]) : 100);
  if (args.size() == 2 && args[0] == "parse") return parse(args[1]);
  if (!args.empty()) {
    std::fprintf(stderr, "usage: %s [gen FILE [MB] | parse FILE]\n", argv[0]);
    return 2;
  }

  std::string path = (std::filesystem::temp_directory_path() / "bench-junit-100mb.xml").string();
  if (generate(path, 100) != 0) return 1;
  auto size = static_cast<double>(std::filesystem::file_size(path));
  // The resolved path of the running binary lets it start itself again even when argv[0] is
  // relative or was found through PATH.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Alternating runs; the best of each side is the least disturbed by the rest of the machine.
  std::vector<Measure> ours, lint;
  for (int i = 0; i < 3; ++i) {
    ours.push_back(run({self, "parse", path}));
    lint.push_back(run({"xmllint", "--noout", path}));
  }
  // Both helpers dereference the element found, so they need at least one run.
  auto best = [](const std::vector<Measure>& m) {
    return std::min_element(m.begin(), m.end(),
                            [](auto& a, auto& b) { return a.seconds < b.seconds; })
        ->seconds;
  };
  // Memory takes the worst run while time takes the best, so the two figures may come from
  // different runs.
  auto peak = [](const std::vector<Measure>& m) {
    return std::max_element(m.begin(), m.end(),
                            [](auto& a, auto& b) { return a.maxRssKb < b.maxRssKb; })
        ->maxRssKb;
  };
  std::printf("file: %.1f MB\n", size / 1048576.0);
  // Kilobytes times 1024 over the file's bytes: a peak of 204800 KB for a file of 104857600 bytes
  // prints 2.00x. The status is that of the first run only.
  std::printf("jelbo ParseJUnit: %.2f s, peak RSS %.1f MB (%.2fx file), status %d\n", best(ours),
              peak(ours) / 1024.0, peak(ours) * 1024.0 / size, ours[0].status);
  std::printf("xmllint --noout:  %.2f s, peak RSS %.1f MB, status %d\n", best(lint),
              peak(lint) / 1024.0, lint[0].status);
  // Below 1 means the JUnit parser was faster than xmllint. The targets are only printed and do
  // not affect the exit code.
  std::printf("time ratio: %.2fx (target <= 1.5x); memory: %.2fx file (target <= 3x)\n",
              best(ours) / best(lint), peak(ours) * 1024.0 / size);
  std::filesystem::remove(path);
  return 0;
}
