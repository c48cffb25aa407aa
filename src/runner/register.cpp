/*
 * Registers this machine as a test worker and saves what it needs to serve. Register first looks
 * for the worker named in the saved state among those the platform lists, and checks or renews its
 * token; failing that it creates a worker, or takes over one of the same name if told to. It then
 * adjusts the slots and writes state and token to the directory as its last step, so an earlier
 * failure leaves the files there untouched. The small functions around it prepare its input,
 * compare labels and word its messages.
 */
#include "runner/register.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "worker/protocol.hpp"

namespace jelbo::runner {

using core::Error;
using core::fail;
using core::Json;

namespace {

bool sameLabels(const api::Labels& have, const std::map<std::string, std::string>& want) {
  // Catches labels that only `want` has: {a=1} against {a=1, b=2} would pass the loop below.
  if (have.size() != want.size()) return false;
  for (const auto& [k, v] : have) {
    auto it = want.find(k);
    if (it == want.end() || it->second != v) return false;
  }
  return true;
}

// Prefers the group named kGroupName, then settles for the first one listed, and creates a group
// only when there are none at all.
core::Result<api::TestWorkerGroup> groupFor(const core::Context& ctx, const api::Client& client,
                                            const api::TestWorkerList& list) {
  for (const auto& g : list.groups)
    if (g.name == kGroupName) return g;
  if (!list.groups.empty()) return list.groups.front();
  auto g = client.CreateTestWorkerGroup(ctx, kGroupName, kGroupDescription);
  if (!g)
    return fail(core::wrapw(g.error(), "add the {} worker group: %w", core::quote(kGroupName)));
  return *g;
}

Json labelsJson(const std::map<std::string, std::string>& labels) {
  // Starting from an object makes an empty map {} rather than null, so Register can send "no
  // labels" as a value.
  Json j = Json::object();
  for (const auto& [k, v] : labels) j[k] = v;
  return j;
}

}  // namespace

std::string lastSeenText(const api::TestWorker& w) {
  if (w.online) return "online now";
  // Sixteen characters reach through the minutes, as in "2026-03-01T14:05", which keeps the
  // indexes and substr calls below in bounds. That text gives "2026-03-01 14:05".
  if (!w.lastSeenAt || w.lastSeenAt->size() < 16) return "never";
  // Written in the zone the platform gave: the digits of the timestamp as they stand.
  const std::string& t = *w.lastSeenAt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':')
    return "never";
  return t.substr(0, 10) + " " + t.substr(11, 5);
}

// The heartbeat's error is passed on unwrapped, so that Register can tell a refused token from a
// platform it could not reach. The wait is capped at 20 seconds.
core::Status checkWorkerToken(const core::Context& ctx, const RegisterOptions& o,
                              const std::string& token) {
  worker::ProtocolClient client(o.Server, token, o.Client.HTTP);
  worker::HeartbeatIn in;
  in.hostname = o.Hostname;
  in.os = thisOS();
  in.arch = thisArch();
  in.version = o.Version;
  TRY(client.heartbeat(ctx.withTimeout(std::chrono::seconds(20)), in));
  return {};
}

core::Result<Registration> Register(const core::Context& ctx, const RegisterOptions& o) {
  // A state whose token file is missing still names the worker, whose token is then rotated.
  Dir::Loaded partial;
  auto loaded = o.Directory.LoadState(&partial);
  // Other load failures leave partial's WorkerID empty, and registration goes on as if nothing had
  // been saved.
  if (!loaded && !partial.state.WorkerID.empty()) loaded = partial;
  auto list = o.Client.ListTestWorkers(ctx);
  if (!list) return fail(core::wrapw(list.error(), "list workers: %w"));

  std::optional<api::TestWorker> worker;
  std::string token;
  // A worker id means something only on the server that issued it; a state saved for another one
  // is ignored.
  if (loaded && loaded->state.Server == o.Server) {
    for (const auto& w : list->workers) {
      // The empty check keeps a state without a worker id from matching a listed worker without
      // one.
      if (w.id != loaded->state.WorkerID || w.id.empty()) continue;
      worker = w;
      token = loaded->token;
      // A saved token is trusted only once the platform takes it: a crash or a rotation
      // elsewhere leaves one it refuses for good. Only a refusal rotates it; an outage does not.
      core::Status valid = core::fail(core::Error(worker::ErrWorkerTokenRejected));
      if (!token.empty())
        valid = o.CheckToken ? o.CheckToken(ctx, token) : checkWorkerToken(ctx, o, token);
      if (!valid && core::is(valid.error(), worker::ErrWorkerTokenRejected)) {
        auto rotated = o.Client.RotateTestWorkerToken(ctx, w.id);
        if (!rotated)
          return fail(core::wrapw(rotated.error(), "renew the worker's refused token: %w"));
        worker = rotated->worker;
        token = rotated->token;
      }
      // The name is compared with the saved one and the labels with the platform's. Only what
      // differs is sent, and when nothing does there is no request.
      Json changes = Json::object();
      if (loaded->state.Name != o.Name) changes["name"] = o.Name;
      if (!sameLabels(w.labels, o.Labels)) changes["labels"] = labelsJson(o.Labels);
      if (!changes.empty()) {
        auto updated = o.Client.UpdateTestWorker(ctx, w.id, changes);
        if (!updated)
          return fail(core::wrapw(updated.error(), "change the worker's name or labels: %w"));
        worker = *updated;
      }
      break;
    }
  }

  // Reached when there is no usable state, it belongs to another server, or its worker is no
  // longer listed.
  if (!worker) {
    auto group = TRY(groupFor(ctx, o.Client, *list));
    std::string description =
        fmt::format("jelbo runner on {} ({}/{})", o.Hostname, thisOS(), thisArch());
    auto created = o.Client.CreateTestWorker(ctx, group.id, o.Name, description, o.Slots, o.Labels);
    if (created) {
      worker = created->worker;
      token = created->token;
    } else {
      const auto* apiErr = core::as<api::APIError>(created.error());
      // Stays 0 when the error did not come from the API, such as a failed connection, and so ends
      // in the general message.
      int status = apiErr != nullptr ? apiErr->Status : 0;
      if (status == 409) {
        const api::TestWorker* taken = nullptr;
        for (const auto& w : list->workers)
          if (w.name == o.Name) {
            taken = &w;
            break;
          }
        // The list was fetched before the create, so the name may have been taken since; there is
        // then no id to take over and the original error stands.
        if (taken == nullptr) return fail(core::wrapw(created.error(), "register the worker: %w"));
        if (o.Replace == ReplaceMode::Keep)
          return fail(core::wrapw(
              Error(ErrNameTaken),
              "%w: {} is registered in this organization (last seen {}). Choose another with "
              "--name, or take it over with --replace, which ends its token",
              core::quote(o.Name), lastSeenText(*taken)));
        // Taking over keeps the worker's id and gives this machine a new token for it.
        auto rotated = o.Client.RotateTestWorkerToken(ctx, taken->id);
        if (!rotated) return fail(core::wrapw(rotated.error(), "take over the worker: %w"));
        worker = rotated->worker;
        token = rotated->token;
      } else if (status == 403) {
        return fail(core::userError(
            "you may not connect a runner: ask an owner for the \"Connect a test worker\" "
            "permission (testworker:connect) in this organization"));
      } else {
        return fail(core::wrapw(created.error(), "register the worker: %w"));
      }
    }
  }

  // Zero asks for no change. A worker just created with the wanted count skips this request; it
  // matters mostly for one found or taken over with another count.
  if (o.Slots > 0 && o.Slots != worker->slots) {
    auto updated = o.Client.UpdateTestWorker(ctx, worker->id, Json{{"slots", o.Slots}});
    if (!updated) return fail(core::wrapw(updated.error(), "set the slots: %w"));
    worker = *updated;
  }

  State s;
  s.Server = o.Server;
  // Id, name and slots come from the platform's answer, not the options: with o.Slots at 0 and a
  // worker of 4 slots, 4 is saved.
  s.WorkerID = worker->id;
  s.Name = worker->name;
  s.Slots = static_cast<int>(worker->slots);
  s.Engine = o.Engine.Bin;
  s.TestAgent = o.Agent.Path;
  // Run later hands these to the worker as its agent arguments. A binary that is not dedicated
  // needs `__test-agent` ahead of `run`.
  s.TestAgentArgs = o.Agent.Dedicated ? std::vector<std::string>{"run"}
                                      : std::vector<std::string>{"__test-agent", "run"};
  s.Network = o.Network;
  s.CallbackURL = o.CallbackURL;
  s.Sandbox = o.Sandbox;
  s.Labels = o.Labels;
  s.Version = o.Version;
  s.Agents = o.Agents;
  TRY(o.Directory.SaveState(s, token));
  return Registration{s, token};
}

// Splits each piece at its first '=', so "zone=a=b" maps zone to "a=b". "gpu=" gives an empty
// value, while "gpu" and "=yes" are errors. Blank pieces are skipped, and a repeated key keeps its
// last value.
core::Result<std::map<std::string, std::string>> ParseLabels(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& raw : core::split(text, ',')) {
    std::string piece = core::trimSpace(raw);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string key = eq == std::string::npos ? "" : core::trimSpace(piece.substr(0, eq));
    if (key.empty())
      return fail(core::userErrorf("label {}: write labels as key=value, separated by commas",
                                   core::quote(piece)));
    out[key] = core::trimSpace(piece.substr(eq + 1));
  }
  return out;
}

// Lowercases, turns each character outside a-z, 0-9, '-', '.' and '_' into a dash, then trims
// punctuation from both ends: "Büro PC_01." becomes "b-ro-pc_01".
std::string workerName(const std::string& machine) {
  std::string lower = core::toLower(machine);
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    unsigned char c = static_cast<unsigned char>(lower[i]);
    if (c < 0x80) {
      bool keep =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      out += keep ? static_cast<char>(c) : '-';
      ++i;
    } else {
      // One dash for each character, however many bytes it takes.
      out += '-';
      std::size_t n = core::utf8Length(lower, i);
      // A length of 0 still moves on by one byte; otherwise the loop would never end.
      i += n == 0 ? 1 : n;
    }
  }
  auto trimmable = [](char c) { return c == '-' || c == '.' || c == '_'; };
  std::size_t b = 0, e = out.size();
  while (b < e && trimmable(out[b])) ++b;
  while (e > b && trimmable(out[e - 1])) --e;
  out = out.substr(b, e - b);
  // Nothing is left of a name such as "..." or one written wholly in non-ASCII letters.
  if (out.empty()) return "runner";
  // By now the text is plain ASCII, so cutting at 63 bytes cannot split a character.
  if (out.size() > 63) out.resize(63);
  return out;
}

}  // namespace jelbo::runner
