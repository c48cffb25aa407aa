/*
 * Calls the HTTP API and turns its JSON answers into typed results. Nearly every method builds a
 * path and perhaps a body, hands them to do_, and decodes the whole answer or one member of it.
 * do_ does the shared work: checking the address, setting headers, sending, and turning a status
 * of 400 or more into an APIError. Lists come either from one request through items or page by
 * page through pages. JSON exceptions are caught here and returned as errors.
 */
#include "api/client.hpp"

#include <functional>

#include "core/random.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"

namespace jelbo::api {

using core::Context;
using core::Error;
using core::fail;
using core::Json;
using core::Result;
using core::Status;

namespace {

// One MiB for each answer. A page of 200 items therefore has room for about 5 KB per item.
constexpr size_t kMaxAnswer = 1 << 20;
// How much of the answer a decoding error quotes.
constexpr size_t kMaxExcerpt = 64;

// Throws instead of returning an error, so it has to be called inside a try block that turns the
// exception into a result.
void requireObject(const Json& j) {
  if (!j.is_object())
    throw std::runtime_error(fmt::format("expected a JSON object, got {}", j.type_name()));
}

// The parser's message with the answer's text it quotes ("last read: '...'") cut short, so a
// large answer does not become a large error line.
std::string shortExcerpt(std::string msg) {
  constexpr std::string_view kOpen = "last read: '";
  auto open = msg.find(kOpen);
  if (open == std::string::npos) return msg;
  size_t from = open + kOpen.size();
  // Searched from the end, because the quoted text is part of the answer and may contain quotes
  // itself. The plain closing quote is the fallback when the longer ending is not found.
  size_t to = msg.rfind("'; expected ");
  if (to == std::string::npos || to < from) to = msg.rfind('\'');
  if (to == std::string::npos || to < from || to - from <= kMaxExcerpt) return msg;
  size_t cut = from;
  // Moves forward one whole character at a time so that the cut does not split one: a 3-byte
  // character starting at offset 63 would end at 66, past 64, so the cut stays at 63. A length of
  // 0 counts as one byte to keep the loop moving.
  while (cut < from + kMaxExcerpt) {
    size_t n = core::utf8Length(msg, cut);
    if (n == 0) n = 1;
    if (cut + n > from + kMaxExcerpt) break;
    cut += n;
  }
  // For a 200-byte quote this keeps up to 64 bytes, adds "... (200 bytes)" and goes on with the
  // closing quote and the rest of the message.
  return msg.substr(0, cut) + fmt::format("... ({} bytes)", to - from) + msg.substr(to);
}

// The paths passed to do_ start with a slash, so one left on the base would be doubled.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Values from the caller go through here before they join a path, so that a slash or question mark
// in an id does not change which resource is addressed.
std::string seg(const std::string& s) {
  return core::pathEscape(s);
}

// Decodes member `name` of an answer (absent or null gives the zero value).
template <class T>
Result<T> decodeMember(const Json& out, const char* name) {
  try {
    requireObject(out);
    T value{};
    core::readMember(out, name, value);
    return value;
  } catch (const std::exception& e) {
    return fail(core::wrap(Error(core::jsonErrorText(e)), "decode response"));
  }
}

}  // namespace

// The code appears only together with a message. An answer without a message is described by its
// status alone, for example "HTTP 502" after the sentinel's text.
std::string APIError::text() const {
  if (!Message.empty())
    return fmt::format("{}: {} ({}, HTTP {})", ErrAPI.text, Message, Code, Status);
  return fmt::format("{}: HTTP {}", ErrAPI.text, Status);
}

// The sentinel lets callers recognise any API error, and the payload lets them read the status and
// code without taking the text apart.
Error APIError::toError() const {
  return Error(text()).withSentinel(ErrAPI).withPayload(*this);
}

// A null input sends no body, and a null output leaves the answer unread. The path must start with
// a slash and already be escaped.
Status Client::do_(const Context& ctx, std::string_view method, std::string_view path,
                   const Json* input, Json* output) const {
  if (BaseURL.empty()) return fail(ErrAPIURLNotSet);
  net::Request req;
  req.method = std::string(method);
  if (input != nullptr) {
    // dump can throw, for example on a string that is not valid UTF-8; the caller gets an error
    // instead of an exception.
    try {
      req.body = input->dump();
    } catch (const std::exception& e) {
      return fail(core::wrap(Error(core::jsonErrorText(e)), "encode request"));
    }
  }
  std::string base = trimTrailingSlashes(BaseURL);
  req.url = base + std::string(path);
  // Checked before parsing so that a missing scheme gets advice the person can act on. The 7 is
  // the length of "/api/v1": "myhost/api/v1" is reported as "myhost".
  if (!base.starts_with("http://") && !base.starts_with("https://") &&
      base.find("://") == std::string::npos) {
    std::string address = base.ends_with("/api/v1") ? base.substr(0, base.size() - 7) : base;
    return fail(core::wrap(
        core::errorf("the address {} has no scheme: write it as https://{} (or http:// for a "
                     "server without TLS)",
                     address, address),
        "build request"));
  }
  if (auto u = core::parseUrl(req.url); !u || u->host.empty()) {
    Error cause = u ? core::errorf("no host in \"{}\"", req.url) : u.error();
    return fail(core::wrap(cause, "build request"));
  }
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  if (!Token.empty()) req.headers.emplace_back("Authorization", "Bearer " + Token);
  // Every call that is not a GET carries a key drawn afresh, so calling a method a second time
  // sends a different key.
  if (method != "GET") {
    auto key = core::randomHex(16);
    if (!key) return fail(core::wrap(key.error(), "idempotency key"));
    req.headers.emplace_back("Idempotency-Key", *key);
  }
  req.timeout = std::chrono::seconds(30);
  req.maxBody = kMaxAnswer;
  req.ctx = ctx;
  // Without a client set by the caller, each call makes its own.
  auto http = HTTP ? HTTP : net::newHttpClient();
  auto resp = http->send(req);
  if (!resp) return fail(core::wrapw(resp.error(), "reach the API at {}: %w", BaseURL));
  if (resp->status >= 400) {
    APIError apiErr{resp->status, "", ""};
    // The body of a failed answer may be anything, such as a proxy's HTML page. Each field is
    // taken only if it is a string, and a body that does not parse still leaves an APIError with
    // the status.
    try {
      Json body = Json::parse(resp->body);
      if (body.is_object()) {
        if (auto it = body.find("code"); it != body.end() && it->is_string())
          apiErr.Code = it->get<std::string>();
        if (auto it = body.find("message"); it != body.end() && it->is_string())
          apiErr.Message = it->get<std::string>();
      }
    } catch (const std::exception&) {
      // Not an error body: the status alone speaks.
    }
    return fail(apiErr.toError());
  }
  // With no output wanted, an empty answer is a success; with one, an empty body fails to decode.
  if (output != nullptr) {
    auto parsed = core::parseJson(resp->body);
    if (!parsed)
      return fail(core::wrap(Error(shortExcerpt(parsed.error().text())), "decode response"));
    *output = std::move(*parsed);
  }
  return {};
}

// The path replaces the base address's own path instead of being added to it, so a prefix such as
// /api/v1 has to be part of the argument. An https base becomes wss and any other scheme ws.
Result<std::string> Client::StreamURL(std::string_view path) const {
  auto u = TRY(core::parseUrl(trimTrailingSlashes(BaseURL)));
  u.scheme = u.scheme == "https" ? "wss" : "ws";
  u.path = std::string(path);
  return u.toString();
}

// The same bearer token do_ sends, for connections made outside it; empty when there is no token.
net::Headers Client::Header() const {
  net::Headers h;
  if (!Token.empty()) h.emplace_back("Authorization", "Bearer " + Token);
  return h;
}

// Makes a single request and follows no cursor, so the result is what one answer holds. An answer
// without items gives an empty list.
template <class T>
Result<std::vector<T>> Client::items(const Context& ctx, const std::string& path) const {
  Json out;
  TRY(do_(ctx, "GET", path, nullptr, &out));
  return decodeMember<std::vector<T>>(out, "items");
}

namespace {

// Pages through a list: `query(cursor)` gives each page's query string.
template <class T>
Result<std::vector<T>> pages(const Client& c, const Context& ctx, const std::string& path,
                             const std::function<std::string(const std::string&)>& query) {
  // Collects across requests: 450 items at 200 a page take three. A failure on a later page
  // returns the error and drops the pages already read.
  std::vector<T> all;
  std::string cursor;
  while (true) {
    Json out;
    // Adds the question mark itself, so the path must not have a query yet.
    TRY(c.do_(ctx, "GET", path + "?" + query(cursor), nullptr, &out));
    try {
      requireObject(out);
      std::vector<T> page;
      core::readMember(out, "items", page);
      std::move(page.begin(), page.end(), std::back_inserter(all));
      // Cleared first, so that a last page without nextCursor ends the loop instead of asking for
      // the same page again.
      cursor.clear();
      core::readMember(out, "nextCursor", cursor);
    } catch (const std::exception& e) {
      return fail(core::wrap(Error(core::jsonErrorText(e)), "decode response"));
    }
    if (cursor.empty()) return all;
  }
}

// The first request has no cursor yet and sends only the limit.
std::string limitThenCursor(const std::string& cursor) {
  return cursor.empty() ? "limit=200" : "limit=200&cursor=" + core::queryEscape(cursor);
}

}  // namespace

Result<std::string> Client::GetHealth(const Context& ctx) const {
  Json out;
  TRY(do_(ctx, "GET", "/health", nullptr, &out));
  return decodeMember<std::string>(out, "status");
}

Result<PermissionCheck> Client::CheckPermission(const Context& ctx, const std::string& permission,
                                                const std::optional<ScopeRef>& scope) const {
  Json in = Json::object();
  in["permission"] = permission;
  // A missing scope is sent as an explicit null rather than left out of the body.
  in["scope"] = scope ? Json(*scope) : Json(nullptr);
  Json out;
  TRY(do_(ctx, "POST", "/me/can-i", &in, &out));
  return decode<PermissionCheck>(out);
}

Result<Me> Client::GetMe(const Context& ctx) const {
  return get<Me>(ctx, "/me");
}

Result<std::vector<ClusterDetail>> Client::ListClusters(const Context& ctx) const {
  return pages<ClusterDetail>(*this, ctx, "/clusters", limitThenCursor);
}

Result<ClusterDetail> Client::GetCluster(const Context& ctx, const std::string& id) const {
  return get<ClusterDetail>(ctx, "/clusters/" + seg(id));
}

Result<Cluster> Client::CreateCluster(const Context& ctx, const ClusterInput& in) const {
  // Declares two values: body, converted from the input, and out, which starts as null and
  // receives the answer.
  Json body = in, out;
  TRY(do_(ctx, "POST", "/clusters", &body, &out));
  return decode<Cluster>(out);
}

Result<JoinToken> Client::CreateJoinToken(const Context& ctx, const std::string& clusterID) const {
  Json out;
  TRY(do_(ctx, "POST", "/clusters/" + seg(clusterID) + "/join-tokens", nullptr, &out));
  return decode<JoinToken>(out);
}

// Names the cluster and no single credential, and success is only the status, since no answer is
// read.
Status Client::RevokeCredentials(const Context& ctx, const std::string& clusterID) const {
  return do_(ctx, "DELETE", "/clusters/" + seg(clusterID) + "/credentials", nullptr, nullptr);
}

Status Client::RevokeToken(const Context& ctx, const std::string& tokenID) const {
  return do_(ctx, "POST", "/api-tokens/" + seg(tokenID) + "/revoke", nullptr, nullptr);
}

Result<AgentRuntimeToken> Client::CreateAgentRuntimeToken(const Context& ctx,
                                                          const std::string& clusterID) const {
  Json out;
  TRY(do_(ctx, "POST", "/clusters/" + seg(clusterID) + "/agent-runtimes", nullptr, &out));
  return decode<AgentRuntimeToken>(out);
}

Result<std::vector<AgentRuntime>> Client::ListAgentRuntimes(const Context& ctx,
                                                            const std::string& clusterID) const {
  return items<AgentRuntime>(ctx, "/clusters/" + seg(clusterID) + "/agent-runtimes");
}

Status Client::RevokeAgentRuntimes(const Context& ctx, const std::string& clusterID) const {
  return do_(ctx, "DELETE", "/clusters/" + seg(clusterID) + "/agent-runtimes", nullptr, nullptr);
}

Result<ClusterSettings> Client::GetClusterSettings(const Context& ctx,
                                                   const std::string& clusterID) const {
  return get<ClusterSettings>(ctx, "/clusters/" + seg(clusterID) + "/settings");
}

Status Client::UpdateClusterSettings(const Context& ctx, const std::string& clusterID,
                                     const ClusterSettings& settings) const {
  // Built field by field, so only these keys are sent, whatever else the settings type holds.
  Json in = Json::object();
  in["namespaces"] = settings.namespaces;
  in["secretsProvider"] = settings.secretsProvider;
  in["agentSandboxes"] = settings.agentSandboxes;
  // Fixed to false, so this method never gives that acknowledgement on the caller's behalf.
  in["acknowledgeAgentsProduction"] = false;
  return do_(ctx, "PUT", "/clusters/" + seg(clusterID) + "/settings", &in, nullptr);
}

Result<std::optional<Deployment>> Client::FindDeployment(const Context& ctx,
                                                         const std::string& nameOrID) const {
  auto list =
      TRY(items<Deployment>(ctx, "/deployments?limit=200&q=" + core::queryEscape(nameOrID)));
  // The server's search may return near matches, so only an exact id or name counts: "web" does
  // not accept "web-2". The first match in the answer's order wins, and finding none is an empty
  // optional, not an error.
  for (const auto& d : list)
    if (d.id == nameOrID || d.name == nameOrID) return std::optional<Deployment>(d);
  return std::optional<Deployment>();
}

Result<std::vector<DeploymentRef>> Client::ListDeployments(const Context& ctx) const {
  return pages<DeploymentRef>(*this, ctx, "/deployments", limitThenCursor);
}

Result<std::vector<Pod>> Client::ListPods(const Context& ctx,
                                          const std::string& deploymentID) const {
  return items<Pod>(ctx, "/deployments/" + seg(deploymentID) + "/pods");
}

Result<ExecTicket> Client::CreateExecSession(const Context& ctx, const std::string& deploymentID,
                                             const std::string& clusterID, const std::string& pod,
                                             const ExecInput& input) const {
  // The input is converted to JSON here; the deployment, cluster and pod travel in the path, each
  // escaped on its own.
  Json in = input, out;
  TRY(do_(ctx, "POST",
          "/deployments/" + seg(deploymentID) + "/pods/" + seg(clusterID) + "/" + seg(pod) +
              "/exec-sessions",
          &in, &out));
  return decode<ExecTicket>(out);
}

Result<ImportScan> Client::GetImportScan(const Context& ctx, const std::string& clusterID) const {
  return get<ImportScan>(ctx, "/clusters/" + seg(clusterID) + "/import-scan");
}

// Posts to the plural import-scans to start a scan, while GetImportScan reads the singular
// import-scan.
Result<ImportScan> Client::RequestImportScan(const Context& ctx,
                                             const std::string& clusterID) const {
  Json out;
  TRY(do_(ctx, "POST", "/clusters/" + seg(clusterID) + "/import-scans", nullptr, &out));
  return decode<ImportScan>(out);
}

Result<std::vector<ImportCandidate>> Client::ListImportCandidates(const Context& ctx,
                                                                  const std::string& clusterID,
                                                                  const std::string& tool) const {
  // Query keys in alphabetical order: cursor, limit, tool.
  auto query = [&](const std::string& cursor) {
    std::string q;
    // With cursor "abc" and tool "helm" this gives "cursor=abc&limit=200&tool=helm". On the first
    // page the cursor is left out, and an empty tool means no filter.
    if (!cursor.empty()) q = "cursor=" + core::queryEscape(cursor) + "&";
    q += "limit=200";
    if (!tool.empty()) q += "&tool=" + core::queryEscape(tool);
    return q;
  };
  return pages<ImportCandidate>(*this, ctx, "/clusters/" + seg(clusterID) + "/import-candidates",
                                query);
}

Result<std::vector<ImportLink>> Client::SetImportLink(const Context& ctx,
                                                      const std::string& clusterID,
                                                      const std::string& destination,
                                                      const std::string& spokeClusterID) const {
  Json in = Json::object();
  in["destination"] = destination;
  in["spokeClusterId"] = spokeClusterID;
  Json out;
  TRY(do_(ctx, "PUT", "/clusters/" + seg(clusterID) + "/import-links", &in, &out));
  return decodeMember<std::vector<ImportLink>>(out, "items");
}

// The destination goes into the query, since this request has no body, and is escaped for that
// place rather than as a path segment.
Result<std::vector<ImportLink>> Client::DeleteImportLink(const Context& ctx,
                                                         const std::string& clusterID,
                                                         const std::string& destination) const {
  Json out;
  TRY(do_(
      ctx, "DELETE",
      "/clusters/" + seg(clusterID) + "/import-links?destination=" + core::queryEscape(destination),
      nullptr, &out));
  return decodeMember<std::vector<ImportLink>>(out, "items");
}

Result<TestRun> Client::GetTestRun(const Context& ctx, const std::string& runID) const {
  Json out;
  TRY(do_(ctx, "GET", "/test-runs/" + seg(runID), nullptr, &out));
  // The run is wrapped in a "run" member, so the answer as a whole is not decoded as a TestRun.
  return decodeMember<TestRun>(out, "run");
}

// The limit is passed on as given, zero and negative numbers included, and only one request is
// made.
Result<std::vector<TestRun>> Client::ListTestRuns(const Context& ctx, int limit) const {
  return items<TestRun>(ctx, fmt::format("/test-runs?limit={}", limit));
}

Result<std::vector<TestPreset>> Client::ListTestPresets(const Context& ctx) const {
  return items<TestPreset>(ctx, "/test-presets");
}

Status Client::PutTestPreset(const Context& ctx, const std::string& key, const Json& definition,
                             bool dryRun) const {
  std::string path = "/test-presets/" + seg(key);
  // A dry run differs only in this query; the definition is sent in the same way.
  if (dryRun) path += "?dryRun=true";
  return do_(ctx, "PUT", path, &definition, nullptr);
}

Status Client::DeleteTestPreset(const Context& ctx, const std::string& key) const {
  return do_(ctx, "DELETE", "/test-presets/" + seg(key), nullptr, nullptr);
}

Result<TestWorkerGroup> Client::CreateTestWorkerGroup(const Context& ctx, const std::string& name,
                                                      const std::string& description) const {
  Json in = Json::object();
  in["name"] = name;
  in["description"] = description;
  Json out;
  TRY(do_(ctx, "POST", "/test-worker-groups", &in, &out));
  return decode<TestWorkerGroup>(out);
}

Result<TestWorkerWithToken> Client::CreateTestWorker(const Context& ctx, const std::string& groupID,
                                                     const std::string& name,
                                                     const std::string& description, int slots,
                                                     const Labels& labels) const {
  Json in = Json::object();
  in["groupId"] = groupID;
  in["name"] = name;
  in["description"] = description;
  // Zero or fewer slots and an empty label set are left out of the body, which leaves the choice
  // to the server instead of sending a zero or an empty object.
  if (slots > 0) in["slots"] = slots;
  if (!labels.empty()) in["labels"] = labels;
  Json out;
  TRY(do_(ctx, "POST", "/test-workers", &in, &out));
  return decode<TestWorkerWithToken>(out);
}

Result<TestWorkerWithToken> Client::RotateTestWorkerToken(const Context& ctx,
                                                          const std::string& workerID) const {
  Json out;
  TRY(do_(ctx, "POST", "/test-workers/" + seg(workerID) + "/rotate", nullptr, &out));
  return decode<TestWorkerWithToken>(out);
}

// The changes are sent exactly as given, so a field the caller wants left alone should not be in
// them.
Result<TestWorker> Client::UpdateTestWorker(const Context& ctx, const std::string& workerID,
                                            const Json& changes) const {
  Json out;
  TRY(do_(ctx, "PATCH", "/test-workers/" + seg(workerID), &changes, &out));
  return decode<TestWorker>(out);
}

Status Client::DeleteTestWorker(const Context& ctx, const std::string& workerID) const {
  return do_(ctx, "DELETE", "/test-workers/" + seg(workerID), nullptr, nullptr);
}

// Decodes the whole answer instead of its items alone, so the other members of TestWorkerList are
// filled too.
Result<TestWorkerList> Client::ListTestWorkers(const Context& ctx) const {
  return get<TestWorkerList>(ctx, "/test-workers");
}

Result<TestRunsStarted> Client::StartTestRuns(const Context& ctx, const TestRunInput& input) const {
  Json in = input, out;
  TRY(do_(ctx, "POST", "/test-runs", &in, &out));
  return decode<TestRunsStarted>(out);
}

Result<std::vector<TestSuiteRef>> Client::GetTestWorkspace(const Context& ctx) const {
  Json out;
  TRY(do_(ctx, "GET", "/test-workspace", nullptr, &out));
  // The list is under "suites" here, not "items", so the items helper does not fit.
  return decodeMember<std::vector<TestSuiteRef>>(out, "suites");
}

}  // namespace jelbo::api
