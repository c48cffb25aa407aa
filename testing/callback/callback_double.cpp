/*
 * Answers, on a loopback port, the calls that a test run makes to its server, and keeps what was
 * sent for a test to inspect. Each handler first passes through gate, which records the request,
 * applies a delay if one is set and may answer with an error in the handler's place. Setters can
 * change the replies while the server thread is running and getters hand out copies, with the
 * shared state guarded by mu_.
 */
#include "callback/callback_double.hpp"

#include <httplib.h>

#include <fmt/format.h>

namespace jelbo::testing {

using json = nlohmann::json;

// Routes are registered before the server thread starts, and binding first makes the port known to
// url(). The wait for is_running serves both ends: requests find a server that answers, and a
// stop() from the destructor takes effect even if it comes at once.
CallbackDouble::CallbackDouble(std::string runId, std::string token)
    : runId_(std::move(runId)),
      token_(std::move(token)),
      srv_(std::make_unique<httplib::Server>()) {
  serve();
  port_ = srv_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The handlers use this object's members, so the thread is joined before those are destroyed.
CallbackDouble::~CallbackDouble() {
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

// Takes no lock, which lets the /artifacts handler call it while holding mu_.
std::string CallbackDouble::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void CallbackDouble::setStart(std::vector<std::pair<std::string, std::string>> files,
                              bool runInTestsDir) {
  json f = json::array();
  for (auto& [p, c] : files) f.push_back({{"path", p}, {"content", c}});
  setStartBody(json{{"files", f}, {"runInTestsDir", runInTestsDir}}.dump());
}

// The text is sent as it is, without a check, so a test can also have /start answer with broken
// JSON.
void CallbackDouble::setStartBody(std::string body) {
  std::lock_guard lock(mu_);
  startBody_ = std::move(body);
}

void CallbackDouble::setCancel(bool cancel) {
  std::lock_guard lock(mu_);
  cancel_ = cancel;
}

// failNext("/logs", 503, 2) makes two requests fail and lets the third through. A new call for the
// same path replaces what was left of the old one.
void CallbackDouble::failNext(const std::string& path, int status, int times) {
  std::lock_guard lock(mu_);
  faults_[path] = {status, times};
}

void CallbackDouble::delay(const std::string& path, std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delays_[path] = d;
}

void CallbackDouble::keepLogText(bool keep) {
  std::lock_guard lock(mu_);
  keepText_ = keep;
}

long long CallbackDouble::logBytes() const {
  std::lock_guard lock(mu_);
  return logBytes_;
}

void CallbackDouble::refuseUploads(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  refused_ = std::move(paths);
}

// gate and parse are locals, so the handlers capture them by copy: they run long after serve has
// returned.
void CallbackDouble::serve() {
  const std::string prefix = "/api/v1/test-agent/runs/" + runId_;
  // Every request passes here first: recorded, then delayed or failed on demand.
  auto gate = [this](const std::string& path, const httplib::Request& req, httplib::Response& res,
                     bool needsToken) -> bool {
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lock(mu_);
      // Recorded ahead of the checks, so refused and failed requests also show up in count and
      // waitFor.
      requests_.push_back({req.method, path, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"),
                           req.get_header_value("Content-Length"), req.body});
      cv_.notify_all();
      if (auto d = delays_.find(path); d != delays_.end()) wait = d->second;
    }
    // Sleeps without mu_, so other requests and the test's own calls go on meanwhile.
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    std::lock_guard lock(mu_);
    if (needsToken && req.get_header_value("Authorization") != "Bearer " + token_) {
      res.status = 401;
      res.set_content(R"({"error":"unauthorized"})", "application/json");
      return false;
    }
    if (needsToken && req.get_header_value("Content-Type") != "application/json") {
      res.status = 415;
      return false;
    }
    // Comes after the token and type checks, so a request refused by those uses up none of the
    // planned failures.
    if (auto f = faults_.find(path); f != faults_.end() && f->second.times > 0) {
      --f->second.times;
      res.status = f->second.status;
      res.set_content(fmt::format("injected failure {}\n", f->second.status), "text/plain");
      return false;
    }
    return true;
  };
  auto parse = [](const httplib::Request& req, httplib::Response& res) -> std::optional<json> {
    try {
      json j = json::parse(req.body);
      if (j.is_object()) return j;
    } catch (const json::exception&) {
    }
    res.status = 400;
    res.set_content(R"({"error":"bad json"})", "application/json");
    return std::nullopt;
  };

  srv_->Post(prefix + "/start", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!gate("/start", req, res, true)) return;
    auto j = parse(req, res);
    if (!j) return;
    // operator[] adds a null for a missing key, so an absent field fails is_string and gets 400,
    // just like one of the wrong type.
    if (!(*j)["agentVersion"].is_string() || !(*j)["host"].is_string()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mu_);
    res.set_content(startBody_, "application/json");
  });
  srv_->Post(prefix + "/logs", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!gate("/logs", req, res, true)) return;
    auto j = parse(req, res);
    if (!j) return;
    auto& arr = (*j)["chunks"];
    if (!arr.is_array() || arr.size() > 100) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mu_);
    for (auto& c : arr) {
      long long seq = c.at("seq").get<long long>();
      // Counts repeated chunks too, and does so before the text is blanked, so logBytes also works
      // when texts are not kept.
      logBytes_ += static_cast<long long>(c.at("text").get_ref<const std::string&>().size());
      if (!keepText_) c["text"] = "";
      // emplace leaves an existing seq alone: the first copy stays and a resend raises
      // duplicates_.
      if (!chunks_.emplace(seq, c).second) ++duplicates_;
    }
    res.set_content("{}", "application/json");
  });
  srv_->Post(prefix + "/heartbeat", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!gate("/heartbeat", req, res, true)) return;
    std::lock_guard lock(mu_);
    res.set_content(json{{"cancel", cancel_}}.dump(), "application/json");
  });
  srv_->Post(prefix + "/results", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!gate("/results", req, res, true)) return;
    auto j = parse(req, res);
    if (!j) return;
    auto& arr = (*j)["results"];
    if (!arr.is_array() || arr.size() > 1000) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mu_);
    for (auto& c : arr) results_.push_back(c);
    res.set_content("{}", "application/json");
  });
  srv_->Post(prefix + "/artifacts", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!gate("/artifacts", req, res, true)) return;
    auto j = parse(req, res);
    if (!j) return;
    std::lock_guard lock(mu_);
    artifacts_ = *j;
    json ups = json::array();
    int i = 0;
    for (auto& f : (*j)["files"]) {
      std::string p = f.at("path").get<std::string>();
      if (std::find(refused_.begin(), refused_.end(), p) != refused_.end()) continue;
      // i grows only for accepted files: with a, b and c offered and b refused, a gets /upload/0
      // and c gets /upload/1.
      ups.push_back({{"path", p}, {"url", fmt::format("{}/upload/{}", url(), i++)}});
    }
    res.set_content(json{{"uploads", ups}}.dump(), "application/json");
  });
  srv_->Post(prefix + "/finish", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!gate("/finish", req, res, true)) return;
    auto j = parse(req, res);
    if (!j) return;
    std::lock_guard lock(mu_);
    finish_ = *j;
    res.set_content("{}", "application/json");
  });
  srv_->Put(R"(/upload/(\d+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!gate("/upload", req, res, false)) return;
    std::lock_guard lock(mu_);
    if (!req.get_header_value("Authorization").empty()) {
      res.status = 400;  // the run token must never reach the storage address
      return;
    }
    std::size_t idx = std::stoul(req.matches[1]);
    if (!artifacts_ || idx >= (*artifacts_)["files"].size()) {
      res.status = 404;
      return;
    }
    // Upload indexes follow the offered files minus the refused ones.
    std::size_t n = 0;
    // Repeats the count made when the addresses were handed out: with b of a, b and c refused,
    // index 1 passes over b and lands on c. The refused list must therefore stay the same between
    // offer and upload.
    for (auto& f : (*artifacts_)["files"]) {
      std::string p = f.at("path").get<std::string>();
      if (std::find(refused_.begin(), refused_.end(), p) != refused_.end()) continue;
      if (n++ == idx) {
        uploads_[p] = req.body;
        break;
      }
    }
    res.status = 200;
  });
}

std::vector<CallbackDouble::Request> CallbackDouble::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int CallbackDouble::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& r : requests_) n += r.path == path;
  return n;
}

std::vector<json> CallbackDouble::chunks() const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (auto& [seq, c] : chunks_) out.push_back(c);
  return out;
}

int CallbackDouble::duplicateChunks() const {
  std::lock_guard lock(mu_);
  return duplicates_;
}

// chunks() takes mu_ itself, so it is not held here. An empty stream selects all streams; chunks
// stored while texts were not kept add nothing.
std::string CallbackDouble::logText(const std::string& stream) const {
  std::string out;
  for (auto& c : chunks())
    if (stream.empty() || c.at("stream") == stream) out += c.at("text").get<std::string>();
  return out;
}

std::vector<json> CallbackDouble::results() const {
  std::lock_guard lock(mu_);
  return results_;
}

std::optional<json> CallbackDouble::finish() const {
  std::lock_guard lock(mu_);
  return finish_;
}

std::optional<json> CallbackDouble::artifactsRequest() const {
  std::lock_guard lock(mu_);
  return artifacts_;
}

std::map<std::string, std::string> CallbackDouble::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

// n is the total since the start, not the number of new arrivals: with 2 recorded, n = 3 waits for
// one more. True means that the request came in, not that its handler is done, so the data it
// stores may follow a moment later.
bool CallbackDouble::waitFor(const std::string& path, int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    int c = 0;
    for (auto& r : requests_) c += r.path == path;
    return c >= n;
  });
}

}  // namespace jelbo::testing
