#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/fakes.hpp"
#include "runner/dir.hpp"
#include "runner/helpers.hpp"

namespace jelbo::runner {
namespace {

using jelbo::testing::TempDir;
using testing::modeOf;
using testing::readAll;
using testing::writeFile;

// A process id that no longer runs: a child that has exited and been reaped.
pid_t exitedPid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

TEST(DefaultDir, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // empty: an error
  } cases[] = {
      {{{"JELBO_RUNNER_DIR", "/r"}, {"HOME", "/h"}}, "/r"},
      {{{"JELBO_RUNNER_DIR", "rel/dir"}}, "rel/dir"},
      {{{"JELBO_RUNNER_DIR", ""}, {"HOME", "/h"}}, "/h/.config/jelbo/runner"},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/jelbo/runner"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto got = DefaultDir(core::mapEnv(c.env));
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.want;
      EXPECT_TRUE(got.error().text().starts_with("find the config directory: "));
      EXPECT_TRUE(got.error().text().ends_with(" (set JELBO_RUNNER_DIR)"));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(State, LoadingWhatIsThere) {
  TempDir tmp;
  Dir d(tmp.path() + "/r");
  auto none = d.LoadState();
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::is(none.error(), ErrNoRunner));

  writeFile(d.statePath(), "{");
  auto bad = d.LoadState();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("read " + d.statePath() + ": "));

  writeFile(d.statePath(), R"({"name": "box", "future": 1})");
  Dir::Loaded partial;
  auto noToken = d.LoadState(&partial);
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().text(),
            d.tokenPath() + " has no worker token; run `jelbo runner start` again");
  EXPECT_NE(core::as<core::UserMessage>(noToken.error()), nullptr);
  EXPECT_EQ(partial.state.Name, "box");

  writeFile(d.tokenPath(), "  \n");
  EXPECT_FALSE(d.LoadState());

  writeFile(d.statePath(), R"({"no_tests": true})");
  auto agentsOnly = d.LoadState();
  ASSERT_TRUE(agentsOnly) << agentsOnly.error().text();
  EXPECT_EQ(agentsOnly->token, "");

  writeFile(d.statePath(), "{}");
  writeFile(d.tokenPath(), "\n tok-1 \n");
  auto ok = d.LoadState();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token, "tok-1");
}

TEST(State, SavedWithKeysInOrderAndEmptyOnesLeftOut) {
  TempDir tmp;
  Dir d(tmp.path() + "/a/b");
  State s;
  s.Server = "https://jelbo.example";
  s.WorkerID = "w1";
  s.Name = "box";
  s.Slots = 2;
  s.Engine = "docker";
  s.TestAgent = "/bin/jelbo";
  s.Version = "1.0.0";
  ASSERT_TRUE(d.SaveState(s, "secret"));
  EXPECT_EQ(readAll(d.statePath()),
            "{\n  \"server\": \"https://jelbo.example\",\n  \"worker_id\": \"w1\",\n  \"name\": "
            "\"box\",\n  \"slots\": 2,\n  \"engine\": \"docker\",\n  \"test_agent\": "
            "\"/bin/jelbo\",\n  \"test_agent_args\": null,\n  \"version\": \"1.0.0\"\n}");
  EXPECT_EQ(readAll(d.tokenPath()), "secret\n");
  EXPECT_EQ(modeOf(d.statePath()), 0600u);
  EXPECT_EQ(modeOf(d.tokenPath()), 0600u);
  EXPECT_EQ(modeOf(d.String()), 0700u);

  s.TestAgentArgs = {"__test-agent", "run"};
  s.Network = "host";
  s.CallbackURL = "http://cb";
  s.Labels = {{"gpu", "yes"}};
  s.Sandbox = "off";
  s.NoTests = true;
  s.Agents = AgentsState{.ClusterID = "c1", .Sandboxes = 1};
  // An empty token leaves the token file as it was.
  ASSERT_TRUE(d.SaveState(s, ""));
  EXPECT_EQ(readAll(d.tokenPath()), "secret\n");
  auto j = core::parseJson(readAll(d.statePath()));
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"server", "worker_id", "name", "slots", "engine",
                                      "test_agent", "test_agent_args", "network", "callback_url",
                                      "labels", "sandbox", "version", "no_tests", "agents"}));
  EXPECT_EQ(
      (*j)["agents"].dump(),
      R"({"cluster_id":"c1","cluster_name":"","gateway_url":"","runtime_image":"","sandbox_image":"","sandboxes":1})");
  auto back = d.LoadState();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state.TestAgentArgs, s.TestAgentArgs);
  EXPECT_EQ(back->state.Labels, s.Labels);
  EXPECT_EQ(back->state.Agents->ClusterID, "c1");
}

TEST(Log, RotatedOnlyWhenLargerThan8MiB) {
  TempDir tmp;
  Dir d(tmp.path());
  writeFile(d.LogPath(), std::string(8 * 1024 * 1024, 'x'));
  { ASSERT_TRUE(openLog(d)); }
  EXPECT_FALSE(std::filesystem::exists(d.LogPath() + ".1"));

  writeFile(d.LogPath(), std::string(8 * 1024 * 1024 + 1, 'y'));
  writeFile(d.LogPath() + ".1", "older");
  auto f = openLog(d);
  ASSERT_TRUE(f);
  **f << "fresh\n";
  (*f)->flush();
  EXPECT_EQ(std::filesystem::file_size(d.LogPath() + ".1"), 8u * 1024 * 1024 + 1);
  EXPECT_EQ(readAll(d.LogPath()), "fresh\n");
  EXPECT_EQ(modeOf(d.LogPath()), 0600u);
}

// A runner that logs for days (a long outage writes a warning every few seconds) rotates while
// it runs: each generation stays near the limit, records are never split, and only a few
// generations are kept.
TEST(Log, RotatesWhileWrittenAndKeepsAFewGenerations) {
  TempDir tmp;
  Dir d(tmp.path());
  const std::string record = std::string(99, 'r') + "\n";
  {
    auto f = openLog(d, 1000);
    ASSERT_TRUE(f);
    for (int i = 0; i < 100; ++i) **f << record << std::flush;
  }
  for (int n = 1; n <= 3; ++n) {
    std::string gen = fmt::format("{}.{}", d.LogPath(), n);
    ASSERT_TRUE(std::filesystem::exists(gen)) << gen;
    EXPECT_EQ(std::filesystem::file_size(gen), 1100u) << gen;  // the record that crossed the limit
    EXPECT_EQ(modeOf(gen), 0600u) << gen;
  }
  EXPECT_FALSE(std::filesystem::exists(d.LogPath() + ".4"));
  EXPECT_EQ(std::filesystem::file_size(d.LogPath()) % record.size(), 0u);
  EXPECT_LE(std::filesystem::file_size(d.LogPath()), 1100u);
}

TEST(Pid, ReadOnlyPositiveNumbers) {
  TempDir tmp;
  Dir d(tmp.path());
  EXPECT_FALSE(ReadPid(d));
  for (const char* text : {"", "abc", "0", "-5", "12x", "99999999999"}) {
    writeFile(d.PidPath(), text);
    EXPECT_FALSE(ReadPid(d)) << text;
  }
  writeFile(d.PidPath(), " 42\n");
  EXPECT_EQ(ReadPid(d), 42);
}

// A child that serves from `d` (writePid) and waits; its pid once the lock is held.
pid_t serveInChild(const Dir& d) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    char ok = writePid(d) ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  (void)::read(ready[0], &ok, 1);
  ::close(ready[0]);
  return ok == 'y' ? child : -1;
}

TEST(Pid, OneLiveRunnerPerDirectory) {
  TempDir tmp;
  Dir d(tmp.path());
  // A file left by a runner that died proves nothing, whether its number is free or taken by a
  // process that has nothing to do with the runner (here: this test).
  for (pid_t stale : {exitedPid(), ::getppid()}) {
    writeFile(d.PidPath(), fmt::format("{}\n", stale));
    EXPECT_FALSE(ServingPid(d)) << stale;
  }

  pid_t child = serveInChild(d);
  ASSERT_GT(child, 0);
  EXPECT_EQ(ServingPid(d), child);
  auto busy = writePid(d);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(core::is(busy.error(), ErrAlreadyRunning));
  EXPECT_EQ(busy.error().text(),
            fmt::format("a runner is already running from this directory (process {}); stop it "
                        "with `jelbo runner stop`",
                        child));
  // Another process's file stays.
  removePid(d);
  EXPECT_TRUE(std::filesystem::exists(d.PidPath()));
  ASSERT_TRUE(Interrupt(child));
  ::waitpid(child, nullptr, 0);
  // It died without removing its file: the file stays and is stale.
  EXPECT_EQ(ReadPid(d), child);
  EXPECT_FALSE(ServingPid(d));

  // The stale file is taken over; writing it again from the same process is no conflict.
  ASSERT_TRUE(writePid(d));
  ASSERT_TRUE(writePid(d));
  EXPECT_EQ(readAll(d.PidPath()), fmt::format("{}\n", ::getpid()));
  EXPECT_EQ(modeOf(d.PidPath()), 0600u);
  EXPECT_EQ(ServingPid(d), ::getpid());
  removePid(d);
  EXPECT_FALSE(std::filesystem::exists(d.PidPath()));
  EXPECT_FALSE(ServingPid(d));
}

TEST(Pid, AliveCountsProcessesWeMayNotSignal) {
  EXPECT_TRUE(Alive(::getpid()));
  EXPECT_TRUE(Alive(1));  // init: alive whether or not this user may signal it
  EXPECT_FALSE(Alive(exitedPid()));
  EXPECT_FALSE(Alive(0));
}

}  // namespace
}  // namespace jelbo::runner
