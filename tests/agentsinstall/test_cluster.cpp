/*
 * Checks the helpers that gather what an agents installation needs from a cluster and the command
 * line: the gateway address, an existing worker token, the model key, and the wait for a runtime
 * to connect. The cluster lookups run against a fake client that holds objects by resource,
 * namespace and name and records its calls, so both the answer and the exact request are checked.
 * The model key and wait tests pass in their own streams, environment, listing and output
 * functions. Nothing here needs a real cluster.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agentsinstall/agentsinstall.hpp"
#include "kube/config.hpp"
#include "kube/fake_client.hpp"

namespace jelbo::agentsinstall {
namespace {

using kube::Object;
using testing::FakeKubeClient;

// One message covers all the failing cases below, whether the deployment is absent, lacks the
// argument or has an unexpected shape.
const std::string kNoGateway =
    "the gateway's address could not be found in the cluster (is the operator installed with "
    "`jelbo cluster connect`?); give it with --gateway-url";

TEST(GatewayFromOperator, FirstGatewayArgumentOfAnyContainer) {
  struct Case {
    std::string name;
    std::optional<std::string> deployment;  // nothing: absent
    std::optional<std::string> want;        // nothing: the error
  };
  const std::vector<Case> cases = {
      {"second container", R"({"spec":{"template":{"spec":{"containers":[
          {"name":"a","args":["--x=1"]},
          {"name":"b","args":["--gateway-url=https://gw:443","--gateway-url=https://other"]}]}}}})",
       "https://gw:443"},
      {"empty value",
       R"({"spec":{"template":{"spec":{"containers":[{"args":["--gateway-url="]}]}}}})", ""},
      {"no operator", std::nullopt, std::nullopt},
      {"no such argument", R"({"spec":{"template":{"spec":{"containers":[{"args":["--a"]}]}}}})",
       std::nullopt},
      {"containers not a list", R"({"spec":{"template":{"spec":{"containers":{}}}}})",
       std::nullopt},
      {"missing template", R"({"spec":{}})", std::nullopt},
      {"argument not text", R"({"spec":{"template":{"spec":{"containers":[{"args":[1]}]}}}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new client for each case keeps the recorded calls down to this one lookup.
    FakeKubeClient client;
    if (c.deployment)
      client.objects[{"deployments", "jelbo-system", "jelbo-operator"}] =
          Object::parse(*c.deployment);
    auto got = gatewayFromOperator({}, client);
    EXPECT_EQ(client.calls,
              std::vector<std::string>{"GET deployments jelbo-system/jelbo-operator"});
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), kNoGateway) << c.name;
    }
  }
}

// The result is a plain string, so a missing secret, a missing token, bad base64 and a token that
// is not text all look the same to the caller: empty.
TEST(ExistingWorkerToken, DecodesTheSecretOrGivesNothing) {
  struct Case {
    std::optional<std::string> secret;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"data":{"token":")" + kube::encodeBase64("worker-abc") + R"("}})", "worker-abc"},
      {std::nullopt, ""},
      {R"({"data":{}})", ""},
      {R"({"data":{"token":"!!not base64"}})", ""},
      {R"({"data":{"token":5}})", ""},
  };
  for (const auto& c : cases) {
    FakeKubeClient client;
    if (c.secret)
      client.objects[{"secrets", "jelbo-agents", "jelbo-agent-worker"}] = Object::parse(*c.secret);
    EXPECT_EQ(existingWorkerToken({}, client), c.want);
    EXPECT_EQ(client.calls,
              std::vector<std::string>{"GET secrets jelbo-agents/jelbo-agent-worker"});
  }
}

// A named file comes before the environment variable, and "-" as the file means standard input.
// Whichever source is used, surrounding whitespace is removed.
TEST(ReadModelKey, SourcesInOrderTrimmed) {
  // Stands in for the process environment, telling a variable that is set but empty from one that
  // is not set.
  auto env = [](const std::string& k) -> std::optional<std::string> {
    if (k == "MODEL_KEY") return "  sk-env\n";
    if (k == "EMPTY") return "";
    return std::nullopt;
  };
  std::istringstream none;

  // Standard input: at most 64 KiB, the rest left unread.
  std::string big(100000, 'k');
  // The blank shows that the limit applies before trimming: 65536 characters are read and one is
  // dropped, leaving 65535. Trimming first would have left 65536.
  big[0] = ' ';
  std::istringstream in(big);
  auto key = readModelKey({"-", "MODEL_KEY"}, in, env);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 65535u);  // 65536 read, the leading blank trimmed
  EXPECT_EQ(in.tellg(), 65536);

  std::istringstream shortIn("sk-stdin\n");
  EXPECT_EQ(*readModelKey({"-", ""}, shortIn, env), "sk-stdin");

  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / ("model-key-" + std::to_string(::getpid()));
  std::ofstream(file) << "\tsk-file \n";
  EXPECT_EQ(*readModelKey({file.string(), "MODEL_KEY"}, none, env), "sk-file");  // file wins
  fs::remove(file);
  // The file was just removed, so the same path now serves as the unreadable case.
  auto missing = readModelKey({file.string(), ""}, none, env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("read --model-key-file: "))
      << missing.error().text();

  EXPECT_EQ(*readModelKey({"", "MODEL_KEY"}, none, env), "sk-env");
  // An empty variable is refused just like an unset one, so a blank key cannot slip through when a
  // variable was named.
  for (const char* name : {"EMPTY", "UNSET"}) {
    auto e = readModelKey({"", name}, none, env);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), std::string("--model-key-env: ") + name + " is empty or not set");
    EXPECT_NE(core::as<core::UserMessage>(e.error()), nullptr);
  }
  // Naming no source at all is allowed and gives an empty key.
  EXPECT_EQ(*readModelKey({"", ""}, none, env), "");
}

// One scripted wait. The passes must not be empty, since the listing function repeats the last
// one, and wantTail is the output after the opening line.
struct WaitCase {
  std::string name;
  std::vector<std::vector<RuntimeInfo>> passes;  // what each listing returns; the last repeats
  std::chrono::milliseconds timeout;
  std::string wantTail;
  // A lower bound, because the number of listings made before a timeout depends on timing.
  size_t minListings;
};

// A runtime has a result when it is connected, not revoked, and has either passed its self-test or
// given a failure detail. The wait ends at the first such runtime in listing order.
TEST(WaitForRuntime, ReportsTheFirstConnectedRuntimeWithAResult) {
  RuntimeInfo passed{
      .connected = true, .selfTestPassed = true, .slotsTotal = 2, .isolation = "gvisor"};
  // A detail without a pass counts as a failed self-test; pending below has neither, so the wait
  // goes on.
  RuntimeInfo failed{.connected = true, .selfTestDetail = "egress reached example.com"};
  RuntimeInfo pending{.connected = true};
  // Revoked and offline runtimes are passed over although their self-test passed, so they must
  // come before the good one in the list to prove it.
  RuntimeInfo revoked{.revoked = true, .connected = true, .selfTestPassed = true};
  RuntimeInfo offline{.selfTestPassed = true};
  const std::string notYet =
      "The runtime has not connected yet. Check: kubectl -n jelbo-agents get pods; kubectl -n "
      "jelbo-agents logs deploy/jelbo-agent-runtime; jelbo agents status --cluster prod\n(If the "
      "images are not pulled, build or push them and pass --runtime-image and --sandbox-image.)\n";
  const std::vector<WaitCase> cases = {
      {"passes on the third listing",
       {{}, {pending}, {revoked, offline, passed}},
       std::chrono::milliseconds(5000),
       "Connected: 2 slot(s), isolation gvisor, self-test passed. Agents can now run in prod.\n",
       3},
      {"the first result wins even when a later runtime passed",
       {{failed, passed}},
       std::chrono::milliseconds(5000),
       "Connected, but its sandbox self-test failed: egress reached example.com\nOn a cluster "
       "whose network does not enforce NetworkPolicy, use --selftest-advisory (development "
       "only).\n",
       1},
      {"a zero timeout still lists once", {{pending}}, std::chrono::milliseconds(0), notYet, 1},
  };
  for (const auto& c : cases) {
    size_t listings = 0;
    std::string out;
    auto list = [&]() -> core::Result<std::vector<RuntimeInfo>> {
      // Calls past the end repeat the last pass: with three passes, the fourth call uses index 2
      // again.
      auto idx = std::min(listings, c.passes.size() - 1);
      ++listings;
      // The second call fails in any case that gets that far. The first case therefore sees an
      // empty list, then this error, and finds its runtime on the third call.
      if (listings == 2) return core::fail(core::Error("platform hiccup"));  // ignored
      return c.passes[idx];
    };
    // A one-millisecond interval keeps the repeated listings from slowing the test.
    WaitOptions opts{"prod", c.timeout, std::chrono::milliseconds(1)};
    auto st = waitForRuntime({}, list, opts, [&](std::string_view s) -> core::Status {
      out += s;
      return {};
    });
    ASSERT_TRUE(st) << c.name;
    EXPECT_GE(listings, c.minListings) << c.name;
    // Handles the two timeouts used in the table, 0 and 5000 ms; a case with another timeout needs
    // its own text here.
    std::string head = "Waiting for the runtime to connect (up to " +
                       std::string(c.timeout.count() == 0 ? "0s" : "5s") + ")...\n";
    EXPECT_EQ(out, head + c.wantTail) << c.name;
  }
}

TEST(WaitForRuntime, CancellationEndsQuietlyAndWriteFailuresAreReturned) {
  core::Context ctx = core::Context::detached();
  std::string out;
  auto list = [&]() -> core::Result<std::vector<RuntimeInfo>> {
    // Cancelling from inside the listing makes the moment exact: the wait has begun and one
    // listing has been made. It then ends with success and without the "not connected yet" advice,
    // long before the two minutes are up.
    ctx.cancel();
    return std::vector<RuntimeInfo>{};
  };
  auto say = [&](std::string_view s) -> core::Status {
    out += s;
    return {};
  };
  ASSERT_TRUE(
      waitForRuntime(ctx, list, {"c", std::chrono::minutes(2), std::chrono::seconds(3)}, say));
  EXPECT_EQ(out, "Waiting for the runtime to connect (up to 2m0s)...\n");

  auto broken = [](std::string_view) -> core::Status {
    return core::fail(core::Error("write: broken pipe"));
  };
  // The very first line written already fails, and that error comes back unchanged instead of
  // being ignored as a listing error is.
  auto st = waitForRuntime({}, list, {"c"}, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write: broken pipe");
}

}  // namespace
}  // namespace jelbo::agentsinstall
