// The platform's side of the worker protocol on 127.0.0.1, written from the wire format alone:
// it records every request and answers each path with a handler the test sets.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/servers.hpp"

namespace jelbo::worker::testing {

struct Seen {
  std::string path;  // below /api/v1/test-worker
  std::string authorization;
  std::string contentType;
  std::string raw;
  nlohmann::json body;  // null when the body is not JSON
};

class WorkerPlatform {
 public:
  // Sets res; called outside the platform's lock.
  using Handler = std::function<void(const Seen& req, httplib::Response& res)>;

  WorkerPlatform() {
    auto server = std::make_unique<httplib::Server>();
    server->Post(R"(/api/v1/test-worker(/.*))",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   Seen s{req.matches[1], req.get_header_value("Authorization"),
                          req.get_header_value("Content-Type"), req.body,
                          nlohmann::json::parse(req.body, nullptr, false)};
                   if (s.body.is_discarded()) s.body = nullptr;
                   Handler h;
                   {
                     std::lock_guard lock(mu_);
                     seen_.push_back(s);
                     auto it = handlers_.find(s.path);
                     if (it == handlers_.end()) it = handlers_.find(prefixOf(s.path));
                     if (it != handlers_.end()) h = it->second;
                   }
                   if (h) {
                     h(s, res);
                   } else {
                     res.status = 404;
                     res.set_content("no such path\n", "text/plain");
                   }
                 });
    runner_ = std::make_unique<net::testpeers::ServerRunner>(std::move(server));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(runner_->port()); }

  // Answers `path`; a path ending in "/*" answers every run's path of that kind, for example
  // "/runs/*/done".
  void on(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(h);
  }
  void reply(const std::string& path, int status, std::string body,
             std::string type = "application/json") {
    on(path, [=](const Seen&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }

  std::vector<Seen> seen(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.path == path || prefixOf(s.path) == path) out.push_back(s);
    return out;
  }
  size_t count(const std::string& path) const { return seen(path).size(); }

  // Waits (real time) until `path` has been requested `n` times.
  bool waitCount(const std::string& path, size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (count(path) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  // "/runs/r1/done" -> "/runs/*/done"
  static std::string prefixOf(const std::string& path) {
    if (!path.starts_with("/runs/")) return path;
    auto slash = path.find('/', 6);
    if (slash == std::string::npos) return path;
    return "/runs/*" + path.substr(slash);
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, Handler> handlers_;
  std::unique_ptr<net::testpeers::ServerRunner> runner_;  // last: its thread uses the above
};

}  // namespace jelbo::worker::testing
