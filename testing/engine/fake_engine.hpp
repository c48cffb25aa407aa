// The fake container engine (testing/engine/fake-engine) from a test's side: where it records,
// what it answers, and what it was asked. The engine and the firewall command (a fake
// "iptables" put first on PATH) find their directory through DOCKER_FAKE_DIR, one of the
// variables every engine command inherits.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace jelbo::testing {

class FakeEngine {
 public:
  struct Call {
    std::string stamp;              // the record's name: calls sort by it
    std::vector<std::string> argv;  // argv[0]: the name it was called by ("iptables", ...)
    std::map<std::string, std::string> env;
    // Extra observations of `cp` and `pull`, by suffix ("tree", "siblings", "config", ...).
    std::map<std::string, std::string> seen;

    std::string line() const {
      std::string s;
      for (size_t i = 1; i < argv.size(); ++i) s += (i > 1 ? " " : "") + argv[i];
      return s;
    }
  };

  FakeEngine() {
    char tmpl[] = "/tmp/jelbo-fake-engine-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ / "answers");
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_symlink(JELBO_FAKE_ENGINE, dir_ / "bin" / "iptables");
    std::filesystem::create_symlink(JELBO_FAKE_ENGINE, dir_ / "bin" / "podman");
    if (const char* p = ::getenv("PATH")) oldPath_ = p;
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    ::setenv("DOCKER_FAKE_DIR", dir_.c_str(), 1);
  }
  ~FakeEngine() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("DOCKER_FAKE_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  static std::string bin() { return JELBO_FAKE_ENGINE; }
  const std::filesystem::path& dir() const { return dir_; }

  // The command named `key` exits with `code` after printing `out` and `err`; only the next
  // `times` calls do when times is given.
  void answer(const std::string& key, int code, const std::string& out = "",
              const std::string& err = "", std::optional<int> times = std::nullopt) const {
    std::ofstream(dir_ / "answers" / (key + ".code")) << code;
    std::ofstream(dir_ / "answers" / (key + ".out")) << out;
    std::ofstream(dir_ / "answers" / (key + ".err")) << err;
    if (times) std::ofstream(dir_ / "answers" / (key + ".times")) << *times << "\n";
  }
  // `wait` returns only after a `stop`.
  void blockWait() const { std::ofstream(dir_ / "block-wait") << ""; }
  // `wait` never returns, whatever is done to the container.
  void hangWait() const { std::ofstream(dir_ / "hang-wait") << ""; }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    if (!std::filesystem::exists(dir_ / "calls")) return out;
    std::map<std::string, Call> byStamp;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "calls")) {
      std::string name = e.path().filename().string();
      auto dot = name.find('.');
      std::string stamp = name.substr(0, dot), kind = name.substr(dot + 1);
      Call& c = byStamp[stamp];
      c.stamp = stamp;
      std::string data = read(e.path());
      if (kind == "argv") {
        c.argv = split0(data);
        if (!c.argv.empty()) c.argv[0] = std::filesystem::path(c.argv[0]).filename().string();
      } else if (kind == "env") {
        for (const std::string& kv : split0(data)) {
          auto eq = kv.find('=');
          if (eq != std::string::npos) c.env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
      } else {
        c.seen[kind] = data;
      }
    }
    // A call still writing its record (read while the engine runs) is left for the next look.
    for (auto& [stamp, c] : byStamp)
      if (!c.argv.empty()) out.push_back(std::move(c));
    return out;
  }
  // The engine's calls (not the firewall's) as command lines, in order.
  std::vector<std::string> lines(bool withFirewall = false) const {
    std::vector<std::string> out;
    for (const Call& c : calls())
      if (withFirewall || c.argv[0] != "iptables")
        out.push_back((c.argv[0] == "iptables" ? "iptables " : "") + c.line());
    return out;
  }
  // The first call whose command line starts with `prefix`.
  std::optional<Call> find(const std::string& prefix) const {
    for (const Call& c : calls())
      if (c.line().starts_with(prefix)) return c;
    return std::nullopt;
  }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::vector<std::string> split0(const std::string& data) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i)
      if (data[i] == '\0') {
        out.push_back(data.substr(start, i - start));
        start = i + 1;
      }
    return out;
  }

  std::filesystem::path dir_;
  std::string oldPath_;
};

}  // namespace jelbo::testing
