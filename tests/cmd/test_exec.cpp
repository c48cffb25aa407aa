// exec through the whole tree, against the platform double with its exec stream in front.
#include "harness.hpp"
#include "platform/exec_stream.hpp"

namespace jelbo::cmd::testing {
namespace {

using jelbo::testing::ExecSessionIO;
using jelbo::testing::ExecStreamRecord;
using jelbo::testing::ExecStreamServer;
using jelbo::testing::Json;
using jelbo::testing::kDefaultToken;
using namespace std::chrono_literals;

// The fixture runs the exec command against a stream server that was given the platform double.
// Tests check both ends: platform.state() for the sessions the API created, and stream.sessions()
// for what then crossed the socket.
class Exec : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The stream must be started before any command runs, because env() takes its address from it.
    stream.start();
    deployment = platform.addDeployment({{"name", "web"}});
    // The one pod of "web" is running, so a bare "web" resolves to web-1 on c-1 without naming
    // either.
    platform.addPod(deployment, {{"clusterId", "c-1"}, {"name", "web-1"}, {"status", "running"}});
  }
  void TearDown() override {
    // Reverse of SetUp: the stream was built on the platform, so it stops before the base class
    // tears down.
    stream.stop();
    CommandTest::TearDown();
  }

  // The API address is the stream's, not the platform's, so ordinary API calls and the exec socket
  // go to one server. The calls still show up in the platform's requests and state.
  std::map<std::string, std::string> env() {
    return {{"JELBO_API_URL", stream.url()}, {"JELBO_TOKEN", std::string(kDefaultToken)}};
  }
  Outcome exec(std::vector<std::string> args) {
    args.insert(args.begin(), "exec");
    return run(args, env());
  }
  // The body the last exec session was created with, and where.
  Json lastSession() {
    // Reads the newest entry of the platform's list, or a null Json when no session was ever
    // created. After a failed run this is still the session of an earlier one, so check the exit
    // code first.
    auto sessions = platform.state().execSessions;
    return sessions.empty() ? Json() : sessions.back();
  }

  // The platform is a base class member, so it is constructed before this reference to it is taken
  // and destroyed after the stream.
  ExecStreamServer stream{platform};
  std::string deployment;
};

TEST_F(Exec, ArgumentsBeforeAndAfterTheDashMakeTheRequest) {
  stream.onSession([](ExecSessionIO& io) { io.exit(0); });
  struct Case {
    std::vector<std::string> args;
    Json input;
  };
  // The input is compared as a whole, so an extra key fails the case as well: "container" and
  // "reason" appear just where their flags were given. The terminal is on without a command
  // ({"web"} gives tty true and no command key), off with one, and -t turns it on again. The last
  // case gives the deployment by id and the pod by name, and must reach the same pod.
  std::vector<Case> cases = {
      {{"web", "--", "ls", "-la"}, {{"command", {"ls", "-la"}}, {"tty", false}}},
      {{"web", "-t", "--", "top"}, {{"command", {"top"}}, {"tty", true}}},
      {{"web"}, {{"tty", true}}},
      {{"web", "-c", "app", "--reason", "incident 7", "--", "sh"},
       {{"container", "app"}, {"command", {"sh"}}, {"tty", false}, {"reason", "incident 7"}}},
      {{deployment, "web-1", "--", "id"}, {{"command", {"id"}}, {"tty", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto o = exec(c.args);
    // Stops here on failure, since lastSession() would otherwise return the session of the case
    // before.
    ASSERT_EQ(o.code, 0) << o.err;
    Json s = lastSession();
    EXPECT_EQ(s["deploymentId"], deployment);
    EXPECT_EQ(s["clusterId"], "c-1");
    EXPECT_EQ(s["pod"], "web-1");
    EXPECT_EQ(s["input"], c.input);
  }

  auto three = exec({"web", "web-1", "extra"});
  EXPECT_EQ(three.code, 1);
  EXPECT_EQ(three.err, "error: unexpected argument \"extra\". See 'jelbo exec --help'.\n");
  // The five cases made five sessions; the refused third argument must not have added a sixth.
  EXPECT_EQ(platform.state().execSessions.size(), cases.size());
}

TEST_F(Exec, ChoosesThePod) {
  stream.onSession([](ExecSessionIO& io) { io.exit(0); });
  // The order of the pods matters. api-0 comes first but is pending, so the default pick is api-1
  // on c-1. On c-2 api-2 precedes api-1 and is picked there. The name api-1 exists on both
  // clusters, which makes it ambiguous without --cluster.
  std::string multi = platform.addDeployment({{"name", "multi"}});
  platform.addPod(multi, {{"clusterId", "c-1"}, {"name", "api-0"}, {"status", "pending"}});
  platform.addPod(multi, {{"clusterId", "c-1"}, {"name", "api-1"}, {"status", "running"}});
  platform.addPod(multi, {{"clusterId", "c-2"}, {"name", "api-2"}, {"status", "running"}});
  platform.addPod(multi, {{"clusterId", "c-2"}, {"name", "api-1"}, {"status", "running"}});
  platform.addDeployment({{"name", "idle"}});

  struct Case {
    std::vector<std::string> args;
    std::string cluster, pod;  // the pod used
    std::string error;         // or the error line
    // Whether the pod list is expected to be requested. It is not when pod and cluster are both
    // given, as nothing is left to look up, nor when the deployment was not found. Cases that
    // leave the field out get true.
    bool lists = true;
  };
  std::vector<Case> cases = {
      {{"multi"}, "c-1", "api-1"},  // the first running pod, however many there are
      {{"multi", "--cluster", "c-2"}, "c-2", "api-2"},
      {{"multi", "api-0"}, "c-1", "api-0"},  // a named pod may have any status
      {{"multi", "api-1", "--cluster", "c-2"}, "c-2", "api-1", "", false},
      {{"multi", "api-1"},
       "",
       "",
       "error: the deployment runs pods on several clusters; name the cluster with --cluster\n"},
      // A name no pod has may be a command typed without "--" before it.
      {{"multi", "api-9"},
       "",
       "",
       "error: the deployment has no running pod; name one (no pod is named \"api-9\"; to run a "
       "command, put it after \"--\": jelbo exec multi -- api-9)\n"},
      {{"web", "ls", "--", "-la"},
       "",
       "",
       "error: the deployment has no running pod; name one (no pod is named \"ls\"; to run a "
       "command, put it after \"--\": jelbo exec web -- ls -la)\n"},
      {{"multi", "--cluster", "c-3"},
       "",
       "",
       "error: the deployment has no running pod; name one\n"},
      {{"idle"}, "", "", "error: the deployment has no running pod; name one\n"},
      {{"nothing"}, "", "", "error: no deployment with that name or id\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // Requests add up over the cases, so they are cleared to let the count below belong to this
    // run alone.
    platform.clearRequests();
    std::size_t before = platform.state().execSessions.size();
    auto o = exec(c.args);
    // Checked for failing cases too, and exactly: a second listing would be an error just as a
    // missing one.
    EXPECT_EQ(platform.requestsTo("GET", "/deployments/*/pods").size(), c.lists ? 1u : 0u);
    if (!c.error.empty()) {
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.err, c.error);
      // A pod that cannot be chosen must be reported before a session is created.
      EXPECT_EQ(platform.state().execSessions.size(), before);
      continue;
    }
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(lastSession()["clusterId"], c.cluster);
    EXPECT_EQ(lastSession()["pod"], c.pod);
  }
}

TEST_F(Exec, RelaysOutputAndInputUntilTheStatus) {
  // The handler waits for the full input before it sends more, so a client that stops reading once
  // its own input ends would lose "after the input".
  stream.onSession([](ExecSessionIO& io) {
    // All of the input has arrived: output still flows until the status.
    ASSERT_TRUE(io.waitForInput("line one\nline two\n"));
    io.err("warning\n");
    io.out("after the input\n");
    io.exit(0);
  });
  stdinText = "line one\nline two\n";
  auto o = exec({"web", "--", "cat"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The first two lines are the input echoed back by the session; the third is what the handler
  // sent after it.
  EXPECT_EQ(o.out, "line one\nline two\nafter the input\n");
  EXPECT_EQ(o.err, "warning\n");

  auto s = stream.sessions();
  ASSERT_EQ(s.size(), 1u);
  // Ties the socket to the session created through the API. The login token, not the ticket, is
  // expected in the authorization header.
  EXPECT_EQ(s[0].sessionId, lastSession()["id"]);
  EXPECT_EQ(s[0].authorization, "Bearer " + std::string(kDefaultToken));
  EXPECT_EQ(s[0].offeredProtocols, std::vector<std::string>{"jelbo.exec.v1"});
  EXPECT_EQ(s[0].input, "line one\nline two\n");
  EXPECT_TRUE(s[0].sizes.empty()) << "standard input is no terminal";
  EXPECT_TRUE(s[0].otherChannels.empty());
}

// Input that ends is announced, so the remote side is never left waiting for more: Ctrl-D on a
// terminal (twice after an unfinished line), an empty message without one.
TEST_F(Exec, TheEndOfInputIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
    // Message boundaries count, not just the bytes: the end of input travels in a message of its
    // own. For "ls" on a terminal that is "ls", then both Ctrl-D together, because the first one
    // merely hands over the unfinished line and the second, on an empty line, reads as the end.
    std::vector<std::string> messages;
  } cases[] = {
      {{"web"}, "", {"\x04"}},
      {{"web"}, "ls\n", {"ls\n", "\x04"}},
      {{"web"}, "ls", {"ls", "\x04\x04"}},
      {{"web", "--", "cat"}, "", {""}},
      {{"web", "--", "cat"}, "a\nb", {"a\nb", ""}},
  };
  // Polls up to 100 times, 20 ms apart, so about two seconds, for a last message that is empty or
  // ends in Ctrl-D. Exit status 9 means the end never came, which the check for 0 below turns into
  // a failure instead of a hang.
  stream.onSession([](ExecSessionIO& io) {
    io.echo(false);
    // What a shell or cat does at the end of its input.
    for (int i = 0; i < 100; i++) {
      // Fetched anew in each round, as input keeps arriving while the handler runs. The list must
      // be tested for emptiness before back() is called on it.
      auto r = io.record();
      if (!r.inputMessages.empty() &&
          (r.inputMessages.back().empty() || r.inputMessages.back().ends_with("\x04")))
        return io.exit(0);
      std::this_thread::sleep_for(20ms);
    }
    io.exit(9);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} <<< {}", fmt::join(c.args, " "), c.stdinText));
    stdinText = c.stdinText;
    auto o = exec(c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    // Sessions of earlier cases stay in the list, so the last one is the run just made.
    EXPECT_EQ(stream.sessions().back().inputMessages, c.messages);
  }
}

TEST_F(Exec, NoInputIsSentWhenStdinIsOff) {
  stream.onSession([](ExecSessionIO& io) {
    io.out("x");
    // Holds the session open long enough for wrongly sent input to arrive; an immediate exit could
    // hide it.
    std::this_thread::sleep_for(200ms);
    io.exit(0);
  });
  stdinText = "must stay here\n";
  for (const auto& flag : {"-i=false", "--stdin=false"}) {
    auto o = exec({"web", flag, "--", "sh"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "x");
  }
  for (const auto& s : stream.sessions()) {
    // Not even the empty message that announces the end of input may be sent, unlike with an empty
    // standard input.
    EXPECT_TRUE(s.inputMessages.empty());
    EXPECT_TRUE(s.otherChannels.empty());
  }
}

TEST_F(Exec, TheEndOfTheSessionBecomesTheExitStatus) {
  struct Case {
    std::string name;
    std::function<void(ExecSessionIO&)> end;
    int code;
    std::string err;
  };
  // Success needs the reason "exited" together with a numeric code of 0. A status of the wrong
  // shape is dropped whole: with exitCode "zero" even its valid reason is left out of the error
  // line.
  std::vector<Case> cases = {
      {"exited 0", [](ExecSessionIO& io) { io.exit(0); }, 0, ""},
      {"exited 3", [](ExecSessionIO& io) { io.exit(3); }, 3, ""},
      {"exited 255", [](ExecSessionIO& io) { io.exit(255); }, 255, ""},
      // An exit status cannot carry 256; it must not read as success.
      {"exited 256", [](ExecSessionIO& io) { io.exit(256); }, 1, ""},
      {"killed", [](ExecSessionIO& io) { io.end("killed", "the pod was evicted"); }, 1,
       "error: the session ended (killed): the pod was evicted\n"},
      {"no message", [](ExecSessionIO& io) { io.end("timeout", ""); }, 1,
       "error: the session ended (timeout)\n"},
      {"exited without a code", [](ExecSessionIO& io) { io.end("exited", ""); }, 1,
       "error: the session ended (exited)\n"},
      {"status not JSON", [](ExecSessionIO& io) { io.status("exit 0"); }, 1,
       "error: the session ended\n"},
      {"status of the wrong shape",
       [](ExecSessionIO& io) { io.status(R"({"reason":"exited","exitCode":"zero"})"); }, 1,
       "error: the session ended\n"},
      {"socket closed", [](ExecSessionIO& io) { io.drop(); }, 1, "error: the session ended\n"},
      {"message over the limit",
       [](ExecSessionIO& io) {
         // One tag byte and 1048576 bytes of output make 1048577, one over the limit. The handler
         // then waits for the client to close the connection.
         io.raw(std::string(1, '\x01') + std::string(1 << 20, 'o'));
         io.waitForClose();
       },
       1, "error: the session ended\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream.onSession(c.end);
    auto o = exec({"web", "--", "true"});
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(Exec, IgnoresOtherChannelsAndEmptyMessages) {
  stream.onSession([](ExecSessionIO& io) {
    // An empty message lacks even the tag byte that names the channel, so it must be skipped
    // before that byte is read.
    io.raw("");
    io.raw(std::string("\x09nine", 5));
    // The explicit length is needed: the tag is a zero byte, which would otherwise end the string
    // at once.
    io.raw(std::string("\x00in", 3));
    io.raw(std::string("\x04{}", 3));
    io.out(std::string((1 << 20) - 1, 'z'));  // with its tag, exactly the limit
    io.out("!");
    io.exit(0);
  });
  auto o = exec({"web", "--", "x"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The full output shows that the ignored messages neither leaked into it nor ended the session.
  EXPECT_EQ(o.out, std::string((1 << 20) - 1, 'z') + "!");
}

TEST_F(Exec, FailuresBeforeTheStream) {
  auto noteRecorded = [&](bool on) {
    platform.withState([&](jelbo::testing::PlatformState& st) { st.execRecorded = on; });
  };
  noteRecorded(true);
  stream.onSession([](ExecSessionIO& io) { io.exit(0); });
  auto recorded = exec({"web", "--", "id"});
  EXPECT_EQ(recorded.code, 0);
  // The notice goes to standard error, which keeps standard output for the command's own output.
  EXPECT_EQ(recorded.err, "This session's output is recorded.\n");
  noteRecorded(false);

  // The faults walk backwards through the steps of exec: creating the session, listing the pods,
  // finding the deployment. Each message starts with the step that failed.
  platform.failPathWith("POST", "/deployments/*/pods/*/*/exec-sessions", 403, "reason_required",
                        "give a reason on production clusters");
  EXPECT_EQ(exec({"web"}).err,
            "error: open a terminal: jelbo API error: give a reason on production clusters "
            "(reason_required, HTTP 403)\n");
  platform.failPath("GET", "/deployments/*/pods", 500, "");
  EXPECT_EQ(exec({"web"}).err, "error: list pods: jelbo API error: HTTP 500\n");
  platform.failPath("GET", "/deployments", 502, "");
  EXPECT_EQ(exec({"web"}).err, "error: find deployment: jelbo API error: HTTP 502\n");

  // A ticket naming a stream the platform does not know.
  platform.route("POST", "/api/v1/deployments/{d}/pods/{c}/{p}/exec-sessions",
                 [](const jelbo::testing::RecordedRequest&, const jelbo::testing::PathParams&) {
                   // The reply itself is well formed, so the command gets as far as opening the
                   // stream, and the 404 comes from there.
                   return jelbo::testing::Reply::json(
                       201, {{"session", {{"id", "s-1"}, {"recorded", false}}},
                             {"ticket", "t"},
                             {"streamPath", "/api/v1/exec-sessions/unknown/stream"},
                             {"subprotocols", {"jelbo.exec.v1"}}});
                 });
  EXPECT_EQ(exec({"web"}).err,
            "error: attach to the terminal: the server answered HTTP 404: no such exec session\n");

  // Calls run() directly because exec() supplies the valid token. The bad one already fails at the
  // first step, finding the deployment.
  auto wrongToken = run({"exec", "web"}, {{"JELBO_API_URL", stream.url()}, {"JELBO_TOKEN", "x"}});
  EXPECT_EQ(wrongToken.code, 1);
  EXPECT_TRUE(wrongToken.err.starts_with("error: find deployment: jelbo API error: "))
      << wrongToken.err;
}

TEST_F(Exec, OffersTheTicketsSubprotocolsAndIsRefusedWithoutAKnownOne) {
  platform.withState([](jelbo::testing::PlatformState& st) {
    st.execSubprotocols = {"jelbo.exec.v2", "jelbo.exec.v1"};
  });
  stream.onSession([](ExecSessionIO& io) { io.exit(0); });
  ASSERT_EQ(exec({"web", "--", "id"}).code, 0);
  auto s = stream.sessions().back();
  // The ticket's list is passed on complete and in its order.
  EXPECT_EQ(s.offeredProtocols, (std::vector<std::string>{"jelbo.exec.v2", "jelbo.exec.v1"}));
  EXPECT_EQ(s.chosenProtocol, "jelbo.exec.v2");

  // The ticket offers nothing the stream speaks.
  platform.route("POST", "/api/v1/deployments/{d}/pods/{c}/{p}/exec-sessions",
                 [this](const jelbo::testing::RecordedRequest&, const jelbo::testing::PathParams&) {
                   // Reuses the session created by the run above, so the stream knows the path and
                   // the refusal is about the subprotocol (400), not an unknown session (404).
                   std::string id = platform.state().execSessions.back()["id"];
                   return jelbo::testing::Reply::json(
                       201, {{"session", {{"id", id}, {"recorded", false}}},
                             {"ticket", "t"},
                             {"streamPath", "/api/v1/exec-sessions/" + id + "/stream"},
                             {"subprotocols", {"other.v1"}}});
                 });
  EXPECT_EQ(exec({"web"}).err,
            "error: attach to the terminal: the server answered HTTP 400: no supported "
            "subprotocol offered\n");
}

}  // namespace
}  // namespace jelbo::cmd::testing
