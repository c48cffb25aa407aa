// The built-in endpoints below the API root. Each runs with the state locked; a refusal is
// thrown as a Reply and answered as it is.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "platform/double_impl.hpp"

namespace jelbo::testing {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// Throwing instead of returning lets a check deep inside a helper end the whole request, and
// [[noreturn]] lets functions such as getRun, workerOf and agentRunOr401 end on a refusal without
// a return value.
[[noreturn]] void refuse(int status, std::string_view code, std::string_view message) {
  throw Reply::error(status, code, message);
}
[[noreturn]] void badRequest(std::string_view message) {
  refuse(400, "bad_request", message);
}
[[noreturn]] void notFound(std::string_view message) {
  refuse(404, "not_found", message);
}

// The body as a JSON object, or a 400.
Json objectBody(const Call& c) {
  // A parse failure comes back as a discarded value, which has to be tested first: it is not an
  // object either, and the second message would then hide the real cause.
  Json body = c.req.json();
  if (body.is_discarded()) badRequest("the body is not JSON");
  if (!body.is_object()) badRequest("the body must be a JSON object");
  return body;
}

// A text member: empty when absent or null, 400 when of another type or required and empty.
std::string text(const Json& o, const char* key, bool required = false) {
  // Many callers drop the result and call this just to have the member's type checked. Absent and
  // null look the same to them, as both give empty text.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    if (required) badRequest(fmt::format("{} is required", key));
    return "";
  }
  if (!it->is_string()) badRequest(fmt::format("{} must be text", key));
  std::string v = it->get<std::string>();
  if (required && v.empty()) badRequest(fmt::format("{} is required", key));
  return v;
}

// An explicit null is refused here, unlike in text(). The optional keeps "not sent" apart from
// false, which putSettings and createExecSession need because they insist on the member being
// present.
std::optional<bool> boolean(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (!it->is_boolean()) badRequest(fmt::format("{} must be true or false", key));
  return it->get<bool>();
}

// A number with a fraction part, such as 2.0, is refused too. The range is left to the caller:
// slots and free have their own lower bounds.
std::optional<long long> integer(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (!it->is_number_integer()) badRequest(fmt::format("{} must be an integer", key));
  return it->get<long long>();
}

// A map of text to text, or nothing when absent.
std::optional<Json> textMap(const Json& o, const char* key) {
  // The result is a copy, so it stays usable whatever happens to the body. Null is refused, and an
  // empty object is returned as an empty map, which createWorker and patchWorker treat
  // differently.
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (!it->is_object()) badRequest(fmt::format("{} must be an object", key));
  // The message names the offending entry, so a number under "team" in labels gives "labels.team
  // must be text".
  for (const auto& [k, v] : it->items())
    if (!v.is_string()) badRequest(fmt::format("{}.{} must be text", key, k));
  return *it;
}

// The pointer leads into the vector itself, so writes through it change the state. It must not be
// used after an element is added to or erased from that vector.
Json* findById(std::vector<Json>& items, const std::string& id) {
  for (auto& item : items)
    if (item.value("id", "") == id) return &item;
  return nullptr;
}

// Returns the stored cluster and not a copy. Most callers take its id as a string straight away
// and use that as the key into the other maps.
Json& clusterOr404(Call& c) {
  Json* cl = findById(c.st.clusters, c.param("id"));
  if (cl == nullptr) notFound("no such cluster");
  return *cl;
}

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// The whole text has to be digits: "20" gives 20, while "", "0", "-1", "20x" and a number too
// large for size_t are all refused. The end pointer check is what catches trailing characters.
std::size_t parseCount(const std::string& s, const char* what) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n == 0)
    badRequest(fmt::format("{} must be a positive integer", what));
  return n;
}

// One page of `items`. Cursors hold "&" and "=" so that a client has to encode them.
Reply page(const Call& c, const std::vector<Json>& items, std::string_view list) {
  // The client's limit replaces the default of 50, and a pageSize above 0 then caps either one.
  // With pageSize 10, a request for 30 still gets 10 items and a cursor for the rest.
  std::size_t limit = 50;
  if (auto l = c.query("limit")) limit = parseCount(*l, "limit");
  if (c.st.pageSize > 0) limit = std::min(limit, c.st.pageSize);
  std::size_t offset = 0;
  // An empty cursor means the first page, so a client that sends back the empty nextCursor of a
  // last page starts over instead of being refused.
  if (auto cur = c.query("cursor"); cur && !cur->empty()) {
    std::string prefix = "after=";
    // The list name is part of the cursor, so one handed out for "clusters" is refused by
    // "deployments" even though the number inside would fit.
    std::string suffix = fmt::format("&list={}", list);
    // The size test demands at least one character between prefix and suffix. It also keeps the
    // subtraction in the substr call below from going under zero when the two overlap in a short
    // text.
    if (!cur->starts_with(prefix) || !cur->ends_with(suffix) ||
        cur->size() <= prefix.size() + suffix.size())
      refuse(400, "bad_cursor", "the cursor is not one this server gave");
    std::string num = cur->substr(prefix.size(), cur->size() - prefix.size() - suffix.size());
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), offset);
    // An offset equal to the size is accepted and gives an empty last page, which can happen when
    // items were removed between two requests. Beyond the size it is refused.
    if (ec != std::errc() || end != num.data() + num.size() || offset > items.size())
      refuse(400, "bad_cursor", "the cursor is not one this server gave");
  }
  std::size_t stop = std::min(items.size(), offset + limit);
  Json out{{"items", Json::array()}};
  for (std::size_t i = offset; i < stop; ++i) out["items"].push_back(items[i]);
  // The cursor holds the index of the next item. With 120 clusters and the default limit the pages
  // end with "after=50&list=clusters", "after=100&list=clusters" and then empty text, which tells
  // the client to stop.
  out["nextCursor"] = stop < items.size() ? fmt::format("after={}&list={}", stop, list) : "";
  return Reply::json(200, out);
}

// --- identity --------------------------------------------------------------------------------

Reply getMe(Call& c) {
  return Reply::json(200, c.st.me);
}

Reply getHealth(Call& c) {
  return Reply::json(200, c.st.health);
}

Reply canI(Call& c) {
  Json body = objectBody(c);
  std::string permission = text(body, "permission", true);
  // The key itself must be there. Null is a valid value with its own meaning, so leaving the scope
  // out is treated as a mistake and not as null.
  if (!body.contains("scope")) badRequest("scope is required (null for the organization)");
  const Json& scope = body["scope"];
  if (!scope.is_null()) {
    if (!scope.is_object()) badRequest("scope must be an object or null");
    // The results are dropped; the calls are made for their refusals. The kind must be non-empty
    // text, while id and label may be missing.
    text(scope, "kind", true);
    text(scope, "id");
    text(scope, "label");
  }
  // Recorded after the checks, so permissionChecks holds well-formed questions and no refused
  // ones.
  c.st.permissionChecks.push_back({{"permission", permission}, {"scope", scope}});
  auto it = c.st.permissions.find(permission);
  // A permission without an entry of its own gets the default answer, and an answer without
  // "allowed" counts as a denial.
  const Json& check = it != c.st.permissions.end() ? it->second : c.st.defaultPermission;
  Json out{{"allowed", check.value("allowed", false)}};
  // Empty reason and via are left out of the answer instead of being sent as empty text.
  if (!check.value("reason", "").empty()) out["reason"] = check["reason"];
  if (!check.value("via", "").empty()) out["via"] = check["via"];
  return Reply::json(200, out);
}

// The map goes from token text to token id, so the id has to be searched for among the values. The
// scan goes on after a hit because several tokens may share one id.
Reply revokeToken(Call& c) {
  const std::string& id = c.param("id");
  bool found = false;
  for (auto it = c.st.tokens.begin(); it != c.st.tokens.end();) {
    if (it->second == id) {
      // erase returns the next position; advancing the erased iterator instead would be undefined.
      it = c.st.tokens.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  // A second revocation of the same id ends here, so revokedTokenIds gains one entry for each
  // revocation that took effect.
  if (!found) notFound("no such token");
  c.st.revokedTokenIds.push_back(id);
  return Reply::empty();
}

// --- device sign-in ------------------------------------------------------------------------------

std::string userCodeFor(int n) {
  // Twenty consonants, which is why the digits below are taken modulo 20. Changing the letters
  // means changing both uses of 20.
  static constexpr char letters[] = "BCDFGHJKLMNPQRSTVWXZ";
  std::string code;
  // The code depends on n alone, so a test run gives the same codes each time. For n = 1 the start
  // value is 112648 and the result is "LFHN-MCSJ". Unsigned arithmetic makes overflow for large n
  // wrap in a defined way.
  unsigned v = static_cast<unsigned>(n) * 7919u + 104729u;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code.push_back('-');
    code.push_back(letters[v % 20]);
    // The added term keeps the value from running down to 0. Division alone would use up a start
    // value like 112648 after four letters and fill the rest with "B".
    v = v / 20 + 31u * static_cast<unsigned>(i + 1);
  }
  return code;
}

Reply startDevice(Call& c) {
  Json body = objectBody(c);
  DeviceFlowState::Code code;
  // The name is checked before an id is taken, so a refused request does not shift the numbers of
  // later codes.
  code.clientName = text(body, "clientName", true);
  int n = c.st.nextId++;
  // The counter alone makes the code unique; the hex part is a wrapped product that lengthens it.
  // Id 1 gives "dc_1_9e3779b1".
  code.deviceCode = fmt::format("dc_{}_{:08x}", n, static_cast<unsigned>(n) * 2654435761u);
  code.userCode = userCodeFor(n);
  // Two clocks are kept on purpose: the steady one measures the approval delay and is not moved by
  // clock changes, while the expiry is sent to the client and so needs calendar time.
  code.startedAt = steady_clock::now();
  code.expiresAt = system_clock::now() + c.st.device.expiresIn;
  Json out{{"deviceCode", code.deviceCode},
           {"userCode", code.userCode},
           {"verificationUri", c.st.device.verificationUri},
           {"expiresAt", rfc3339(code.expiresAt)},
           {"interval", c.st.device.interval}};
  // The move comes last because the answer above is built from the same fields.
  c.st.device.codes.push_back(std::move(code));
  return Reply::json(201, out);
}

// Hands out the token for a device code and marks the code as collected, so that a later
// unscripted poll answers "used". A token from the script is taken as it is, even when empty;
// without one a token is made from the counter.
Json approve(PlatformState& st, DeviceFlowState::Code& code, std::optional<std::string> token) {
  code.outcome = "collected";
  if (token) {
    code.token = *token;
  } else {
    int n = st.nextId++;
    code.token = fmt::format("jlb_dev_{}_{:08x}", n, static_cast<unsigned>(n) * 40503u);
  }
  code.tokenId = newId(st, "tok");
  // Registering the token is what ties it to its id for revokeToken. An empty token is still sent
  // in the answer but gets no entry.
  if (!code.token.empty()) st.tokens[code.token] = code.tokenId;
  return Json{{"status", "approved"},
              {"token", code.token},
              {"orgId", st.me.value("orgId", "")},
              {"tokenId", code.tokenId}};
}

// Scripted answers come first, one for each poll and whichever code is asked about. Once the
// script is used up, the answer follows from the code's own outcome, age and poll count.
Reply pollDevice(Call& c) {
  Json body = objectBody(c);
  std::string deviceCode = text(body, "deviceCode", true);
  auto& codes = c.st.device.codes;
  auto it = std::find_if(codes.begin(), codes.end(),
                         [&](const auto& k) { return k.deviceCode == deviceCode; });
  if (it == codes.end()) refuse(400, "invalid_device_code", "no such device code");
  DeviceFlowState::Code& code = *it;
  // Counted before the script is looked at, so scripted polls count towards approveAfterPolls as
  // well.
  ++code.polls;

  auto& script = c.st.device.script;
  if (!script.empty()) {
    // The step is copied out before the erase, which destroys the front element.
    DevicePoll step = script.front();
    script.erase(script.begin());
    Reply r;
    if (step.httpStatus != 200) {
      r = Reply::error(step.httpStatus, step.httpStatus == 429 ? "rate_limited" : "unavailable",
                       "scripted answer");
    } else if (step.status == "approved") {
      // A scripted approval looks at neither the expiry nor the earlier outcome, so a script can
      // approve a code that has run out.
      r = Reply::json(200, approve(c.st, code, step.token));
    } else {
      Json out{{"status", step.status}};
      if (step.interval > 0) out["interval"] = step.interval;
      // A scripted denial sticks: polls after the script ends keep answering "denied". Other
      // scripted statuses such as "pending" leave the outcome alone.
      if (step.status == "denied") code.outcome = "denied";
      r = Reply::json(200, out);
    }
    // Added to whichever answer was chosen, so a script can send the header with a 200 as well as
    // with a 429.
    if (!step.retryAfter.empty()) r.headers.emplace_back("Retry-After", step.retryAfter);
    return r;
  }

  const auto& dev = c.st.device;
  // The order decides between overlapping states. A collected or denied code keeps saying so after
  // its expiry, and the expiry is tested before approval, so a code that ran out is not approved
  // by a late poll.
  if (code.outcome == "collected") return Reply::json(200, {{"status", "used"}});
  if (code.outcome == "denied") return Reply::json(200, {{"status", "denied"}});
  if (system_clock::now() > code.expiresAt) return Reply::json(200, {{"status", "expired"}});
  // Either of the two automatic rules is enough, as is an outcome already set to "approved". With
  // approveAfterPolls at 2 the first poll answers "pending" and the second approves; 0 turns that
  // rule off.
  bool approved = code.outcome == "approved" ||
                  (dev.approveAfterPolls > 0 && code.polls >= dev.approveAfterPolls) ||
                  (dev.approveAfter && steady_clock::now() - code.startedAt >= *dev.approveAfter);
  if (approved) return Reply::json(200, approve(c.st, code, std::nullopt));
  return Reply::json(200, {{"status", "pending"}});
}

// --- clusters ----------------------------------------------------------------------------------

Reply listClusters(Call& c) {
  return page(c, c.st.clusters, "clusters");
}

Reply getCluster(Call& c) {
  return Reply::json(200, clusterOr404(c));
}

Reply createCluster(Call& c) {
  Json body = objectBody(c);
  // Health and connection are given here as pending because completeCluster would otherwise fill
  // in "healthy" and "connected", which are its defaults for clusters put in by a test.
  Json cluster{{"name", text(body, "name", true)},
               {"cloud", text(body, "cloud")},
               {"region", text(body, "region")},
               {"tier", text(body, "tier")},
               {"labels", textMap(body, "labels").value_or(Json::object())},
               {"health", "pending"},
               {"connection", {{"state", "pending"}}}};
  // Absent and null both leave the member out, and completeCluster then supplies null.
  if (body.contains("environmentId") && !body["environmentId"].is_null())
    cluster["environmentId"] = text(body, "environmentId");
  // Names are compared exactly, so "Lab" and "lab" can both exist. The check comes before
  // completeCluster so that a conflict uses up no ids.
  for (const auto& existing : c.st.clusters)
    if (existing.value("name", "") == cluster["name"])
      refuse(409, "conflict", "a cluster with that name already exists");
  cluster = completeCluster(c.st, std::move(cluster));
  c.st.clusters.push_back(cluster);
  return Reply::json(201, {{"id", cluster["id"]}, {"name", cluster["name"]}});
}

Reply createJoinToken(Call& c) {
  Json& cl = clusterOr404(c);
  std::string id = cl["id"];
  // The token shows the first eight characters of the cluster id, and the counter at its end keeps
  // tokens for the same cluster apart. The whole record is kept under the cluster id, where a test
  // can find it.
  Json token{{"id", newId(c.st, "jt")},
             {"token", fmt::format("jlj_{}_{}", id.substr(0, 8), c.st.nextId++)},
             {"expiresAt", rfc3339(system_clock::now() + std::chrono::hours(1))}};
  c.st.joinTokens[id].push_back(token);
  return Reply::json(201, token);
}

Reply revokeCredentials(Call& c) {
  // The revocation is just noted down: the cluster keeps its state, and revoking twice adds its id
  // twice.
  c.st.revokedCredentials.push_back(clusterOr404(c)["id"]);
  return Reply::empty();
}

// The runtime starts disconnected with blank details, which listRuntimes fills in later. The token
// is kept in a separate map to the runtime id and is not part of the record, so listing runtimes
// does not show it.
Reply createRuntime(Call& c) {
  std::string clusterId = clusterOr404(c)["id"];
  std::string runtimeId = newUuid(c.st);
  std::string token = fmt::format("jlr_{}_{}", runtimeId.substr(0, 8), c.st.nextId++);
  Json expires = rfc3339(system_clock::now() + std::chrono::hours(24));
  c.st.agentRuntimes[clusterId].push_back({{"id", runtimeId},
                                           {"createdAt", nowText()},
                                           {"revoked", false},
                                           {"connected", false},
                                           {"lastConnectedAt", nullptr},
                                           {"version", ""},
                                           {"isolation", ""},
                                           {"selfTestPassed", false},
                                           {"selfTestDetail", ""},
                                           {"slotsTotal", 0},
                                           {"inFlight", 0},
                                           {"polls", 0}});
  c.st.agentRuntimeTokens[token] = runtimeId;
  return Reply::json(201, {{"runtimeId", runtimeId}, {"token", token}, {"expiresAt", expires}});
}

// Runtimes carry a private poll counter in the state; it is never sent.
Reply listRuntimes(Call& c) {
  std::string clusterId = clusterOr404(c)["id"];
  Json items = Json::array();
  for (Json& rt : c.st.agentRuntimes[clusterId]) {
    // Listing has a side effect: each call counts one poll for each runtime of the cluster,
    // including revoked ones.
    int polls = rt.value("polls", 0) + 1;
    rt["polls"] = polls;
    // The count already includes this poll, so 0 connects a runtime on the first listing and 2 on
    // the third; a negative setting turns this off. Testing "connected" keeps lastConnectedAt at
    // the first time, and a revoked runtime does not come back.
    if (c.st.connectRuntimesAfterPolls >= 0 && polls > c.st.connectRuntimesAfterPolls &&
        !rt["connected"].get<bool>() && !rt["revoked"].get<bool>()) {
      rt["connected"] = true;
      rt["lastConnectedAt"] = nowText();
      rt["version"] = "0.1.0";
      rt["isolation"] = "container";
      rt["selfTestPassed"] = true;
      rt["selfTestDetail"] = "ok";
      rt["slotsTotal"] = 4;
    }
    // The counter is erased from a copy, as the stored record needs it for the next poll.
    Json shown = rt;
    shown.erase("polls");
    items.push_back(std::move(shown));
  }
  return Reply::json(200, {{"items", items}});
}

Reply revokeRuntimes(Call& c) {
  std::string clusterId = clusterOr404(c)["id"];
  // Revoked runtimes stay in the list with their flags changed, so a client can still see them.
  for (Json& rt : c.st.agentRuntimes[clusterId]) {
    rt["revoked"] = true;
    rt["connected"] = false;
  }
  // Tokens are found through the runtime ids of this cluster, which leaves those of other clusters
  // working. This relies on the records still being there after the loop above.
  std::erase_if(c.st.agentRuntimeTokens, [&](const auto& kv) {
    for (const Json& rt : c.st.agentRuntimes[clusterId])
      if (rt["id"] == kv.second) return true;
    return false;
  });
  return Reply::empty();
}

// Settings come into being on first access. try_emplace leaves an existing entry alone, so the
// defaults are written just once, and the reference lets putSettings store through it.
Json& settingsOf(Call& c) {
  std::string clusterId = clusterOr404(c)["id"];
  auto [it, added] = c.st.clusterSettings.try_emplace(clusterId);
  if (added)
    it->second = {{"namespaces", nullptr}, {"secretsProvider", ""}, {"agentSandboxes", false}};
  return it->second;
}

Reply getSettings(Call& c) {
  return Reply::json(200, settingsOf(c));
}

Reply putSettings(Call& c) {
  Json& settings = settingsOf(c);
  Json body = objectBody(c);
  // Namespaces are stored as sent, with no check of their type; null is a value like the others,
  // and it is the default too.
  if (!body.contains("namespaces")) badRequest("namespaces is required");
  std::string provider = text(body, "secretsProvider");
  auto sandboxes = boolean(body, "agentSandboxes");
  // The acknowledgement must be sent as true or false but is not part of the settings that are
  // saved or returned.
  auto ack = boolean(body, "acknowledgeAgentsProduction");
  if (!sandboxes) badRequest("agentSandboxes is required");
  if (!ack) badRequest("acknowledgeAgentsProduction is required");
  // Replaces the settings as a whole. It comes after the last check, so a refused request leaves
  // the old ones as they were.
  settings = {{"namespaces", body["namespaces"]},
              {"secretsProvider", provider},
              {"agentSandboxes", *sandboxes}};
  return Reply::json(200, settings);
}

// --- import -------------------------------------------------------------------------------------

ImportState& importOf(Call& c) {
  std::string clusterId = clusterOr404(c)["id"];
  auto [it, added] = c.st.imports.try_emplace(clusterId);
  // A new entry holds null, and so may one that a test made by setting other fields. The update
  // below needs an object as its argument and would throw on null.
  if (added || it->second.scan.is_null()) it->second.scan = Json::object();
  // The stored scan is laid over a full set of defaults, so a test may set just a few members. A
  // scan holding nothing but {"state": "done"} comes out with its cluster id, "enabled" true and
  // an empty tool list. Doing this again on the next call changes nothing.
  Json base{{"clusterId", clusterId},     {"state", "idle"},        {"enabled", true},
            {"requestedScanId", nullptr}, {"requestedAt", nullptr}, {"scannedAt", nullptr},
            {"tools", Json::array()}};
  base.update(it->second.scan);
  it->second.scan = std::move(base);
  return it->second;
}

// Works on a copy: the prepared tools and times stay in the stored scan and are hidden until the
// polls run out.
Json scanningView(const ImportState& imp) {
  Json view = imp.scan;
  view["state"] = "scanning";
  view["tools"] = Json::array();
  view["scannedAt"] = nullptr;
  return view;
}

Reply getImportScan(Call& c) {
  ImportState& imp = importOf(c);
  // With pollsLeft at 2, two requests see "scanning" and the third gets the stored scan.
  if (imp.pollsLeft > 0) {
    --imp.pollsLeft;
    return Reply::json(200, scanningView(imp));
  }
  return Reply::json(200, imp.scan);
}

Reply requestImportScan(Call& c) {
  ImportState& imp = importOf(c);
  imp.scan["requestedScanId"] = newId(c.st, "scan");
  imp.scan["requestedAt"] = nowText();
  // Each request starts the countdown anew, even when an earlier one is still running. With
  // scanningPolls at 0 the scan is settled within this same call.
  imp.pollsLeft = imp.scanningPolls;
  if (imp.pollsLeft > 0) return Reply::json(202, scanningView(imp));
  // Just the gaps are filled: a time or a state such as "failed" that a test has set beforehand is
  // kept.
  if (imp.scan["scannedAt"].is_null()) imp.scan["scannedAt"] = nowText();
  if (imp.scan["state"] == "idle") imp.scan["state"] = "done";
  return Reply::json(202, imp.scan);
}

Reply listImportCandidates(Call& c) {
  ImportState& imp = importOf(c);
  // The filter runs before paging, so the cursor counts positions in the filtered list. A client
  // has to repeat the same tool on the next page for the position to mean the same thing.
  std::vector<Json> items;
  auto tool = c.query("tool");
  for (const Json& cand : imp.candidates)
    if (!tool || cand.value("tool", "") == *tool) items.push_back(cand);
  return page(c, items, "candidates");
}

Reply putImportLink(Call& c) {
  ImportState& imp = importOf(c);
  Json body = objectBody(c);
  std::string destination = text(body, "destination", true);
  std::string spoke = text(body, "spokeClusterId", true);
  Json* spokeCluster = findById(c.st.clusters, spoke);
  if (spokeCluster == nullptr) notFound("no such cluster");
  // A destination has at most one link. The old one goes before the new one is added, so a changed
  // link also moves to the end of the list.
  std::erase_if(imp.links,
                [&](const Json& l) { return l.value("destination", "") == destination; });
  // The spoke's name is copied at this moment and does not follow a later change of the cluster.
  imp.links.push_back({{"destination", destination},
                       {"spokeClusterId", spoke},
                       {"spokeName", (*spokeCluster)["name"]},
                       {"setBy", c.st.me.value("name", "")},
                       {"setAt", nowText()}});
  return Reply::json(200, {{"items", imp.links}});
}

Reply deleteImportLink(Call& c) {
  ImportState& imp = importOf(c);
  auto destination = c.query("destination");
  // The destination comes from the query string and not from a body, so absent and empty have to
  // be refused by hand.
  if (!destination || destination->empty()) badRequest("destination is required");
  auto removed = std::erase_if(
      imp.links, [&](const Json& l) { return l.value("destination", "") == *destination; });
  if (removed == 0) notFound("no link for that destination");
  return Reply::json(200, {{"items", imp.links}});
}

// --- deployments and exec -------------------------------------------------------------------

Reply listDeployments(Call& c) {
  auto q = c.query("q");
  if (!q || q->empty()) return page(c, c.st.deployments, "deployments");
  // Both sides are lowered, so "SHOP" finds "shop-api". A match anywhere in the name or the id is
  // enough, and the same search text has to be sent again with a cursor.
  std::string needle = lower(*q);
  std::vector<Json> found;
  for (const Json& d : c.st.deployments)
    if (lower(d.value("name", "")).find(needle) != std::string::npos ||
        lower(d.value("id", "")).find(needle) != std::string::npos)
      found.push_back(d);
  return page(c, found, "deployments");
}

Reply listPods(Call& c) {
  const std::string& id = c.param("id");
  if (findById(c.st.deployments, id) == nullptr) notFound("no such deployment");
  Json items = Json::array();
  // The lookup makes an empty entry for a deployment that has no pods yet, which gives an empty
  // list. Unknown deployments were turned away before, so they leave no such entry.
  for (const Json& p : c.st.pods[id]) items.push_back(p);
  return Reply::json(200, {{"items", items}});
}

Reply createExecSession(Call& c) {
  const std::string& dep = c.param("deployment");
  const std::string& cluster = c.param("cluster");
  const std::string& pod = c.param("pod");
  if (findById(c.st.deployments, dep) == nullptr) notFound("no such deployment");
  const auto& pods = c.st.pods[dep];
  // Both cluster and name must match, since pods of one deployment may run in several clusters.
  bool podFound = std::any_of(pods.begin(), pods.end(), [&](const Json& p) {
    return p.value("clusterId", "") == cluster && p.value("name", "") == pod;
  });
  if (!podFound) notFound("no such pod");
  Json body = objectBody(c);
  text(body, "container");
  text(body, "reason");
  // This tests whether the member was sent, not its value: "tty": false passes.
  if (!boolean(body, "tty")) badRequest("tty is required");
  if (body.contains("command")) {
    if (!body["command"].is_array()) badRequest("command must be a list");
    for (const Json& w : body["command"])
      if (!w.is_string()) badRequest("command must be a list of text");
  }
  // One id is used for the session, its stream path and the stored record, so a later stream
  // request can be traced back to this session.
  std::string id = newUuid(c.st);
  Json ticket{{"session", {{"id", id}, {"recorded", c.st.execRecorded}}},
              {"ticket", fmt::format("xt_{}", c.st.nextId++)},
              {"streamPath", fmt::format("/api/v1/exec-sessions/{}/stream", id)},
              {"subprotocols", c.st.execSubprotocols}};
  // The client's input is kept beside the ticket it was given, so a test can check what was asked
  // for.
  c.st.execSessions.push_back({{"id", id},
                               {"deploymentId", dep},
                               {"clusterId", cluster},
                               {"pod", pod},
                               {"input", body},
                               {"ticket", ticket}});
  return Reply::json(201, ticket);
}

// --- tests ------------------------------------------------------------------------------------

Reply getWorkspace(Call& c) {
  return Reply::json(200, {{"suites", c.st.suites}});
}

// The job a claim hands out for a new run: the template, the run's id and token, and the
// request's environment after the template's own.
Json makeJob(PlatformState& st, const std::string& runId, const Json& request) {
  Json job = st.jobTemplate;
  job["runId"] = runId;
  job["token"] = fmt::format("jrt_{}_{}", runId, st.nextId++);
  // push_back below needs an array, and a test may have replaced the template with one that has no
  // env or another type there.
  if (!job.contains("env") || !job["env"].is_array()) job["env"] = Json::array();
  // Nothing is merged: a name set by both the template and the request appears twice, the
  // request's entry last.
  if (auto it = request.find("env"); it != request.end() && it->is_object())
    for (const auto& [k, v] : it->items()) job["env"].push_back({{"name", k}, {"value", v}});
  return job;
}

Reply createRuns(Call& c) {
  Json body = objectBody(c);
  if (!body.contains("suiteIds") || !body["suiteIds"].is_array())
    badRequest("suiteIds must be a list");
  if (!body.contains("deploymentId")) badRequest("deploymentId is required");
  std::string deploymentId = text(body, "deploymentId", true);
  std::string targetKind = text(body, "targetKind");
  std::string targetId = text(body, "targetId");
  // Checked here and read again from the body by makeJob, which relies on the values being text.
  textMap(body, "env");
  text(body, "label");
  if (body.contains("targets")) {
    if (!body["targets"].is_array()) badRequest("targets must be a list");
    for (const Json& t : body["targets"])
      if (!t.is_string()) badRequest("targets must be a list of text");
  }
  if (findById(c.st.deployments, deploymentId) == nullptr) notFound("no such deployment");
  std::string targetName;
  // An empty kind means no target, and targetId is then ignored. For a worker the name is copied
  // into the run, so the run keeps it when the worker is renamed or deleted.
  if (targetKind == "worker") {
    Json* w = findById(c.st.workers, targetId);
    if (w == nullptr) notFound("no such worker");
    targetName = (*w)["name"];
  } else if (!targetKind.empty()) {
    badRequest("targetKind must be worker");
  }
  // The request is recorded once its own members have passed, before the suites are looked up. One
  // that names an unknown suite is therefore in runRequests although it is answered with 404.
  c.st.runRequests.push_back(body);

  Json out{{"batchId", newUuid(c.st)}, {"runs", Json::array()}, {"skipped", Json::array()}};
  for (const Json& sid : body["suiteIds"]) {
    if (!sid.is_string()) badRequest("suiteIds must be a list of text");
    const Json* suite = nullptr;
    for (const Json& s : c.st.suites)
      if (s["suite"].value("id", "") == sid) suite = &s;
    if (suite == nullptr) notFound("no such suite");
    std::string name = (*suite)["suite"].value("name", "");
    // A suite without "canRun" counts as one that may not run. It is reported by name, makes no
    // run and uses up no queued script.
    if (!suite->value("canRun", false)) {
      out["skipped"].push_back(name);
      continue;
    }
    std::string now = nowText();
    Json run{{"id", newUuid(c.st)},
             {"suiteId", sid},
             {"suiteName", name},
             {"batchId", out["batchId"]},
             {"deploymentId", deploymentId},
             {"status", "queued"},
             {"message", ""},
             {"passed", 0},
             {"failed", 0},
             {"skipped", 0},
             {"errored", 0},
             {"targetKind", targetKind},
             {"targetName", targetName},
             {"workerName", ""},
             {"queuedAt", now},
             {"createdAt", now}};
    RunState rs{.run = run};
    // Here a run takes one of two paths. With dispatch on it gets a job and waits for workerClaim;
    // otherwise it gets steps that getRun plays back, and without a job the worker and agent
    // endpoints pass it over.
    if (c.st.dispatchRuns) {
      rs.job = makeJob(c.st, run["id"], body);
      if (targetKind == "worker") rs.targetWorker = targetId;
    } else {
      rs.steps = c.st.defaultRunSteps;
      // A queued script replaces the default steps for one run, in the order queued. With two
      // scripts and three suites, the third run falls back to the defaults.
      if (!c.st.queuedRunScripts.empty()) {
        rs.steps = std::move(c.st.queuedRunScripts.front());
        c.st.queuedRunScripts.erase(c.st.queuedRunScripts.begin());
      }
    }
    c.st.runs.push_back(std::move(rs));
    out["runs"].push_back(run);
  }
  return Reply::json(201, out);
}

Reply getRun(Call& c) {
  for (RunState& r : c.st.runs) {
    if (r.run.value("id", "") != c.param("id")) continue;
    // Each request plays one step before answering, so the first already shows step one. A step is
    // merged into the run: members it does not name, such as an earlier workerName, stay. After
    // the last step the run no longer changes, and a run with a job has no steps here.
    if (r.nextStep < r.steps.size()) r.run.update(r.steps[r.nextStep++]);
    return Reply::json(200, {{"run", r.run}});
  }
  notFound("no such test run");
}

Reply listRuns(Call& c) {
  std::size_t limit = 20;
  if (auto l = c.query("limit")) limit = parseCount(*l, "limit");
  Json items = Json::array();
  // Goes backwards, so the newest runs come first and the limit cuts off the oldest. Unlike
  // getRun, listing does not move a run to its next step.
  for (auto it = c.st.runs.rbegin(); it != c.st.runs.rend() && items.size() < limit; ++it)
    items.push_back(it->run);
  return Reply::json(200, {{"items", items}});
}

Reply listPresets(Call& c) {
  return Reply::json(200, {{"items", c.st.presets}});
}

Reply putPreset(Call& c) {
  const std::string& key = c.param("key");
  Json body = objectBody(c);
  // A refusal prepared by a test is returned before the preset's content is looked at, but a body
  // that is not a JSON object still gets its 400.
  if (c.st.presetRejection) return *c.st.presetRejection;
  // A preset that is well formed but incomplete gets a 422. A member of the wrong type still gets
  // a 400 from text().
  auto invalid = [](std::string_view why) { refuse(422, "invalid_preset", why); };
  if (text(body, "name").empty()) invalid("the preset needs a name");
  text(body, "description");
  text(body, "tool");
  if (!body.contains("spec") || !body["spec"].is_object()) invalid("the preset needs a spec");
  const Json& spec = body["spec"];
  // The order of these tests matters: indexing a const object with a missing key is undefined, so
  // presence and type have to be settled before the repository is read.
  if (!spec.contains("container") || !spec["container"].is_object() ||
      text(spec["container"], "repository").empty())
    invalid("the preset needs an image");
  if (text(spec, "command").empty()) invalid("the preset needs a command");
  // A dry run goes through the same checks as a real save and stops just before the first write.
  // Values other than "true" count as a real save.
  bool dryRun = c.query("dryRun").value_or("") == "true";
  if (dryRun) return Reply::empty();
  Json preset{{"key", key},
              {"name", body["name"]},
              {"description", text(body, "description")},
              {"tool", text(body, "tool")},
              {"source", "custom"},
              {"createdByName", c.st.me.value("name", "")}};
  // The full body is kept apart from the summary, because the preset list shows the summary
  // without the spec.
  c.st.presetBodies[key] = body;
  Json* existing = nullptr;
  for (Json& p : c.st.presets)
    if (p.value("key", "") == key) existing = &p;
  // An existing preset is replaced in place and keeps its position. Its source becomes "custom",
  // even when it was a built-in one before.
  if (existing != nullptr)
    *existing = preset;
  else
    c.st.presets.push_back(preset);
  return Reply::json(200, preset);
}

Reply deletePreset(Call& c) {
  const std::string& key = c.param("key");
  auto removed =
      std::erase_if(c.st.presets, [&](const Json& p) { return p.value("key", "") == key; });
  if (removed == 0) notFound("no such preset");
  c.st.presetBodies.erase(key);
  return Reply::empty();
}

// --- test workers -------------------------------------------------------------------------------

void requireManage(const Call& c) {
  if (!c.st.canManageWorkers) refuse(403, "forbidden", "you may not connect a test worker");
}

Json& workerOr404(Call& c) {
  Json* w = findById(c.st.workers, c.param("id"));
  if (w == nullptr) notFound("no such worker");
  return *w;
}

// exceptId lets patchWorker accept a worker's own present name, which would otherwise conflict
// with itself.
void checkNameFree(const Call& c, const std::string& name, const std::string& exceptId) {
  for (const Json& w : c.st.workers)
    if (w.value("name", "") == name && w.value("id", "") != exceptId)
      refuse(409, "conflict", "a worker with that name already exists");
}

// Tokens are keyed by worker id, so a new one overwrites the old. After a rotation the previous
// token gets a 401 from workerOf at once.
std::string issueWorkerToken(PlatformState& st, const std::string& workerId) {
  std::string token = fmt::format("jwt_{}_{}", workerId, st.nextId++);
  st.workerTokens[workerId] = token;
  return token;
}

Reply createWorkerGroup(Call& c) {
  requireManage(c);
  Json body = objectBody(c);
  Json group{{"id", newId(c.st, "group")},
             {"name", text(body, "name", true)},
             {"description", text(body, "description")}};
  c.st.workerGroups.push_back(group);
  return Reply::json(201, group);
}

Reply listWorkers(Call& c) {
  return Reply::json(200, {{"groups", c.st.workerGroups},
                           {"workers", c.st.workers},
                           {"canManage", c.st.canManageWorkers}});
}

Reply createWorker(Call& c) {
  // A refusal prepared by a test wins over everything else, including the permission check and a
  // malformed body.
  if (c.st.workerCreateRejection) return *c.st.workerCreateRejection;
  requireManage(c);
  Json body = objectBody(c);
  std::string groupId = text(body, "groupId", true);
  std::string name = text(body, "name", true);
  std::string description = text(body, "description");
  auto slots = integer(body, "slots");
  if (slots && *slots <= 0) badRequest("slots must be above 0 when given");
  auto labels = textMap(body, "labels");
  // An empty map is refused here, while leaving labels out is fine. patchWorker does accept an
  // empty map, as that is how labels are cleared.
  if (labels && labels->empty()) badRequest("labels must not be sent empty");
  if (findById(c.st.workerGroups, groupId) == nullptr) notFound("no such worker group");
  checkNameFree(c, name, "");
  Json worker = completeWorker(c.st, {{"groupId", groupId},
                                      {"name", name},
                                      {"description", description},
                                      {"slots", slots.value_or(2)},
                                      {"labels", labels.value_or(Json::object())}});
  c.st.workers.push_back(worker);
  // The id is read from the completed record, since completeWorker is what assigned it.
  std::string token = issueWorkerToken(c.st, worker["id"]);
  return Reply::json(201, {{"worker", worker}, {"token", token}});
}

Reply rotateWorker(Call& c) {
  Json& w = workerOr404(c);
  std::string token = issueWorkerToken(c.st, w["id"]);
  return Reply::json(200, {{"worker", w}, {"token", token}});
}

Reply patchWorker(Call& c) {
  Json& w = workerOr404(c);
  Json body = objectBody(c);
  // Unknown members are refused instead of ignored, so sending "online" gives "online cannot be
  // changed".
  for (const auto& [k, v] : body.items())
    if (k != "name" && k != "slots" && k != "labels" && k != "description" && k != "enabled")
      badRequest(fmt::format("{} cannot be changed", k));
  // Changes are collected in a copy and stored at the end. A valid new name sent together with
  // slots of 0 is refused as a whole, and the worker keeps its old name.
  Json changed = w;
  if (body.contains("name")) {
    std::string name = text(body, "name", true);
    checkNameFree(c, name, w["id"]);
    changed["name"] = name;
  }
  if (auto slots = integer(body, "slots")) {
    if (*slots <= 0) badRequest("slots must be above 0");
    changed["slots"] = *slots;
  }
  // The given map replaces the old labels and is not merged with them, so a label left out is
  // removed.
  if (auto labels = textMap(body, "labels")) changed["labels"] = *labels;
  if (body.contains("description")) changed["description"] = text(body, "description");
  if (auto enabled = boolean(body, "enabled")) changed["enabled"] = *enabled;
  w = changed;
  return Reply::json(200, w);
}

Reply deleteWorker(Call& c) {
  // The id must be copied first: a reference into the worker would be left dangling by the erase,
  // and the id is needed once more for the token.
  std::string id = workerOr404(c)["id"];
  std::erase_if(c.st.workers, [&](const Json& w) { return w.value("id", "") == id; });
  c.st.workerTokens.erase(id);
  return Reply::empty();
}

// --- the worker protocol ------------------------------------------------------------------------

// The worker a request's worker token belongs to, or a 401.
Json& workerOf(Call& c) {
  std::string auth = c.req.header("Authorization");
  if (auth.starts_with("Bearer ")) {
    std::string token = auth.substr(7);
    // The map is keyed by worker id, so the token is searched for among the values. An empty token
    // matches nothing, and a token whose worker is gone falls through to the 401.
    for (const auto& [id, t] : c.st.workerTokens)
      if (!token.empty() && t == token)
        if (Json* w = findById(c.st.workers, id)) return *w;
  }
  refuse(401, "unauthorized", "missing or invalid worker token");
}

// Defined by what is still open, so "passed", "timed_out", a missing status and one unknown here
// all count as finished.
bool finished(const Json& run) {
  std::string s = run.value("status", "");
  return s != "queued" && s != "starting" && s != "running";
}

// A run claimed by another worker gets the same 404 as one that does not exist. A worker must
// therefore claim a run before it can report on it.
RunState& claimedRunOr404(Call& c, const Json& worker) {
  for (RunState& r : c.st.runs)
    if (r.run.value("id", "") == c.param("id") && r.job && r.claimedBy == worker.value("id", ""))
      return r;
  notFound("no such run for this worker");
}

Reply workerHeartbeat(Call& c) {
  Json& w = workerOf(c);
  Json body = objectBody(c);
  // Types are checked before anything is stored. dockerVersion takes part in this check but ends
  // up in the recorded heartbeat alone, not in the worker.
  for (const char* key : {"hostname", "os", "arch", "version", "dockerVersion"}) text(body, key);
  if (!body.contains("running") || !body["running"].is_array())
    badRequest("running must be a list");
  c.st.heartbeats.push_back({{"workerId", w["id"]}, {"body", body}});
  w["online"] = true;
  w["lastSeenAt"] = nowText();
  // A detail left out of the heartbeat is overwritten with empty text, so the worker shows what
  // its latest heartbeat said.
  for (const char* key : {"hostname", "os", "arch", "version"}) w[key] = text(body, key);
  std::string group;
  for (const Json& g : c.st.workerGroups)
    if (g.value("id", "") == w.value("groupId", "")) group = g.value("name", "");
  Json stop = Json::array();
  // A stop is repeated with each heartbeat until workerDone has stored the report, so a worker
  // that misses one answer still learns of it.
  for (const RunState& r : c.st.runs)
    if (r.job && r.claimedBy == w.value("id", "") && r.stopRequested && !r.done)
      stop.push_back(r.run["id"]);
  return Reply::json(200, {{"workerId", w["id"]},
                           {"name", w["name"]},
                           {"group", group},
                           {"slots", w["slots"]},
                           {"enabled", w["enabled"]},
                           {"stop", stop}});
}

Reply workerClaim(Call& c) {
  Json& w = workerOf(c);
  Json body = objectBody(c);
  auto free = integer(body, "free");
  // Leaving free out is refused as well; a worker with no room is expected not to ask.
  if (!free || *free < 1) badRequest("free must be a positive integer");
  c.st.claims.push_back({{"workerId", w["id"]}, {"body", body}});
  Json jobs = Json::array();
  std::string id = w.value("id", "");
  // Runs are handed out oldest first, up to the number of free places. With three waiting and free
  // at 2, two go out now and the third waits for the next claim. When nothing fits, the answer is
  // an empty list and not an error.
  for (RunState& r : c.st.runs) {
    if (static_cast<long long>(jobs.size()) >= *free) break;
    if (!r.job || !r.claimedBy.empty() || r.stopRequested) continue;
    // A run aimed at one worker is passed over for the others and stays in the queue until that
    // worker asks.
    if (!r.targetWorker.empty() && r.targetWorker != id) continue;
    // Setting this takes the run out of later claims and opens the progress and done endpoints to
    // this worker.
    r.claimedBy = id;
    r.run["status"] = "starting";
    r.run["workerName"] = w["name"];
    jobs.push_back(*r.job);
  }
  return Reply::json(200, {{"jobs", jobs}});
}

Reply workerProgress(Call& c) {
  Json& w = workerOf(c);
  RunState& r = claimedRunOr404(c, w);
  Json body = objectBody(c);
  r.progress.push_back(text(body, "message"));
  return Reply::json(200, Json::object());
}

Reply workerDone(Call& c) {
  Json& w = workerOf(c);
  RunState& r = claimedRunOr404(c, w);
  Json body = objectBody(c);
  // The member has to be there even when there is no exit code to report; null says so.
  if (!body.contains("exitCode") ||
      !(body["exitCode"].is_null() || body["exitCode"].is_number_integer()))
    badRequest("exitCode must be an integer or null");
  // Kept even when the run is already settled, because its presence is what ends the stop requests
  // in workerHeartbeat.
  r.done = body;
  // The agent's finish normally settles the run; the worker's report settles what it left open.
  if (!finished(r.run)) {
    // The first matching cause wins: a report with timedOut true and exit code 0 gives
    // "timed_out", not "passed". A null exit code without another cause ends as "failed". Case
    // counts play no part here, unlike in agentFinish.
    if (body.value("cancelled", false)) {
      r.run["status"] = "cancelled";
    } else if (body.value("timedOut", false)) {
      r.run["status"] = "timed_out";
    } else if (!text(body, "error").empty()) {
      r.run["status"] = "errored";
      r.run["message"] = body["error"];
    } else if (body["exitCode"].is_number_integer() && body["exitCode"].get<int>() == 0) {
      r.run["status"] = "passed";
    } else {
      r.run["status"] = "failed";
    }
  }
  return Reply::json(200, Json::object());
}

// --- the run callback API of the in-container agent ------------------------------------------

RunState& agentRunOr401(Call& c) {
  std::string auth = c.req.header("Authorization");
  for (RunState& r : c.st.runs)
    if (r.job && r.run.value("id", "") == c.param("id")) {
      // The token is the one makeJob put in the job. A wrong token and an unknown run end in the
      // same 401, so the answer does not tell them apart. A finished run is still accepted, so
      // late logs can arrive.
      if (auth != "Bearer " + r.job->value("token", "")) break;
      return r;
    }
  refuse(401, "unauthorized", "missing or invalid run token");
}

Reply agentStart(Call& c) {
  RunState& r = agentRunOr401(c);
  Json body = objectBody(c);
  text(body, "agentVersion");
  text(body, "host");
  r.started = body;
  // A late start does not reopen a run that is already settled, for example one its worker has
  // reported as cancelled.
  if (!finished(r.run)) r.run["status"] = "running";
  Json files = r.job->value("files", Json::array());
  return Reply::json(200,
                     {{"files", files}, {"runInTestsDir", r.job->value("runInTestsDir", false)}});
}

Reply agentLogs(Call& c) {
  RunState& r = agentRunOr401(c);
  Json body = objectBody(c);
  // Exactly 100 chunks still pass. The chunks themselves are stored as sent, in order of arrival.
  if (!body.contains("chunks") || !body["chunks"].is_array() || body["chunks"].size() > 100)
    badRequest("chunks must be a list of at most 100");
  for (const Json& chunk : body["chunks"]) r.logChunks.push_back(chunk);
  return Reply::json(200, Json::object());
}

Reply agentHeartbeat(Call& c) {
  RunState& r = agentRunOr401(c);
  return Reply::json(200, {{"cancel", r.stopRequested}});
}

Reply agentResults(Call& c) {
  RunState& r = agentRunOr401(c);
  Json body = objectBody(c);
  if (!body.contains("results") || !body["results"].is_array() || body["results"].size() > 1000)
    badRequest("results must be a list of at most 1000");
  // Batches add up over several calls, both in the stored results and in the counters.
  for (const Json& cs : body["results"]) {
    r.results.push_back(cs);
    std::string status = cs.is_object() ? cs.value("status", "") : "";
    // A case with an unknown status, or one that is not an object, counts as errored, so each case
    // sent raises exactly one counter.
    const char* counter = status == "passed"    ? "passed"
                          : status == "failed"  ? "failed"
                          : status == "skipped" ? "skipped"
                                                : "errored";
    r.run[counter] = r.run.value(counter, 0) + 1;
  }
  return Reply::json(200, Json::object());
}

Reply agentArtifacts(Call& c) {
  // Both calls are made for their refusals alone. The empty list of uploads tells the agent there
  // is nowhere to send artifacts.
  agentRunOr401(c);
  objectBody(c);
  return Reply::json(200, {{"uploads", Json::array()}});
}

Reply agentFinish(Call& c) {
  RunState& r = agentRunOr401(c);
  Json body = objectBody(c);
  r.finish = body;
  // The agent's word replaces the status even when the run was settled before. The causes are
  // tried in the same order as in workerDone.
  if (body.value("cancelled", false)) {
    r.run["status"] = "cancelled";
  } else if (body.value("timedOut", false)) {
    r.run["status"] = "timed_out";
  } else if (!text(body, "error").empty()) {
    r.run["status"] = "errored";
    r.run["message"] = body["error"];
  } else {
    // Passing takes exit code 0 and no failed or errored case: code 0 with one failed case gives
    // "failed", as does a missing code. Since the counters come from agentResults, results have to
    // be sent before the finish to count.
    bool zero = body.contains("exitCode") && body["exitCode"].is_number_integer() &&
                body["exitCode"].get<int>() == 0;
    bool failedCases = r.run.value("failed", 0) + r.run.value("errored", 0) > 0;
    r.run["status"] = zero && !failedCases ? "passed" : "failed";
  }
  return Reply::json(200, Json::object());
}

}  // namespace

const std::vector<BuiltinRoute>& builtinRoutes() {
  // Built once, on the first call. The flag is false for callers that hold no user token, such as
  // a device still signing in. The names in braces must match those the handlers pass to param().
  static const std::vector<BuiltinRoute> routes = {
      {"GET", "/health", false, getHealth},
      {"GET", "/me", true, getMe},
      {"POST", "/me/can-i", true, canI},
      {"POST", "/device-codes", false, startDevice},
      {"POST", "/device-tokens", false, pollDevice},
      {"POST", "/api-tokens/{id}/revoke", true, revokeToken},
      {"GET", "/clusters", true, listClusters},
      {"POST", "/clusters", true, createCluster},
      {"GET", "/clusters/{id}", true, getCluster},
      {"POST", "/clusters/{id}/join-tokens", true, createJoinToken},
      {"DELETE", "/clusters/{id}/credentials", true, revokeCredentials},
      {"POST", "/clusters/{id}/agent-runtimes", true, createRuntime},
      {"GET", "/clusters/{id}/agent-runtimes", true, listRuntimes},
      {"DELETE", "/clusters/{id}/agent-runtimes", true, revokeRuntimes},
      {"GET", "/clusters/{id}/settings", true, getSettings},
      {"PUT", "/clusters/{id}/settings", true, putSettings},
      {"GET", "/clusters/{id}/import-scan", true, getImportScan},
      {"POST", "/clusters/{id}/import-scans", true, requestImportScan},
      {"GET", "/clusters/{id}/import-candidates", true, listImportCandidates},
      {"PUT", "/clusters/{id}/import-links", true, putImportLink},
      {"DELETE", "/clusters/{id}/import-links", true, deleteImportLink},
      {"GET", "/deployments", true, listDeployments},
      {"GET", "/deployments/{id}/pods", true, listPods},
      {"POST", "/deployments/{deployment}/pods/{cluster}/{pod}/exec-sessions", true,
       createExecSession},
      {"GET", "/test-workspace", true, getWorkspace},
      {"POST", "/test-runs", true, createRuns},
      {"GET", "/test-runs", true, listRuns},
      {"GET", "/test-runs/{id}", true, getRun},
      {"GET", "/test-presets", true, listPresets},
      {"PUT", "/test-presets/{key}", true, putPreset},
      {"DELETE", "/test-presets/{key}", true, deletePreset},
      {"POST", "/test-worker-groups", true, createWorkerGroup},
      {"GET", "/test-workers", true, listWorkers},
      {"POST", "/test-workers", true, createWorker},
      {"POST", "/test-workers/{id}/rotate", true, rotateWorker},
      {"PATCH", "/test-workers/{id}", true, patchWorker},
      {"DELETE", "/test-workers/{id}", true, deleteWorker},
      // Worker and agent tokens are checked by the endpoints themselves.
      {"POST", "/test-worker/heartbeat", false, workerHeartbeat},
      {"POST", "/test-worker/claim", false, workerClaim},
      {"POST", "/test-worker/runs/{id}/progress", false, workerProgress},
      {"POST", "/test-worker/runs/{id}/done", false, workerDone},
      {"POST", "/test-agent/runs/{id}/start", false, agentStart},
      {"POST", "/test-agent/runs/{id}/logs", false, agentLogs},
      {"POST", "/test-agent/runs/{id}/heartbeat", false, agentHeartbeat},
      {"POST", "/test-agent/runs/{id}/results", false, agentResults},
      {"POST", "/test-agent/runs/{id}/artifacts", false, agentArtifacts},
      {"POST", "/test-agent/runs/{id}/finish", false, agentFinish},
  };
  return routes;
}

// Fills in what a caller leaves out. The defaults draw their ids before the merge, so a cluster
// given its own id and name still moves the id sequence on.
Json completeCluster(PlatformState& st, Json cluster) {
  Json c{{"id", newUuid(st)},
         {"name", newId(st, "cluster")},
         {"cloud", ""},
         {"region", ""},
         {"tier", ""},
         {"labels", Json::object()},
         {"paused", false},
         {"environmentId", nullptr},
         {"health", "healthy"},
         {"operator", {{"version", ""}, {"online", false}}},
         {"connection", {{"state", "connected"}}},
         {"usage", {{"kubernetesVersion", ""}, {"nodesTotal", 0}, {"nodesReady", 0}}}};
  // The true merges nested objects instead of replacing them: an operator given as {"version":
  // "0.1.0"} keeps "online" false from the defaults.
  c.update(cluster, true);
  return c;
}

// The same scheme as completeCluster: defaults first, then the given members over them. The
// default of 2 slots matches the one createWorker uses when none are sent.
Json completeWorker(PlatformState& st, Json worker) {
  Json w{{"id", newUuid(st)},
         {"groupId", ""},
         {"name", newId(st, "worker")},
         {"description", ""},
         {"slots", 2},
         {"enabled", true},
         {"online", false},
         {"busy", 0},
         {"hostname", ""},
         {"os", ""},
         {"arch", ""},
         {"version", ""},
         {"lastSeenAt", nullptr},
         {"labels", Json::object()},
         {"ownerOnly", false}};
  w.update(worker, true);
  return w;
}

void initState(PlatformState& st) {
  // Assigning replaces what was there, so the default token is the single one known afterwards.
  st.tokens = {{std::string(kDefaultToken), std::string(kDefaultTokenId)}};
  st.me = {{"userId", "user-1"},
           {"name", "Test User"},
           {"email", "test@example.com"},
           {"orgId", "org-1"},
           {"orgRole", "member"}};
  // makeJob copies this for each dispatched run and adds the run's id and token. It has no
  // "files", so agentStart answers with an empty list unless a test adds some.
  st.jobTemplate = {{"image", "alpine:3.20"},
                    {"dockerConfigJson", ""},
                    {"command", "echo ok"},
                    {"shell", true},
                    {"workingDir", ""},
                    {"env", Json::array()},
                    {"secretEnvNames", Json::array()},
                    {"resultsFormat", ""},
                    {"resultsPath", ""},
                    {"timeoutSeconds", 600},
                    {"cpus", ""},
                    {"memoryBytes", 0},
                    {"sandbox", "reduced"},
                    {"egressHosts", Json::array()}};
  // One entry for each getRun call, so a run reads "passed" on the fourth. The later steps carry
  // just what changes.
  st.defaultRunSteps = {{{"status", "queued"}},
                        {{"status", "starting"}, {"workerName", "runner-1"}},
                        {{"status", "running"}},
                        {{"status", "passed"}, {"passed", 3}}};
}

// Adds to the lists rather than replacing them, so it expects a state without clusters: the ids
// below are read by position, and a second call would add everything again.
void seedDemoState(PlatformState& st) {
  st.me = {{"userId", "user-ada"},
           {"name", "Ada Lovelace"},
           {"email", "ada@example.com"},
           {"orgId", "org-analytical"},
           {"orgRole", "admin"}};
  st.clusters.push_back(completeCluster(
      st, {{"name", "eu-west"},
           {"cloud", "aws"},
           {"region", "eu-west-1"},
           {"tier", "production"},
           {"operator", {{"version", "0.1.0"}, {"online", true}}},
           {"usage", {{"kubernetesVersion", "v1.29.4"}, {"nodesTotal", 3}, {"nodesReady", 3}}}}));
  st.clusters.push_back(completeCluster(
      st, {{"name", "staging"},
           {"cloud", "gcp"},
           {"region", "europe-west4"},
           {"tier", "staging"},
           {"health", "degraded"},
           {"operator", {{"version", "0.1.0"}, {"online", true}}},
           {"usage", {{"kubernetesVersion", "v1.30.1"}, {"nodesTotal", 2}, {"nodesReady", 1}}}}));
  // The members not given come from the defaults, so this cluster still reports "healthy" although
  // it is paused and disconnected.
  st.clusters.push_back(completeCluster(st, {{"name", "lab"},
                                             {"tier", "development"},
                                             {"paused", true},
                                             {"connection", {{"state", "disconnected"}}}}));
  // The positions follow the order of the calls above; putting another cluster in front would tie
  // the settings, pods and import to the wrong one.
  std::string prod = st.clusters[0]["id"];
  std::string staging = st.clusters[1]["id"];
  st.clusterSettings[prod] = {
      {"namespaces", {{"mode", "all"}}}, {"secretsProvider", "vault"}, {"agentSandboxes", false}};

  std::string shop = newUuid(st);
  st.deployments.push_back({{"id", shop}, {"name", "shop-api"}});
  st.deployments.push_back({{"id", newUuid(st)}, {"name", "shop-web"}});
  // The pods are spread over two clusters, so opening a session needs the right cluster along with
  // the pod's name.
  st.pods[shop] = {
      {{"clusterId", prod}, {"name", "shop-api-7d9f8-abcde"}, {"status", "running"}},
      {{"clusterId", prod}, {"name", "shop-api-7d9f8-fghij"}, {"status", "running"}},
      {{"clusterId", staging}, {"name", "shop-api-5c4b3-klmno"}, {"status", "pending"}}};

  st.suites.push_back({{"suite", {{"id", newUuid(st)}, {"name", "smoke"}, {"appId", "app-shop"}}},
                       {"appName", "shop"},
                       {"canRun", true}});
  st.suites.push_back({{"suite", {{"id", newUuid(st)}, {"name", "e2e"}, {"appId", "app-shop"}}},
                       {"appName", "shop"},
                       {"canRun", true}});
  st.presets.push_back({{"key", "pytest"},
                        {"name", "pytest"},
                        {"description", "Python tests with pytest"},
                        {"tool", "pytest"},
                        {"source", "built-in"},
                        {"createdByName", ""}});
  st.workerGroups.push_back(
      {{"id", newId(st, "group")}, {"name", "runners"}, {"description", "Machines"}});
  // Two members are enough here, as importOf adds the rest on first use.
  st.imports[prod].scan = {{"clusterId", prod}, {"state", "idle"}};
}

}  // namespace jelbo::testing
