/*
 * Drives worker registration against an in-process platform double and a temporary runner
 * directory, checking both the requests sent and the files left behind. The saved state decides
 * what a later call does: reuse the worker, patch it, rotate its token or create a new one. Tests
 * therefore call Register several times with the same directory, and clear the request log where
 * only the latest call should be counted. The last tests cover label parsing and the making of
 * worker names.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fakes.hpp"
#include "platform/platform_double.hpp"
#include "runner/helpers.hpp"
#include "runner/register.hpp"

namespace jelbo::runner {
namespace {

using jelbo::testing::Json;
using jelbo::testing::PlatformDouble;
using jelbo::testing::TempDir;

// GoogleTest builds a new fixture for each test, so workers, requests and saved files never carry
// over from one test to the next, only between calls within one test.
class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override { platform.start(); }
  void TearDown() override { platform.stop(); }

  // Each call gives fresh options that point at the same directory, so a second Register acts like
  // a second start on the same machine. It reads the platform's addresses, so the platform must
  // have been started. Slots and labels are left unset, which the tests rely on.
  RegisterOptions options() {
    RegisterOptions o;
    o.Client.BaseURL = platform.apiURL();
    o.Client.Token = std::string(jelbo::testing::kDefaultToken);
    o.Client.HTTP = net::newHttpClient();
    // Saved with the worker and compared on the next start; the requests themselves go to the
    // client's base URL. A test can therefore change one without the other.
    o.Server = platform.url();
    o.Directory = Dir(tmp.path() + "/runner");
    o.Name = "box";
    o.Engine = DetectedEngine{"docker", "Docker", "27.0", "amd64"};
    // The last value tells whether the binary is a dedicated test agent. False makes the saved
    // arguments "__test-agent run", true just "run".
    o.Agent = AgentBinary{"/opt/jelbo", "this executable", false};
    o.Version = "1.2.3";
    o.Hostname = "Box.local";
    return o;
  }

  // Counts from the last clearRequests, or from the start of the test if there was none. The path
  // may contain a star in place of an id.
  std::size_t calls(const char* method, const char* path) {
    return platform.requestsTo(method, path).size();
  }

  PlatformDouble platform;
  TempDir tmp;
};

TEST_F(RegisterTest, SecondStartReusesTheWorker) {
  platform.addWorkerGroup({{"name", "runners"}});
  auto first = Register(core::Context(), options());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->state.Name, "box");
  // No slots were asked for, so 2 is the default for a new worker.
  EXPECT_EQ(first->state.Slots, 2);
  EXPECT_EQ(first->state.TestAgentArgs, (std::vector<std::string>{"__test-agent", "run"}));
  EXPECT_EQ(first->token, platform.workerToken(first->state.WorkerID));
  auto body = platform.requestsTo("POST", "/test-workers").at(0).json();
  // The group id is copied from the body itself, so this does not check which group was chosen. It
  // does show that nothing else is sent, such as labels when there are none.
  EXPECT_EQ(
      body.dump(),
      Json({{"groupId", body["groupId"]},
            {"name", "box"},
            {"description", "jelbo runner on Box.local (" + thisOS() + "/" + thisArch() + ")"}})
          .dump());

  platform.clearRequests();
  auto second = Register(core::Context(), options());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->state.WorkerID, first->state.WorkerID);
  EXPECT_EQ(second->token, first->token);
  // The list, and one heartbeat that proves the saved token.
  EXPECT_EQ(platform.requests().size(), 2u);
  EXPECT_EQ(calls("GET", "/test-workers"), 1u);
  EXPECT_EQ(calls("POST", "/test-worker/heartbeat"), 1u);
}

// A saved token the platform refuses (a crash between the two files, a rotation from another
// machine) or a token file that is gone is renewed for the same worker; an outage while
// checking keeps the token.
TEST_F(RegisterTest, ARefusedOrMissingTokenIsRotated) {
  auto first = Register(core::Context(), options());
  ASSERT_TRUE(first) << first.error().text();
  const std::string id = first->state.WorkerID;
  Dir d = options().Directory;
  struct Case {
    const char* what;
    std::function<void()> damage;
    // Replaces the token check when set. When empty, Register asks the platform itself, which is
    // how the stale token in the first case gets refused.
    std::function<core::Status(const core::Context&, const std::string&)> check;
    bool rotated;
  } cases[] = {
      {"refused", [&] { testing::writeFile(d.tokenPath(), "wt-stale\n"); }, nullptr, true},
      {"missing", [&] { std::filesystem::remove(d.tokenPath()); }, nullptr, true},
      {"outage", [] {},
       [](const core::Context&, const std::string&) -> core::Status {
         // A plain error says nothing about the token, so it must not count as a refusal. Rotating
         // here would end a token that is still good.
         return core::fail(core::Error("connection refused"));
       },
       false},
  };
  // The cases share one worker and run in order. Each starts from a valid token file, because the
  // one before it ended by checking that file against the platform.
  for (const auto& c : cases) {
    std::string before = platform.workerToken(id);
    c.damage();
    platform.clearRequests();
    auto o = options();
    o.CheckToken = c.check;
    auto r = Register(core::Context(), o);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->state.WorkerID, id) << c.what;
    EXPECT_EQ(calls("POST", "/test-workers"), 0u) << c.what;
    // Compares the platform's own token before and after, so a rotation is noticed even if the
    // local copy were wrong.
    EXPECT_EQ(platform.workerToken(id) != before, c.rotated) << c.what;
    EXPECT_EQ(r->token, platform.workerToken(id)) << c.what;
    EXPECT_EQ(testing::readAll(d.tokenPath()), r->token + "\n") << c.what;
  }
}

// The steps build on each other: each one starts from the worker and saved state left by the step
// before. A step's list of patches is the exact difference it should cause, so reordering the
// steps changes the expected bodies.
TEST_F(RegisterTest, ChangesOnlyWhatWasAskedFor) {
  auto o = options();
  o.Labels = {{"gpu", "yes"}};
  auto first = Register(core::Context(), o);
  ASSERT_TRUE(first) << first.error().text();
  std::string id = first->state.WorkerID;

  struct Step {
    const char* what;
    std::function<void(RegisterOptions&)> change;
    std::vector<Json> patches;  // bodies sent, in order
  } steps[] = {
      {"rename",
       [](RegisterOptions& o) {
         // The labels are repeated so that only the name differs. Every later step repeats the
         // name instead, because options() would otherwise set it back to "box" and cause another
         // patch.
         o.Name = "other";
         o.Labels = {{"gpu", "yes"}};
       },
       {{{"name", "other"}}}},
      {"new labels",
       [](RegisterOptions& o) {
         o.Name = "other";
         o.Labels = {{"zone", "eu"}};
       },
       {{{"labels", {{"zone", "eu"}}}}}},
      {"no labels", [](RegisterOptions& o) { o.Name = "other"; }, {{{"labels", Json::object()}}}},
      {"slots",
       [](RegisterOptions& o) {
         o.Name = "other";
         o.Slots = 4;
       },
       {{{"slots", 4}}}},
      {"same slots",
       [](RegisterOptions& o) {
         o.Name = "other";
         o.Slots = 4;
       },
       {}},
      {"slots kept", [](RegisterOptions& o) { o.Name = "other"; }, {}},
  };
  for (const auto& s : steps) {
    platform.clearRequests();
    auto opts = options();
    s.change(opts);
    auto r = Register(core::Context(), opts);
    ASSERT_TRUE(r) << s.what << ": " << r.error().text();
    EXPECT_EQ(r->state.WorkerID, id) << s.what;
    auto patches = platform.requestsTo("PATCH", "/test-workers/*");
    // Must be fatal: the loop below indexes the expected list by the number of patches actually
    // sent.
    ASSERT_EQ(patches.size(), s.patches.size()) << s.what;
    for (std::size_t i = 0; i < patches.size(); ++i)
      EXPECT_EQ(patches[i].json(), s.patches[i]) << s.what;
    EXPECT_EQ(calls("POST", "/test-workers"), 0u) << s.what;
  }
  // Read back from disk, since the next start works from the file and not from the returned
  // result.
  auto saved = Dir(tmp.path() + "/runner").LoadState();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state.Name, "other");
  EXPECT_EQ(saved->state.Slots, 4);
}

// A saved worker is reused only if the server is the same and the platform still lists it. Both
// conditions are broken here in turn.
TEST_F(RegisterTest, NotReusedForAnotherServerOrAVanishedWorker) {
  auto first = Register(core::Context(), options());
  ASSERT_TRUE(first) << first.error().text();
  // Deleted on the platform since: a new registration.
  platform.withState([&](jelbo::testing::PlatformState& st) { st.workers.clear(); });
  auto again = Register(core::Context(), options());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(again->state.WorkerID, first->state.WorkerID);

  // The directory registered with another address of the server: a new worker, and its name
  // is still taken by the one before.
  auto o = options();
  // Only the saved-state comparison sees this address. The client still talks to the same
  // platform, where "box" exists, so the attempt to create it again ends in a name conflict.
  o.Server = "http://localhost:1";
  auto other = Register(core::Context(), o);
  ASSERT_FALSE(other);
  EXPECT_TRUE(core::is(other.error(), ErrNameTaken));
  // The log was never cleared, so this counts all three attempts, including the refused one.
  EXPECT_EQ(calls("POST", "/test-workers"), 3u);
}

TEST_F(RegisterTest, GroupChoice) {
  // No groups: "runners" is made first.
  auto r = Register(core::Context(), options());
  ASSERT_TRUE(r) << r.error().text();
  auto made = platform.requestsTo("POST", "/test-worker-groups");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].json(),
            Json({{"name", "runners"}, {"description", "Machines connected with jelbo runner"}}));

  // Groups but none named runners: the first one.
  TempDir other;
  // Removes the "runners" group made above, which would otherwise be preferred over "lab" and
  // "ci".
  platform.withState([](jelbo::testing::PlatformState& st) { st.workerGroups.clear(); });
  std::string first = platform.addWorkerGroup({{"name", "lab"}});
  platform.addWorkerGroup({{"name", "ci"}});
  auto o = options();
  // A directory without saved state forces a new registration, the only path here that has to
  // choose a group. The name changes too, since "box" is taken.
  o.Directory = Dir(other.path());
  o.Name = "box-2";
  ASSERT_TRUE(Register(core::Context(), o));
  EXPECT_EQ(platform.requestsTo("POST", "/test-workers").back().json()["groupId"], first);

  platform.failPathWith("POST", "/test-worker-groups", 500, "boom", "no groups today");
  platform.withState([](jelbo::testing::PlatformState& st) { st.workerGroups.clear(); });
  // Again a new name and an empty directory, so that the failing group creation is what stops the
  // registration.
  o.Name = "box-3";
  o.Directory = Dir(other.path() + "/3");
  auto failed = Register(core::Context(), o);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("add the \"runners\" worker group: "))
      << failed.error().text();
}

TEST_F(RegisterTest, NameConflicts) {
  std::string group = platform.addWorkerGroup({{"name", "runners"}});
  struct Case {
    const char* what;
    Json worker;
    // Text expected in the message. A time is cut to the minute and keeps its own offset:
    // 14:05:59+02:00 is shown as 14:05, neither rounded up nor converted.
    std::string lastSeen;
  } cases[] = {
      {"never seen", {{"name", "box"}, {"groupId", group}}, "never"},
      {"online", {{"name", "box"}, {"groupId", group}, {"online", true}}, "online now"},
      {"seen before",
       {{"name", "box"}, {"groupId", group}, {"lastSeenAt", "2026-03-01T14:05:59+02:00"}},
       "2026-03-01 14:05"},
  };
  for (const auto& c : cases) {
    // Leaves exactly one worker called "box", so the message can only describe the one from this
    // case.
    platform.withState([](jelbo::testing::PlatformState& st) { st.workers.clear(); });
    platform.addWorker(c.worker);
    auto r = Register(core::Context(), options());
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(core::is(r.error(), ErrNameTaken)) << c.what;
    EXPECT_EQ(r.error().text(),
              "a worker with that name already exists: \"box\" is registered in this "
              "organization (last seen " +
                  c.lastSeen +
                  "). Choose another with --name, or take it over with --replace, which ends "
                  "its token")
        << c.what;
    // A refused registration must write no state. Otherwise the next case would start with a saved
    // worker and no longer test the conflict.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/runner/runner.json")) << c.what;
  }

  // --replace: the other machine's token is ended, this one gets a new one.
  std::string oldToken;
  std::string id;
  // The worker from the last case is still there. Its token is noted before the takeover so that
  // the change can be proved.
  platform.withState([&](jelbo::testing::PlatformState& st) {
    id = st.workers[0]["id"];
    oldToken = st.workerTokens[id];
  });
  auto o = options();
  o.Replace = ReplaceMode::TakeOver;
  auto taken = Register(core::Context(), o);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(taken->state.WorkerID, id);
  EXPECT_NE(taken->token, oldToken);
  EXPECT_EQ(taken->token, platform.workerToken(id));
  // Taking over keeps the worker's id and ends the old token with a single rotation.
  EXPECT_EQ(calls("POST", "/test-workers/*/rotate"), 1u);
}

TEST_F(RegisterTest, RefusalsOfTheCreation) {
  platform.addWorkerGroup({{"name", "runners"}});
  // A 409 with no such name in the list.
  platform.failPathWith("POST", "/test-workers", 409, "conflict", "taken elsewhere");
  auto r = Register(core::Context(), options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("register the worker: ")) << r.error().text();
  EXPECT_FALSE(core::is(r.error(), ErrNameTaken));

  // A missing permission gets its own message for the user, without the "register the worker"
  // prefix.
  platform.withState([](jelbo::testing::PlatformState& st) { st.canManageWorkers = false; });
  r = Register(core::Context(), options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "you may not connect a runner: ask an owner for the \"Connect a test worker\" "
            "permission (testworker:connect) in this organization");
  EXPECT_NE(core::as<core::UserMessage>(r.error()), nullptr);

  // Must be restored first, or the next attempts would meet the permission refusal instead of the
  // errors set up for them.
  platform.withState([](jelbo::testing::PlatformState& st) { st.canManageWorkers = true; });
  platform.failPathWith("POST", "/test-workers", 500, "internal", "down");
  r = Register(core::Context(), options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("register the worker: ")) << r.error().text();

  // Listing comes before creating, so this failure is reported under its own prefix.
  platform.failPathWith("GET", "/test-workers", 500, "internal", "down");
  r = Register(core::Context(), options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("list workers: ")) << r.error().text();

  // Failed changes leave the saved state as it was.
  ASSERT_TRUE(Register(core::Context(), options()));
  std::string before = testing::readAll(tmp.path() + "/runner/runner.json");
  // Two failures are set up because the slots change and the rename below each send a patch.
  platform.failPathWith("PATCH", "/test-workers/*", 500, "internal", "down", 2);
  auto o = options();
  o.Slots = 5;
  r = Register(core::Context(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("set the slots: ")) << r.error().text();
  // Starts from fresh options so that the slots change is not attempted again ahead of the rename.
  o = options();
  o.Name = "renamed";
  r = Register(core::Context(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("change the worker's name or labels: "))
      << r.error().text();
  EXPECT_EQ(testing::readAll(tmp.path() + "/runner/runner.json"), before);
}

TEST_F(RegisterTest, DedicatedBuildAndSavedSettings) {
  auto o = options();
  o.Agent = AgentBinary{"/opt/jelbo-test-agent", "the file you named", true};
  o.Network = "host";
  o.Sandbox = "off";
  o.Labels = {{"zone", "eu"}};
  auto r = Register(core::Context(), o);
  ASSERT_TRUE(r) << r.error().text();
  auto saved = o.Directory.LoadState();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state.TestAgentArgs, std::vector<std::string>{"run"});
  EXPECT_EQ(saved->state.Network, "host");
  EXPECT_EQ(saved->state.Sandbox, "off");
  EXPECT_EQ(saved->state.Engine, "docker");
  EXPECT_EQ(saved->state.Server, platform.url());
  EXPECT_EQ(saved->state.Version, "1.2.3");
  EXPECT_EQ(saved->token, r->token);
  // A new worker gets its labels in the creation request itself.
  EXPECT_EQ(platform.requestsTo("POST", "/test-workers").at(0).json()["labels"],
            Json({{"zone", "eu"}}));
}

// Items are split at commas, trimmed, and dropped when empty, so trailing commas do no harm.
TEST(Labels, Parsing) {
  auto two = ParseLabels("gpu=yes, zone = eu ,,");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::map<std::string, std::string>{{"gpu", "yes"}, {"zone", "eu"}}));
  auto more = ParseLabels("a=1,a=2,b=x=y,c=");
  ASSERT_TRUE(more);
  // Only the first equals sign separates, so "b=x=y" gives b the value "x=y". A repeated key keeps
  // its last value, and an empty value is allowed; an empty key is not.
  EXPECT_EQ(*more, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x=y"}, {"c", ""}}));
  EXPECT_TRUE(ParseLabels("")->empty());
  for (const char* bad : {"gpu", " =x", "a=1, gpu "}) {
    auto r = ParseLabels(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(core::as<core::UserMessage>(r.error()), nullptr);
  }
  // The message quotes the offending item after trimming, not the whole input.
  EXPECT_EQ(ParseLabels("a=1, gpu ").error().text(),
            "label \"gpu\": write labels as key=value, separated by commas");
}

// Letters are lowered and each unsupported character becomes a hyphen, so " #" in the first case
// gives two. Hyphens, dots and underscores are then trimmed from both ends, and "runner" stands in
// if nothing is left. The cut to 63 characters comes after trimming: 62 letters plus " x" make 64,
// and the cut leaves a final hyphen.
TEST(WorkerName, FromMachineNames) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Build Server #1", "build-server--1"},
      {"----", "runner"},
      {"", "runner"},
      {"a jelbo CLI", "a-jelbo-cli"},
      {"._box.local_.", "box.local"},
      {"Café", "caf"},
      {"über-box", "ber-box"},
      {std::string(70, 'q'), std::string(63, 'q')},
      {std::string(62, 'q') + " x", std::string(62, 'q') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(workerName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace jelbo::runner
