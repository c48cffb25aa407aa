// The hidden __test-agent group: the in-container test agent, the egress proxy, the isolation
// check and the self-copy. They run inside Linux containers only; a Windows build keeps the
// group and says so.
#include <CLI/CLI.hpp>
#include <iostream>
#include <utility>

#include "cmd/groups.hpp"

#ifdef _WIN32

namespace jelbo::cmd {

// The same commands as on Linux, so that help and completion read alike; each only fails.
void addTestAgentCommands(CLI::App& root, Cli&, Registry& reg) {
  auto* group = root.add_subcommand("__test-agent", "Runs a test inside a container for a runner");
  group->group("");  // hidden from help and completion
  auto linuxOnly = [] {
    return core::fail(
        core::Error("the test agent runs only in Linux containers; the runner "
                    "starts the Linux build of jelbo inside them"));
  };
  for (auto [name, about] : {std::pair{"copy", ""},
                             {"egress", "Runs the egress proxy of a sandboxed run"},
                             {"reach", ""},
                             {"run", ""}}) {
    auto* cmd = group->add_subcommand(name, about);
    cmd->prefix_command();  // whatever follows is the Linux agent's
    reg.on(cmd, linuxOnly);
  }
}

}  // namespace jelbo::cmd

#else

#include "sandbox/egress.hpp"
#include "sandbox/reach.hpp"
#include "sys/process.hpp"
#include "testagent/entry.hpp"

namespace jelbo::cmd {

namespace {

// A non-zero code ends the process with exactly that code and nothing more printed.
core::Status exitWith(int code) {
  if (code == 0) return {};
  return core::fail(core::exitError(code));
}

}  // namespace

void addTestAgentCommands(CLI::App& root, Cli& cli, Registry& reg) {
  auto* group = root.add_subcommand("__test-agent", "Runs a test inside a container for a runner");
  group->group("");  // hidden from help and completion

  auto dest = std::make_shared<std::string>();
  auto* copy = group->add_subcommand("copy", "");
  copy->add_option("dest", *dest, "where to put the copy")->required();
  reg.on(copy, [dest] { return testagent::Copy(*dest); });

  auto* egress = group->add_subcommand("egress", "Runs the egress proxy of a sandboxed run");
  reg.on(egress, [&cli] {
    std::map<std::string, std::string> env;
    for (const std::string& e : sys::environment()) {
      auto eq = e.find('=');
      if (eq != std::string::npos) env.emplace(e.substr(0, eq), e.substr(eq + 1));
    }
    return exitWith(sandbox::egressMain(env, *cli.io.err));
  });

  auto targets = std::make_shared<std::vector<std::string> >();
  auto* reach = group->add_subcommand("reach", "");
  reach->add_option("targets", *targets, "host:port or [address%interface]:port");
  reg.on(reach, [&cli, targets] {
    return exitWith(sandbox::reachMain(*targets, *cli.io.out, *cli.io.err));
  });

  auto* run = group->add_subcommand("run", "");
  reg.on(run, [&cli] {
    testagent::EnvLookup env = [&cli](std::string_view name) { return cli.env(std::string(name)); };
    return exitWith(testagent::runMain(env, *cli.io.out, *cli.io.err, cli.ctx));
  });
}

}  // namespace jelbo::cmd

#endif
