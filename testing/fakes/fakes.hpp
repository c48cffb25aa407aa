// Small fakes shared by tests: a keychain in memory, a temporary directory, and waiting for a
// condition.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "credstore/store.hpp"

namespace jelbo::testing {

// A keychain in memory; `broken` makes every call fail like a keychain with no service.
class FakeKeyring : public credstore::Keyring {
 public:
  bool broken = false;
  std::map<std::string, std::string> secrets;  // "service/account" -> secret

  core::Status Set(const std::string& service, const std::string& account,
                   const std::string& secret) override {
    std::lock_guard lock(mu_);
    if (broken) return core::fail(core::Error("no keychain"));
    secrets[service + "/" + account] = secret;
    return {};
  }
  core::Result<std::string> Get(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mu_);
    if (broken) return core::fail(core::Error("no keychain"));
    auto it = secrets.find(service + "/" + account);
    if (it == secrets.end()) return core::fail(credstore::ErrKeyringNotFound);
    return it->second;
  }
  core::Status Delete(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mu_);
    if (broken) return core::fail(core::Error("no keychain"));
    if (secrets.erase(service + "/" + account) == 0)
      return core::fail(credstore::ErrKeyringNotFound);
    return {};
  }

 private:
  std::mutex mu_;
};

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // The system's temporary folder, with forward slashes so that file() joins alike.
    std::random_device random;
    for (;;) {
      auto dir =
          std::filesystem::temp_directory_path() / ("jelbo-test-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(dir, ec)) {
        path_ = dir.generic_string();
        break;
      }
      if (ec) throw std::filesystem::filesystem_error("make a temporary directory", dir, ec);
    }
#else
    char tmpl[] = "/tmp/jelbo-test-XXXXXX";
    path_ = mkdtemp(tmpl);
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const {
    return path_;
  }
  std::string file(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// Whether `ok` holds within `limit`, looked at every 100 ms and once more at the end.
inline bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

}  // namespace jelbo::testing
