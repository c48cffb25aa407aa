// Internals shared by the double's server code and its endpoints.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_double.hpp"

namespace httplib {
class Server;
}

namespace jelbo::testing {

// One request being answered by a built-in endpoint, with its state locked.
struct Call {
  const RecordedRequest& req;
  const PathParams& params;
  PlatformState& st;
  std::string baseURL;  // url() of the double

  const std::string& param(const std::string& name) const { return params.at(name); }
  std::optional<std::string> query(std::string_view name) const { return req.queryParam(name); }
};

using BuiltinHandler = Reply (*)(Call&);

struct BuiltinRoute {
  const char* method;
  const char* pattern;  // below the API root, with "{name}" segments
  bool authenticated;
  BuiltinHandler handler;
};

// The table of built-in endpoints (routes.cpp).
const std::vector<BuiltinRoute>& builtinRoutes();

// Fills `st` with the state of a fresh double.
void initState(PlatformState& st);
// Adds the demo data to `st`.
void seedDemoState(PlatformState& st);

// Helpers for endpoints.
std::string newId(PlatformState& st, std::string_view prefix);
// A 36-character id with four dashes, like the platform's own.
std::string newUuid(PlatformState& st);
std::string nowText();
// Fills in the members of a cluster the caller left out.
Json completeCluster(PlatformState& st, Json cluster);
Json completeWorker(PlatformState& st, Json worker);

// Splits a path into its raw segments ("/a/b" -> {"a","b"}).
std::vector<std::string> splitPath(std::string_view path);
// Matches raw path segments against a pattern's segments; fills decoded {name} parameters.
bool matchRoute(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
                PathParams& params);

struct PlatformDouble::Impl {
  struct Fault {
    enum class Kind { Fail, Delay, Close } kind = Kind::Fail;
    std::string method, pattern;
    int status = 0;
    std::string body;
    std::optional<std::string> retryAfter;
    std::chrono::milliseconds delay{0};
    int times = 1;
  };
  struct Custom {
    std::string method;
    std::vector<std::string> pattern;
    bool authenticated = true;
    RouteHandler handler;
  };
  struct Logged {
    std::uint64_t seq = 0;
    RecordedRequest req;
  };

  mutable std::mutex mu;
  PlatformState st;
  std::vector<Logged> log;
  std::uint64_t nextSeq = 1;
  std::vector<Fault> faults;
  std::vector<Custom> custom;
  std::function<void(const RecordedRequest&)> observer;

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool stopping = false;
  std::condition_variable stopCv;
};

}  // namespace jelbo::testing
