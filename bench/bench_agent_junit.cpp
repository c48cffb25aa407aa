// Parsing a 100 MB JUnit report against `xmllint --noout` of the same file: wall time and
// peak memory, each measured in a child process of its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "testagent/results.hpp"

namespace {

struct Measure {
  double seconds;
  long maxRssKb;
  int status;
};

template <class F>
Measure inChild(F f) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {secs, ru.ru_maxrss, status};
}

}  // namespace

int main() {
  std::string path = (std::filesystem::temp_directory_path() / "bench-junit-100mb.xml").string();
  {
    std::ofstream out(path);
    out << "<?xml version=\"1.0\"?>\n<testsuites>\n";
    std::size_t written = 0;
    for (int s = 0; written < 100u << 20; ++s) {
      std::string suite = fmt::format("  <testsuite name=\"suite{}\" tests=\"100\">\n", s);
      for (int c = 0; c < 100; ++c) {
        suite += fmt::format(
            "    <testcase classname=\"com.acme.shop.Suite{}\" name=\"test_case_{}\" "
            "time=\"0.{:03d}\"",
            s, c, c);
        if (c % 10 == 0)
          suite += fmt::format(
              ">\n      <failure message=\"expected {} but was {}\">java.lang.AssertionError: "
              "expected {} but was {}\n        at com.acme.Suite.test(Suite.java:{})\n"
              "      </failure>\n    </testcase>\n",
              c, c + 1, c, c + 1, c);
        else
          suite += "/>\n";
      }
      suite += "  </testsuite>\n";
      out << suite;
      written += suite.size();
    }
    out << "</testsuites>\n";
  }
  auto size = std::filesystem::file_size(path);
  std::size_t cases = 0;
  Measure ours = inChild([&] {
    auto got = jelbo::testagent::CollectFiles("junit", "/nonexistent", path, "/");
    cases = got.cases.size();
    return got.cases.empty() ? 1 : 0;
  });
  Measure lint = inChild([&] {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execlp("xmllint", "xmllint", "--noout", path.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  std::printf("file: %.1f MB\n", size / 1048576.0);
  std::printf("jelbo ParseJUnit: %.2f s, peak RSS %.1f MB (%.2fx file), status %d\n", ours.seconds,
              ours.maxRssKb / 1024.0, ours.maxRssKb * 1024.0 / size, ours.status);
  std::printf("xmllint --noout:  %.2f s, peak RSS %.1f MB, status %d\n", lint.seconds,
              lint.maxRssKb / 1024.0, lint.status);
  std::printf("time ratio: %.2fx (target <= 1.5x); memory: %.2fx file (target <= 3x)\n",
              ours.seconds / lint.seconds, ours.maxRssKb * 1024.0 / size);
  std::filesystem::remove(path);
  return 0;
}
