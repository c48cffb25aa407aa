// The machine's side of the box through the worker's firewall rules, which keep the members of
// an internal network away from the services of the machine the engine runs on.
#include <mutex>
#include <optional>

#include "agentbox/agentbox.hpp"
#include "worker/exec.hpp"
#include "worker/exec_internal.hpp"

namespace jelbo::agentbox {

namespace {

class EngineHost : public Host {
 public:
  explicit EngineHost(std::string bin) : engine_(std::move(bin)) {}

  core::Result<std::string> GatewayValue(const core::Context& ctx,
                                         const std::string& network) override {
    return worker::hostGateway(ctx, engine_, network);
  }

  core::Result<std::string> Guard(const core::Context& ctx, const std::string& network) override {
    auto g = TRY(worker::guardHost(ctx, engine_, network));
    std::lock_guard lock(mu_);
    guards_.push_back(g);
    return g.gateway;
  }

  void Unguard(const core::Context& ctx) override {
    std::vector<worker::HostGuard> guards;
    {
      std::lock_guard lock(mu_);
      guards.swap(guards_);
    }
    for (const auto& g : guards) worker::unguardHost(g);
    // Rules an earlier process left behind for networks that are gone by now.
    worker::sweepGuards(ctx, engine_);
  }

 private:
  worker::Engine engine_;
  std::mutex mu_;
  std::vector<worker::HostGuard> guards_;
};

}  // namespace

Flavour flavourOf(const core::Context& ctx, const std::string& bin) {
  return worker::engineKind(ctx, worker::Engine(bin)) == worker::EngineKind::Podman
             ? Flavour::Podman
             : Flavour::Docker;
}

std::shared_ptr<Host> engineHost(const std::string& bin) {
  return std::make_shared<EngineHost>(bin);
}

}  // namespace jelbo::agentbox
