// The double's worker side: runs handed to workers through claims, heartbeats that carry stop
// requests, the agent's run callbacks settling a run, and files served for download.
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/platform_double.hpp"

namespace jelbo::testing {
namespace {

// Sets up one suite, one deployment and two workers in the same group. The second worker is there
// to show what one worker may not see or do with another's runs.
class WorkerSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbl.start();
    client = std::make_unique<httplib::Client>(dbl.url());
    client->set_read_timeout(5, 0);
    suite = dbl.addSuite({{"suite", {{"name", "smoke"}, {"appId", "a"}}}, {"canRun", true}});
    deployment = dbl.addDeployment({{"name", "shop"}});
    std::string group = dbl.addWorkerGroup({{"name", "runners"}});
    worker = dbl.addWorker({{"name", "box"}, {"groupId", group}, {"slots", 2}});
    other = dbl.addWorker({{"name", "other"}, {"groupId", group}});
  }

  // The token is passed on each call because three kinds are in play: the user's token creates
  // runs, a worker's claims and reports them, and a run's own token serves the agent callbacks.
  httplib::Result post(const std::string& path, const Json& body, const std::string& token) {
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    return client->Post(path, h, body.dump(), "application/json");
  }
  // Creates one run and returns its id. Top-level keys in extra are added to the request or
  // replace its defaults, which is how a test pins a run to a worker.
  std::string queueRun(const Json& extra = Json::object()) {
    Json in = {{"suiteIds", {suite}}, {"deploymentId", deployment}, {"env", {{"A", "1"}}}};
    in.update(extra);
    auto r = post("/api/v1/test-runs", in, std::string(kDefaultToken));
    EXPECT_EQ(r->status, 201);
    return Json::parse(r->body)["runs"][0]["id"];
  }
  // Asks for work as the given worker, offering room for up to free runs, and returns the jobs
  // array, which is empty when nothing is waiting.
  Json claim(const std::string& id, int free) {
    auto r = post("/api/v1/test-worker/claim", {{"free", free}}, dbl.workerToken(id));
    EXPECT_EQ(r->status, 200);
    return Json::parse(r->body)["jobs"];
  }
  // Asks the double directly instead of sending a request. The run must exist, since the result is
  // dereferenced unchecked.
  std::string status(const std::string& runId) { return dbl.run(runId)->run["status"]; }

  PlatformDouble dbl;
  std::unique_ptr<httplib::Client> client;
  std::string suite, deployment, worker, other;
};

TEST_F(WorkerSideTest, ClaimsHandOutQueuedRunsUpToFree) {
  // Must come before the runs are queued: it makes them wait for a worker instead of following a
  // script. The fields given here turn up in the jobs handed out.
  dbl.dispatchRunsToWorkers({{"image", "busybox:1"}, {"command", "exit 0"}});
  std::string a = queueRun(), b = queueRun(), c = queueRun();
  std::string pinned = queueRun({{"targetKind", "worker"}, {"targetId", other}});

  // Four runs are waiting but only two are asked for, so the oldest two are given out, in the
  // order they were queued.
  auto jobs = claim(worker, 2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["runId"], a);
  EXPECT_EQ(jobs[1]["runId"], b);
  EXPECT_EQ(jobs[0]["image"], "busybox:1");
  EXPECT_EQ(jobs[0]["command"], "exit 0");
  // The request's env object {"A": "1"} reaches the worker as a list of name and value pairs.
  EXPECT_EQ(jobs[0]["env"], Json::array({{{"name", "A"}, {"value", "1"}}}));
  // These keys must be present even where the test configured nothing for them, so a worker can
  // read them without checking; their values are not compared.
  for (const char* key :
       {"token", "shell", "workingDir", "secretEnvNames", "resultsFormat", "resultsPath",
        "timeoutSeconds", "cpus", "memoryBytes", "sandbox", "egressHosts", "dockerConfigJson"})
    EXPECT_TRUE(jobs[0].contains(key)) << key;
  EXPECT_NE(jobs[0]["token"], jobs[1]["token"]);
  EXPECT_EQ(status(a), "starting");
  EXPECT_EQ(dbl.run(a)->run["workerName"], "box");

  // The run pinned to the other worker is not this one's.
  jobs = claim(worker, 5);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["runId"], c);
  jobs = claim(other, 5);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["runId"], pinned);

  // Asking for zero runs is a bad request, not an empty claim. An unknown token and an empty one
  // are both turned away with 401.
  EXPECT_EQ(post("/api/v1/test-worker/claim", {{"free", 0}}, dbl.workerToken(worker))->status, 400);
  EXPECT_EQ(post("/api/v1/test-worker/claim", {{"free", 1}}, "jwt_wrong")->status, 401);
  EXPECT_EQ(post("/api/v1/test-worker/heartbeat", {{"running", Json::array()}}, "")->status, 401);
}

TEST_F(WorkerSideTest, HeartbeatsCarryStopsForCancelledRuns) {
  dbl.dispatchRunsToWorkers({});
  std::string a = queueRun();
  // The jobs are not needed, but the claim ties the run to this worker, and that tie decides who
  // is later told to stop it.
  claim(worker, 1);
  Json hb = {{"hostname", "h"},       {"os", "linux"}, {"arch", "amd64"}, {"version", "1"},
             {"dockerVersion", "27"}, {"cpus", 4},     {"memoryMb", 100}, {"running", {a}}};
  auto r = post("/api/v1/test-worker/heartbeat", hb, dbl.workerToken(worker));
  ASSERT_EQ(r->status, 200);
  Json out = Json::parse(r->body);
  EXPECT_EQ(out["workerId"], worker);
  EXPECT_EQ(out["name"], "box");
  EXPECT_EQ(out["group"], "runners");
  EXPECT_EQ(out["slots"], 2);
  EXPECT_EQ(out["enabled"], true);
  // The run is listed as running and nobody has cancelled it yet, so there is nothing to stop.
  EXPECT_EQ(out["stop"], Json::array());

  ASSERT_TRUE(dbl.cancelRun(a));
  out = Json::parse(post("/api/v1/test-worker/heartbeat", hb, dbl.workerToken(worker))->body);
  EXPECT_EQ(out["stop"], Json::array({a}));
  // Other workers are not asked.
  out = Json::parse(post("/api/v1/test-worker/heartbeat", hb, dbl.workerToken(other))->body);
  EXPECT_EQ(out["stop"], Json::array());
  EXPECT_EQ(dbl.state().heartbeats.size(), 3u);

  // The agent inside the run learns of the cancellation separately, through its own heartbeat,
  // which is authorised by the token from the run's job.
  std::string token = dbl.run(a)->job->value("token", "");
  auto poll = post("/api/v1/test-agent/runs/" + a + "/heartbeat", Json::object(), token);
  EXPECT_EQ(Json::parse(poll->body)["cancel"], true);

  // A cancelled run has no exit code to report, so null is accepted together with the cancelled
  // flag.
  auto done = post("/api/v1/test-worker/runs/" + a + "/done",
                   {{"exitCode", nullptr}, {"cancelled", true}}, dbl.workerToken(worker));
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(status(a), "cancelled");
}

TEST_F(WorkerSideTest, AgentCallbacksSettleTheRun) {
  dbl.dispatchRunsToWorkers({});
  std::string a = queueRun(), b = queueRun();
  auto jobs = claim(worker, 2);
  std::string ta = jobs[0]["token"], tb = jobs[1]["token"];
  std::string base = "/api/v1/test-agent/runs/" + a;

  // A run's token is good for that run only: b's token is refused on a's path. The refusal comes
  // before the real start, which still succeeds afterwards.
  EXPECT_EQ(post(base + "/start", {{"agentVersion", "1"}, {"host", "c"}}, tb)->status, 401);
  auto started = post(base + "/start", {{"agentVersion", "1"}, {"host", "c"}}, ta);
  ASSERT_EQ(started->status, 200);
  EXPECT_EQ(Json::parse(started->body), Json({{"files", Json::array()}, {"runInTestsDir", false}}));
  EXPECT_EQ(status(a), "running");
  post(base + "/logs",
       {{"chunks", {{{"seq", 1}, {"stream", "stdout"}, {"text", "ok\n"}, {"at", "x"}}}}}, ta);
  // The double counts these results itself, giving one passed and one skipped. A skipped test does
  // not keep the run from passing when it finishes with exit code 0.
  post(base + "/results",
       {{"results",
         {{{"name", "t1"}, {"status", "passed"}}, {{"name", "t2"}, {"status", "skipped"}}}}},
       ta);
  auto fin = post(base + "/finish", {{"exitCode", 0}}, ta);
  EXPECT_EQ(fin->status, 200);
  auto r = dbl.run(a);
  EXPECT_EQ(r->run["status"], "passed");
  EXPECT_EQ(r->run["passed"], 1);
  EXPECT_EQ(r->run["skipped"], 1);
  EXPECT_EQ(r->logChunks.size(), 1u);
  // The worker's report afterwards changes nothing the agent settled.
  post("/api/v1/test-worker/runs/" + a + "/progress", {{"message", "Pulling x"}},
       dbl.workerToken(worker));
  // The progress message is still recorded although the run is over; only the status is left as
  // the agent set it.
  post("/api/v1/test-worker/runs/" + a + "/done", {{"exitCode", 0}}, dbl.workerToken(worker));
  EXPECT_EQ(status(a), "passed");
  EXPECT_EQ(dbl.run(a)->progress, std::vector<std::string>{"Pulling x"});

  // A run whose agent never reported is settled by the worker's report.
  auto done =
      post("/api/v1/test-worker/runs/" + b + "/done",
           {{"exitCode", nullptr}, {"error", "could not pull the image"}}, dbl.workerToken(worker));
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(status(b), "errored");
  EXPECT_EQ(dbl.run(b)->run["message"], "could not pull the image");
  // Only the worker that claimed a run reports on it.
  EXPECT_EQ(
      post("/api/v1/test-worker/runs/" + b + "/done", {{"exitCode", 1}}, dbl.workerToken(other))
          ->status,
      404);
}

TEST_F(WorkerSideTest, RunsFollowTheirScriptUnlessDispatched) {
  // dispatchRunsToWorkers() was not called, so the run gets no job and a worker with room to spare
  // is offered nothing.
  std::string a = queueRun();
  EXPECT_FALSE(dbl.run(a)->job);
  EXPECT_EQ(claim(worker, 1), Json::array());
}

TEST_F(WorkerSideTest, DownloadsAndCreationRefusals) {
  dbl.addDownload("/cli/1.2.3/checksums.txt", "abc  x\n");
  // Downloads are served at the exact path given, outside "/api/v1" and without a token.
  auto got = client->Get("/cli/1.2.3/checksums.txt");
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "abc  x\n");
  EXPECT_EQ(client->Get("/cli/1.2.3/other")->status, 404);

  // The prepared reply is returned in place of creating the worker. No group "g" was added, yet
  // the answer is the configured 409.
  dbl.withState(
      [](PlatformState& st) { st.workerCreateRejection = Reply::error(409, "conflict", "taken"); });
  auto r =
      post("/api/v1/test-workers", {{"groupId", "g"}, {"name", "n"}}, std::string(kDefaultToken));
  EXPECT_EQ(r->status, 409);
}

}  // namespace
}  // namespace jelbo::testing
