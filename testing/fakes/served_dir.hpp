// A directory served over HTTP below /cli, the way runners download Linux builds from a
// dist/ that scripts/package made; it counts the requests it answers.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace jelbo::testing {

class ServedDir {
 public:
  explicit ServedDir(const std::string& dir) {
    server_.set_mount_point("/cli", dir);
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedDir() {
    server_.stop();
    thread_.join();
  }
  ServedDir(const ServedDir&) = delete;
  ServedDir& operator=(const ServedDir&) = delete;

  // The download base address.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cli"; }
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace jelbo::testing
