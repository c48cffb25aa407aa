// A double of the platform's run callback API for one run: start, logs, heartbeat, results,
// artifacts with uploads served by the double itself, and finish. Written from the wire
// format, not from the agent's own records. Failures and delays on demand; every request is
// recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace jelbo::testing {

class CallbackDouble {
 public:
  struct Request {
    std::string method;
    std::string path;  // below the run base for callback calls; /upload/... for uploads
    std::string authorization;
    std::string contentType;
    std::string contentLength;
    std::string body;
  };

  CallbackDouble(std::string runId = "run-1", std::string token = "run-token");
  ~CallbackDouble();
  CallbackDouble(const CallbackDouble&) = delete;
  CallbackDouble& operator=(const CallbackDouble&) = delete;

  // The callback URL to give the agent (no trailing slash).
  std::string url() const;
  const std::string& runId() const { return runId_; }
  const std::string& token() const { return token_; }

  // What /start answers: the test files (path, content) and the run-in-tests-dir flag.
  void setStart(std::vector<std::pair<std::string, std::string>> files, bool runInTestsDir);
  // Replaces the whole /start reply body.
  void setStartBody(std::string body);
  // The cancel flag answered by /heartbeat.
  void setCancel(bool cancel);
  // The next `times` calls of `path` ("/start", "/logs", ..., or "/upload") answer `status`.
  void failNext(const std::string& path, int status, int times = 1);
  // Every call of `path` waits this long before answering.
  void delay(const std::string& path, std::chrono::milliseconds d);
  // Keeps only the number and size of log chunks (for benchmarks with a lot of output).
  void keepLogText(bool keep);
  long long logBytes() const;
  // Paths of offered artifacts that get no upload URL.
  void refuseUploads(std::vector<std::string> paths);

  // Observations.
  std::vector<Request> requests() const;
  int count(const std::string& path) const;
  // Accepted chunks ordered by seq; duplicates (same seq twice) are counted, not stored twice.
  std::vector<nlohmann::json> chunks() const;
  int duplicateChunks() const;
  // Every accepted chunk text of a stream (all streams when empty), in seq order.
  std::string logText(const std::string& stream = "") const;
  std::vector<nlohmann::json> results() const;
  std::optional<nlohmann::json> finish() const;
  std::optional<nlohmann::json> artifactsRequest() const;
  // Upload bodies by artifact path.
  std::map<std::string, std::string> uploads() const;
  // Waits until `path` has been called at least `n` times.
  bool waitFor(const std::string& path, int n, std::chrono::milliseconds limit);

 private:
  struct Fault {
    int status;
    int times;
  };
  void serve();

  std::string runId_, token_;
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string startBody_ = "{}";
  bool cancel_ = false;
  std::map<std::string, Fault> faults_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<std::string> refused_;
  std::vector<Request> requests_;
  std::map<long long, nlohmann::json> chunks_;
  int duplicates_ = 0;
  bool keepText_ = true;
  long long logBytes_ = 0;
  std::vector<nlohmann::json> results_;
  std::optional<nlohmann::json> finish_;
  std::optional<nlohmann::json> artifacts_;
  std::map<std::string, std::string> uploads_;
};

}  // namespace jelbo::testing
