/*
 * Covers the install steps that depend on a live cluster or on what the person supplies. Two
 * lookups read the gateway address and the worker token through the Kubernetes client, a third
 * function obtains the model key, and a polling loop waits for a runtime to report its self-test.
 * The functions share no state and can be called independently.
 */
#include <cctype>

#include "agentsinstall/agentsinstall.hpp"
#include "core/duration.hpp"
#include "core/files.hpp"

namespace jelbo::agentsinstall {

namespace {

std::string trimSpace(std::string s) {
  // The parameter is unsigned char because std::isspace is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

}  // namespace

core::Result<std::string> gatewayFromOperator(const core::Context& ctx, kube::Client& client) {
  auto notFound = [] {
    return core::fail(core::Error(
        "the gateway's address could not be found in the cluster (is the operator installed "
        "with `jelbo cluster connect`?); give it with --gateway-url"));
  };
  auto dep = client.get(ctx, {"apps", "v1", "deployments"}, "jelbo-system", "jelbo-operator");
  if (!dep) return notFound();
  // cur points into dep and moves down one level per step, so dep has to stay alive until the
  // arguments have been read.
  const kube::Object* cur = &*dep;
  for (const char* step : {"spec", "template", "spec", "containers"}) {
    if (!cur->is_object()) return notFound();
    auto it = cur->find(step);
    if (it == cur->end()) return notFound();
    cur = &*it;
  }
  if (!cur->is_array()) return notFound();
  constexpr std::string_view kPrefix = "--gateway-url=";
  for (const kube::Object& container : *cur) {
    if (!container.is_object()) return notFound();
    auto args = container.find("args");
    // A container without args is passed over, but args of the wrong type end the whole search.
    if (args == container.end()) continue;
    if (!args->is_array()) return notFound();
    for (const kube::Object& arg : *args) {
      if (!arg.is_string()) return notFound();
      const auto& s = arg.get_ref<const std::string&>();
      if (s.starts_with(kPrefix)) return s.substr(kPrefix.size());
    }
  }
  return notFound();
}

std::string existingWorkerToken(const core::Context& ctx, kube::Client& client) {
  auto secret = client.get(ctx, {"", "v1", "secrets"}, kNamespace, kWorkerSecret);
  // An unreadable Secret and a token that does not decode both give an empty string, which Render
  // takes as the request to draw a new token.
  if (!secret) return {};
  std::string encoded = kube::stringAt(*secret, {"data", "token"});
  auto token = kube::decodeBase64(encoded);
  return token ? *token : std::string();
}

core::Result<std::string> readModelKey(const ModelKeySource& src, std::istream& in,
                                       const kube::EnvLookup& getenv) {
  std::string key;
  if (src.file == "-") {
    constexpr size_t kMax = 65536;
    key.resize(kMax);
    in.read(key.data(), kMax);
    // Input shorter than the buffer sets the stream's eof and fail bits, so gcount gives the real
    // length and only bad() is treated as an error.
    key.resize(static_cast<size_t>(in.gcount()));
    if (in.bad())
      return core::fail(
          core::wrap(core::Error("input/output error"), "read the model key from standard input"));
  } else if (!src.file.empty()) {
    auto data = core::readFile(src.file);
    if (!data) return core::fail(core::wrapw(data.error(), "read --model-key-file: %w"));
    key = std::move(*data);
  } else if (!src.envName.empty()) {
    std::optional<std::string> v = getenv ? getenv(src.envName) : std::nullopt;
    if (!v || v->empty())
      return core::fail(core::userErrorf("--model-key-env: {} is empty or not set", src.envName));
    key = std::move(*v);
  }
  return trimSpace(std::move(key));
}

core::Status waitForRuntime(const core::Context& ctx,
                            const std::function<core::Result<std::vector<RuntimeInfo>>()>& list,
                            const WaitOptions& opts,
                            const std::function<core::Status(std::string_view)>& say) {
  TRY(say(fmt::format("Waiting for the runtime to connect (up to {})...\n",
                      core::formatDuration(opts.timeout))));
  auto deadline = core::Context::Clock::now() +
                  std::chrono::duration_cast<core::Context::Clock::duration>(opts.timeout);
  while (true) {
    // A failed list call counts as no news: the loop keeps polling until the deadline.
    if (auto runtimes = list()) {
      for (const RuntimeInfo& rt : *runtimes) {
        if (rt.revoked || !rt.connected) continue;
        if (rt.selfTestPassed)
          return say(fmt::format(
              "Connected: {} slot(s), isolation {}, self-test passed. Agents can now run in {}.\n",
              rt.slotsTotal, rt.isolation, opts.clusterName));
        // Connected with neither a pass nor a detail means the self-test is still pending, so the
        // loop looks further. The first runtime in the list with a verdict decides the outcome.
        if (!rt.selfTestDetail.empty())
          return say(fmt::format(
              "Connected, but its sandbox self-test failed: {}\nOn a cluster whose network does "
              "not enforce NetworkPolicy, use --selftest-advisory (development only).\n",
              rt.selfTestDetail));
      }
    }
    // Checked after the list call, so even a zero timeout polls once, and the last sleep can end
    // past the deadline.
    if (core::Context::Clock::now() > deadline) break;
    if (opts.sleep) {
      if (!opts.sleep(ctx, opts.interval)) return {};
    } else if (!ctx.sleepFor(opts.interval)) {
      return {};
    }
  }
  return say(fmt::format(
      "The runtime has not connected yet. Check: kubectl -n {0} get pods; kubectl -n {0} logs "
      "deploy/{1}; jelbo agents status --cluster {2}\n(If the images are not pulled, build or "
      "push them and pass --runtime-image and --sandbox-image.)\n",
      kNamespace, kRuntimeName, opts.clusterName));
}

}  // namespace jelbo::agentsinstall
