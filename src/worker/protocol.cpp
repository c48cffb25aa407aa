/*
 * Turns the worker's requests into JSON, posts them to the platform with a bearer token and
 * decodes the replies. Every call goes through post, which maps the HTTP status to an error;
 * progress, heartbeat and claim try once, while done goes through postRetry, which repeats
 * failures that may pass. The error text that post builds is also an input: isFinal searches it
 * for the status code, and postRetry reads the wait attached to it.
 */
#include "worker/protocol.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "net/http.hpp"

namespace jelbo::worker {

using core::Json;

// Found by the JSON library through argument-dependent lookup, so they live in this namespace.
static void from_json(const Json& j, EnvVar& v) {
  core::readMember(j, "name", v.name);
  core::readMember(j, "value", v.value);
}

static void from_json(const Json& j, EgressHost& h) {
  core::readMember(j, "host", h.host);
  core::readMember(j, "ports", h.ports);
}

// Decodes one element of the claim's "jobs" array; env and egressHosts go on to the two overloads
// above.
static void from_json(const Json& j, Job& job) {
  core::readMember(j, "runId", job.runId);
  core::readMember(j, "token", job.token);
  core::readMember(j, "image", job.image);
  core::readMember(j, "dockerConfigJson", job.dockerConfigJson);
  core::readMember(j, "command", job.command);
  core::readMember(j, "shell", job.shell);
  core::readMember(j, "workingDir", job.workingDir);
  core::readMember(j, "env", job.env);
  core::readMember(j, "secretEnvNames", job.secretEnvNames);
  core::readMember(j, "resultsFormat", job.resultsFormat);
  core::readMember(j, "resultsPath", job.resultsPath);
  core::readMember(j, "timeoutSeconds", job.timeoutSeconds);
  core::readMember(j, "cpus", job.cpus);
  core::readMember(j, "memoryBytes", job.memoryBytes);
  core::readMember(j, "sandbox", job.sandbox);
  core::readMember(j, "egressHosts", job.egressHosts);
}

namespace {

// 8 MiB, handed to the HTTP client as the limit for each reply body.
constexpr std::size_t kMaxReply = 8 << 20;
constexpr std::chrono::milliseconds kRequestTimeout{30000};
constexpr std::chrono::seconds kFirstWait{1};
constexpr std::chrono::seconds kMaxWait{30};

// Invalid UTF-8 (a host name, an engine's error text) becomes U+FFFD instead of failing.
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Parses an object (or null, which leaves everything at its zero value) and hands it to `read`.
template <class F>
core::Status decodeObject(std::string_view body, F read) {
  auto j = core::parseJson(body);
  if (!j) {
    // The parser quotes the token it stopped at, which can be most of an 8 MiB reply; the
    // message ends up in a log line.
    constexpr std::size_t kMaxText = 200;
    const std::string& text = j.error().text();
    if (text.size() <= kMaxText) return core::fail(j.error());
    return core::fail(core::Error(text.substr(0, kMaxText) + "..."));
  }
  if (j->is_null()) return {};
  if (!j->is_object())
    return core::fail(core::errorf("expected an object, got {}", j->type_name()));
  try {
    read(*j);
  } catch (const std::exception& e) {
    return core::fail(core::Error(core::jsonErrorText(e)));
  }
  return {};
}

}  // namespace

std::string encodeHeartbeatIn(const HeartbeatIn& in) {
  Json j = {{"hostname", in.hostname},
            {"os", in.os},
            {"arch", in.arch},
            {"version", in.version},
            {"dockerVersion", in.dockerVersion}};
  if (!in.sandboxEngine.empty()) j["sandboxEngine"] = in.sandboxEngine;
  if (!in.sandboxLevel.empty()) j["sandboxLevel"] = in.sandboxLevel;
  if (!in.sandboxNote.empty()) j["sandboxNote"] = in.sandboxNote;
  j["cpus"] = in.cpus;
  j["memoryMb"] = in.memoryMb;
  // Set to an array first, so that a worker with no runs sends [] and not null.
  j["running"] = Json::array();
  for (const auto& id : in.running) j["running"].push_back(id);
  return dump(j);
}

std::string encodeDoneIn(const DoneIn& in) {
  // An unset exit code is sent as an explicit null, which keeps it apart from exit code 0; the
  // other members are left out when empty or false.
  Json j = {{"exitCode", in.exitCode ? Json(*in.exitCode) : Json(nullptr)}};
  if (!in.error.empty()) j["error"] = in.error;
  if (in.timedOut) j["timedOut"] = true;
  if (in.cancelled) j["cancelled"] = true;
  return dump(j);
}

core::Result<HeartbeatOut> decodeHeartbeatOut(std::string_view body) {
  HeartbeatOut out;
  TRY(decodeObject(body, [&](const Json& j) {
    core::readMember(j, "workerId", out.workerId);
    core::readMember(j, "name", out.name);
    core::readMember(j, "group", out.group);
    core::readMember(j, "slots", out.slots);
    core::readMember(j, "enabled", out.enabled);
    core::readMember(j, "stop", out.stop);
  }));
  return out;
}

core::Result<std::vector<Job>> decodeClaimOut(std::string_view body) {
  std::vector<Job> jobs;
  TRY(decodeObject(body, [&](const Json& j) { core::readMember(j, "jobs", jobs); }));
  return jobs;
}

ProtocolClient::ProtocolClient(std::string server, std::string token,
                               std::shared_ptr<net::HttpClient> http, Sleep sleep)
    : token_(std::move(token)), http_(std::move(http)), sleep_(std::move(sleep)) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  base_ = server + "/api/v1/test-worker";
  if (!http_) http_ = net::newHttpClient();
  if (!sleep_)
    sleep_ = [](const core::Context& ctx, std::chrono::nanoseconds d) { return ctx.sleepFor(d); };
}

std::string quotedBody(std::string_view body) {
  std::string t = core::trimSpace(body);
  if (t.size() <= kQuotedBody) return t;
  // An error page can be megabytes, and every failed heartbeat or claim logs it.
  std::size_t cut = kQuotedBody;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", t.substr(0, cut), t.size());
}

// One attempt. A status below 300 is success, and `out` runs only when there is a body, so an
// empty reply leaves the caller's result at its defaults.
core::Status ProtocolClient::post(const core::Context& ctx, const std::string& path,
                                  const std::string& body, const Decoder& out) const {
  net::Request req;
  req.method = "POST";
  req.url = base_ + path;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
  req.body = body;
  req.timeout = kRequestTimeout;
  req.maxBody = kMaxReply;
  req.ctx = ctx;
  auto resp = http_->send(req);
  if (!resp) return core::fail(core::wrapw(resp.error(), "{}: %w", path));
  // Has its own error, ahead of the general case, so that postRetry can tell a refused token and
  // stop at once.
  if (resp->status == 401) return core::fail(ErrWorkerTokenRejected);
  if (resp->status < 300) {
    if (out && !resp->body.empty())
      if (auto st = out(resp->body); !st)
        return core::fail(core::wrapw(st.error(), "decode {}: %w", path));
    return {};
  }
  // isFinal depends on this layout: the status stands between ": " and a space, as in ": 404 ",
  // and the space is there even when the body is empty. Changing the format would make postRetry
  // repeat final answers.
  core::Error err = core::wrapw(core::Error(ErrUnexpectedStatus), "%w: {}: {} {}", path,
                                resp->status, quotedBody(resp->body));
  if (resp->status == 429 || resp->status == 503)
    if (auto wait = net::retryAfter(*resp, std::chrono::system_clock::now()))
      err = err.withPayload(RetryAfter{*wait});
  return core::fail(err);
}

// Returns at the first success, refused token or final status; otherwise gives the last failure
// once the attempts are used up.
core::Status ProtocolClient::postRetry(const core::Context& ctx, const std::string& path,
                                       const std::string& body, const Decoder& out,
                                       int attempts) const {
  std::chrono::nanoseconds backoff = kFirstWait;
  core::Status last;
  // At least one attempt is made even for zero or less; without it the untouched `last` would be
  // returned with nothing posted.
  for (int attempt = 1; attempt <= std::max(attempts, 1); ++attempt) {
    if (attempt > 1) {
      std::chrono::nanoseconds wait = backoff;
      // The longer of the backoff and the platform's requested wait, at most 30 s. With no request
      // the waits are 1, 2, 4, 8, 16 and then 30 s; a request for 10 s after the first failure
      // gives 10 s, one for 90 s gives 30 s. The backoff doubles from its own value, not from the
      // requested one.
      if (const auto* asked = core::as<RetryAfter>(last.error()))
        wait = std::min<std::chrono::nanoseconds>(
            std::max<std::chrono::nanoseconds>(wait, asked->wait), kMaxWait);
      // The context ended during the wait, so its error is returned in place of the last answer's.
      if (!sleep_(ctx, wait))
        return core::fail(
            core::wrapw(ctx.err().value_or(core::Error(core::ErrCanceled)), "{}: %w", path));
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxWait);
    }
    last = post(ctx, path, body, out);
    if (last || core::is(last.error(), ErrWorkerTokenRejected) || isFinal(last.error()))
      return last;
  }
  return last;
}

core::Result<HeartbeatOut> ProtocolClient::heartbeat(const core::Context& ctx,
                                                     const HeartbeatIn& in) const {
  HeartbeatOut reply;
  TRY(post(ctx, "/heartbeat", encodeHeartbeatIn(in), [&](std::string_view body) -> core::Status {
    reply = TRY(decodeHeartbeatOut(body));
    return {};
  }));
  return reply;
}

core::Result<std::vector<Job>> ProtocolClient::claim(const core::Context& ctx, int free) const {
  std::vector<Job> jobs;
  TRY(post(ctx, "/claim", dump(Json{{"free", free}}), [&](std::string_view body) -> core::Status {
    jobs = TRY(decodeClaimOut(body));
    return {};
  }));
  return jobs;
}

core::Status ProtocolClient::progress(const core::Context& ctx, const std::string& runId,
                                      const std::string& message) const {
  return post(ctx, "/runs/" + runId + "/progress", dump(Json{{"message", message}}));
}

// The same report can reach the platform more than once, for instance when an attempt was received
// but its reply was lost.
core::Status ProtocolClient::done(const core::Context& ctx, const std::string& runId,
                                  const DoneIn& in, int attempts) const {
  return postRetry(ctx, "/runs/" + runId + "/done", encodeDoneIn(in), nullptr, attempts);
}

// Whether repeating the same request is pointless, judged by the status in the text that post
// wrote. Statuses not listed, such as 429 or 500, and transport failures without such a code are
// retried.
bool isFinal(const core::Error& err) {
  const std::string& text = err.text();
  for (const char* code : {": 400 ", ": 403 ", ": 404 ", ": 422 "})
    if (text.find(code) != std::string::npos) return true;
  return false;
}

}  // namespace jelbo::worker
