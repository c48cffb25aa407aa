// The machine's side of the box through the engine's firewall rules, which keep the members of
// an internal network away from the services of the machine the engine runs on.
#include <mutex>

#include "agentbox/agentbox.hpp"
#include "engine/host.hpp"

namespace jelbo::agentbox {

namespace {

class EngineHost : public Host {
 public:
  explicit EngineHost(std::shared_ptr<const engine::Engine> engine) : engine_(std::move(engine)) {}

  core::Result<std::string> GatewayValue(const core::Context& ctx,
                                         const std::string& network) override {
    return engine::hostGateway(ctx, *engine_, network);
  }

  core::Result<std::string> Guard(const core::Context& ctx, const std::string& network) override {
    auto g = TRY(engine::guardHost(ctx, *engine_, network));
    std::lock_guard lock(mu_);
    guards_.push_back(g);
    return g.gateway;
  }

  void Unguard(const core::Context& ctx) override {
    std::vector<engine::HostGuard> guards;
    {
      std::lock_guard lock(mu_);
      guards.swap(guards_);
    }
    for (const auto& g : guards) engine::unguardHost(g);
    // Rules an earlier process left behind for networks that are gone by now.
    engine::sweepGuards(ctx, *engine_);
  }

 private:
  std::shared_ptr<const engine::Engine> engine_;
  std::mutex mu_;
  std::vector<engine::HostGuard> guards_;
};

}  // namespace

std::shared_ptr<Host> engineHost(std::shared_ptr<const engine::Engine> engine) {
  return std::make_shared<EngineHost>(std::move(engine));
}

}  // namespace jelbo::agentbox
