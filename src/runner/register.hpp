// Making the platform know this machine as a test worker, and saving what lets it serve later
// without the user's login.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "runner/agentbin.hpp"
#include "runner/detect.hpp"
#include "runner/dir.hpp"

namespace jelbo::runner {

inline const core::Sentinel ErrNameTaken{"a worker with that name already exists"};

inline constexpr const char* kGroupName = "runners";
inline constexpr const char* kGroupDescription = "Machines connected with jelbo runner";

enum class ReplaceMode { Keep, TakeOver };

struct RegisterOptions {
  api::Client Client;
  std::string Server;  // normalized; saved as server
  Dir Directory;
  std::string Name;
  int Slots = 0;  // 0 keeps what the platform has
  std::map<std::string, std::string> Labels;
  ReplaceMode Replace = ReplaceMode::Keep;
  DetectedEngine Engine;
  AgentBinary Agent;
  std::string Version;
  std::string Network, CallbackURL;
  std::string Sandbox;  // "off" or empty
  std::optional<AgentsState> Agents;
  std::string Hostname;  // for the new worker's description; may be empty
  // Whether the platform takes a saved worker token; empty: one heartbeat with it.
  std::function<core::Status(const core::Context&, const std::string& token)> CheckToken;
};

struct Registration {
  State state;
  std::string token;
};

core::Result<Registration> Register(const core::Context& ctx, const RegisterOptions& o);

// "gpu=yes, zone=eu" into a map; empty text gives an empty map.
core::Result<std::map<std::string, std::string>> ParseLabels(const std::string& text);

// A runner name derived from a machine name.
std::string workerName(const std::string& machine);

// When a worker was last seen: "online now", "2026-03-01 14:05" or "never".
std::string lastSeenText(const api::TestWorker& w);

}  // namespace jelbo::runner
