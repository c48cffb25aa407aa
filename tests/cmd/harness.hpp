// Runs the whole command tree in-process with captured streams against the platform double.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.hpp"
#include "fakes/fakes.hpp"
#include "platform/platform_double.hpp"

namespace jelbo::cmd::testing {

// Commands run through execute() with string streams in place of the terminal, and the exit code
// and both outputs come back as one value. A test sets the fixture's members first, since each run
// builds a fresh Cli from them. The hooks for browser and sleep write into vectors that keep
// growing over all runs of one test.
struct Outcome {
  int code = 0;
  std::string out, err;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { platform.start(); }
  void TearDown() override { platform.stop(); }

  // Runs `jelbo <args>` with the config directory of this test and `env` on top.
  Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("JELBO_CONFIG_DIR", config.path());
    env.emplace("HOME", config.path());
    std::istringstream in(stdinText);
    std::ostringstream out, err;
    Cli cli;
    cli.io = {&in, &out, &err, -1, -1, false, outTerminal};
    cli.env = core::mapEnv(env);
    cli.deps = realDeps();
    cli.deps.keyring = [this] { return keyring; };
    cli.deps.hostname = [] { return std::string("test-host"); };
    if (frozenNow) cli.deps.now = [t = *frozenNow] { return t; };
    if (kubeFactory) cli.deps.kube = kubeFactory;
    cli.deps.openBrowser = [this](const std::string& url) -> core::Status {
      opened.push_back(url);
      if (!browserWorks) return core::fail(core::Error("no browser"));
      return {};
    };
    cli.deps.sleep = [this](const core::Context&, std::chrono::nanoseconds d) -> core::Status {
      sleeps.push_back(d);
      return {};
    };
    Outcome o;
    o.code = execute(args, cli);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  std::map<std::string, std::string> signedIn() {
    return {{"JELBO_API_URL", platform.url()},
            {"JELBO_TOKEN", std::string(jelbo::testing::kDefaultToken)}};
  }

  jelbo::testing::PlatformDouble platform;
  jelbo::testing::TempDir config;
  std::shared_ptr<jelbo::testing::FakeKeyring> keyring =
      std::make_shared<jelbo::testing::FakeKeyring>();
  std::string stdinText;
  bool outTerminal = false;  // the command's output stream counts as a terminal
  bool browserWorks = false;
  std::optional<core::SysTime> frozenNow;
  // Replaces how commands build Kubernetes clients; empty: from the kubeconfig.
  std::function<core::Result<std::shared_ptr<kube::Client>>(const std::string&, const std::string&)>
      kubeFactory;
  std::vector<std::string> opened;
  std::vector<std::chrono::nanoseconds> sleeps;
};

}  // namespace jelbo::cmd::testing
