#include "testagent/report.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

namespace jelbo::testagent {

using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxReply = 8 << 20;

// Invalid UTF-8 in command output becomes U+FFFD rather than failing the encoding.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json caseJson(const Case& c) {
  json j = {{"testId", c.testId},  {"suite", c.suite},           {"name", c.name},
            {"status", c.status},  {"durationMs", c.durationMs}, {"message", c.message},
            {"failure", c.failure}};
  if (c.flaky) j["flaky"] = true;
  if (c.retries != 0) j["retries"] = c.retries;
  return j;
}

std::optional<json> parseReply(const std::string& body) {
  if (body.empty()) return std::nullopt;
  try {
    json j = json::parse(body);
    if (j.is_object()) return j;
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

std::string stringMember(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Client::Client(std::string base, std::string token, std::shared_ptr<net::HttpClient> http,
               ClientOptions opts)
    : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)), opts_(opts) {}

core::Status Client::post(const core::Context& ctx, const std::string& path,
                          const std::string& body, std::string* reply) {
  std::chrono::milliseconds wait = opts_.firstWait;
  core::Error last(std::string("no attempt made"));
  for (int attempt = 1; attempt <= opts_.attempts; ++attempt) {
    if (attempt > 1) {
      if (!ctx.sleepFor(wait)) return core::fail(core::wrapw(*ctx.err(), "{}: %w", path));
      wait = std::min(wait * 2, opts_.maxWait);
    }
    net::Request req;
    req.method = "POST";
    req.url = base_ + path;
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
    req.body = body;
    req.timeout = opts_.requestTimeout;
    req.maxBody = kMaxReply;
    req.ctx = ctx;
    auto resp = http_->send(req);
    if (!resp) {
      last = resp.error();
      if (ctx.done()) break;
      continue;
    }
    if (resp->status < 300) {
      if (reply) *reply = std::move(resp->body);
      return {};
    }
    std::string text(trimSpace(resp->body));
    core::Error err =
        core::wrapw(core::Error(ErrServerRejected), "%w: {}: {} {}", path, resp->status, text);
    if (resp->status != 429 && resp->status < 500) return core::fail(err);
    last = err;
  }
  return core::fail(last);
}

core::Result<StartInfo> Client::Start(const core::Context& ctx, const std::string& version,
                                      const std::string& host) {
  std::string reply;
  TRY(post(ctx, "/start", dump({{"agentVersion", version}, {"host", host}}), &reply));
  StartInfo info;
  if (auto j = parseReply(reply)) {
    if (auto f = j->find("files"); f != j->end() && f->is_array()) {
      for (const auto& e : *f) {
        if (!e.is_object()) continue;
        info.files.push_back({stringMember(e, "path"), stringMember(e, "content")});
      }
    }
    if (auto r = j->find("runInTestsDir"); r != j->end() && r->is_boolean())
      info.runInTestsDir = r->get<bool>();
  }
  return info;
}

core::Result<bool> Client::Heartbeat(const core::Context& ctx) {
  std::string reply;
  TRY(post(ctx, "/heartbeat", "{}", &reply));
  if (auto j = parseReply(reply))
    if (auto c = j->find("cancel"); c != j->end() && c->is_boolean()) return c->get<bool>();
  return false;
}

core::Status Client::SendLogs(const core::Context& ctx, const std::vector<Chunk>& chunks) {
  json arr = json::array();
  for (const auto& c : chunks)
    arr.push_back({{"seq", c.seq}, {"stream", c.stream}, {"text", c.text}, {"at", c.at}});
  return post(ctx, "/logs", dump({{"chunks", std::move(arr)}}));
}

core::Status Client::Results(const core::Context& ctx, const std::vector<Case>& cases) {
  constexpr std::size_t kSlice = 1000;
  for (std::size_t i = 0; i < cases.size(); i += kSlice) {
    json arr = json::array();
    for (std::size_t k = i; k < std::min(cases.size(), i + kSlice); ++k)
      arr.push_back(caseJson(cases[k]));
    TRY(post(ctx, "/results", dump({{"results", std::move(arr)}})));
  }
  return {};
}

core::Result<std::vector<Upload>> Client::Artifacts(const core::Context& ctx,
                                                    const std::vector<ArtifactFile>& files) {
  json arr = json::array();
  for (const auto& f : files) {
    json e = {{"path", f.path}, {"size", f.size}};
    if (!f.contentType.empty()) e["contentType"] = f.contentType;
    arr.push_back(std::move(e));
  }
  std::string reply;
  TRY(post(ctx, "/artifacts", dump({{"files", std::move(arr)}}), &reply));
  std::vector<Upload> uploads;
  if (auto j = parseReply(reply)) {
    if (auto u = j->find("uploads"); u != j->end() && u->is_array())
      for (const auto& e : *u)
        if (e.is_object()) uploads.push_back({stringMember(e, "path"), stringMember(e, "url")});
  }
  return uploads;
}

core::Status Client::SendFinish(const core::Context& ctx, const Finish& f) {
  json j = {{"exitCode", f.exitCode ? json(*f.exitCode) : json(nullptr)}};
  if (!f.error.empty()) j["error"] = f.error;
  if (f.timedOut) j["timedOut"] = true;
  if (f.cancelled) j["cancelled"] = true;
  if (!f.note.empty()) j["note"] = f.note;
  return post(ctx, "/finish", dump(j));
}

core::Status Client::Put(const core::Context& ctx, const std::string& url,
                         const std::string& contentType, const std::string& path,
                         std::int64_t size) {
  net::Request req;
  req.method = "PUT";
  req.url = url;
  // The length comes from the file itself: bodyFile uploads send exactly its size.
  (void)size;
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  req.bodyFile = path;
  req.timeout = opts_.uploadTimeout;
  req.maxBody = 512;
  req.ctx = ctx;
  auto resp = http_->send(req);
  if (!resp) return core::fail(core::wrapw(resp.error(), "upload: %w"));
  if (resp->status >= 300) {
    std::string text(trimSpace(std::string_view(resp->body).substr(0, 512)));
    return core::fail(
        core::wrapw(core::Error(ErrServerRejected), "%w: upload: {} {}", resp->status, text));
  }
  return {};
}

std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::size_t chunkCut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut == 0 ? limit : cut;
}

Logs::Logs(const core::Context& ctx, Client& c, Mask redact, std::chrono::milliseconds every)
    : c_(c), redact_(std::move(redact)) {
  loop_ = std::thread([this, ctx, every] { loop(ctx, every); });
}

Logs::~Logs() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void Logs::Write(const std::string& stream, std::string_view text) {
  if (text.empty()) return;
  std::string masked = redact_ ? redact_(text) : std::string(text);
  if (Echo) Echo(stream, masked);
  bool full;
  {
    std::lock_guard lock(mu_);
    std::string& b = buf_[stream];
    b += masked;
    full = b.size() > kChunkBytes - 1;
    if (full) kick_ = true;
  }
  if (full) cv_.notify_all();
}

void Logs::cut() {
  std::string at = rfc3339Nano(std::chrono::system_clock::now());
  for (const char* stream : {"agent", "stdout", "stderr"}) {
    auto it = buf_.find(stream);
    if (it == buf_.end() || it->second.empty()) continue;
    std::string text = std::exchange(it->second, {});
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t n = chunkCut(rest, kChunkBytes);
      pending_.push_back({++seq_, stream, std::string(rest.substr(0, n)), at});
      rest.remove_prefix(n);
    }
  }
}

void Logs::ship(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    cut();
  }
  for (;;) {
    std::vector<Chunk> batch;
    {
      std::lock_guard lock(mu_);
      std::size_t n = std::min(pending_.size(), kChunksPerRequest);
      if (n == 0) return;
      batch.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!c_.SendLogs(ctx, batch)) return;
    std::lock_guard lock(mu_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
  }
}

void Logs::loop(core::Context ctx, std::chrono::milliseconds every) {
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, next, [&] { return kick_ || done_; });
      if (done_) return;
      kick_ = false;
      if (std::chrono::steady_clock::now() >= next) next += every;
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + every;
    }
    ship(ctx);
  }
}

void Logs::Close(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  ship(ctx);
}

std::size_t Logs::pendingCount() {
  std::lock_guard lock(mu_);
  std::size_t n = pending_.size();
  return n;
}

}  // namespace jelbo::testagent
