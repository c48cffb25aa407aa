// The runner directory: what a runner registered as, its worker token, the process serving from
// it, and its log.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "sys/pid.hpp"

namespace jelbo::runner {

inline const core::Sentinel ErrNoRunner{"no runner is set up here; run `jelbo runner start` first"};
inline const core::Sentinel ErrAlreadyRunning{"a runner is already running from this directory"};

// Settings of the machine agents; absent when agents are not enabled.
struct AgentsState {
  std::string ClusterID;
  std::string ClusterName;
  std::string GatewayURL;
  std::string RuntimeImage;
  std::string SandboxImage;
  std::string ManifestURL;  // omitted when empty
  int Sandboxes = 0;
  std::vector<std::string> AllowPrivate;  // omitted when empty
};

// What runner.json holds. The worker token is never part of it.
struct State {
  std::string Server;
  std::string WorkerID;
  std::string Name;
  int Slots = 0;
  std::string Engine;
  std::string TestAgent;
  std::vector<std::string> TestAgentArgs;
  std::string Network;
  std::string CallbackURL;
  std::map<std::string, std::string> Labels;
  std::string Sandbox;
  std::string Version;
  bool NoTests = false;
  std::optional<AgentsState> Agents;
};

// The JSON form, keys in file order, empty optional members left out.
core::Json stateJson(const State& s);
// Reads a decoded runner.json; unknown keys are ignored, missing ones leave fields empty.
core::Result<State> stateFromJson(const core::Json& j);

// A runner directory. The path operations only join; nothing is touched on disk.
class Dir {
 public:
  Dir() = default;
  explicit Dir(std::string path) : path_(std::move(path)) {}

  std::string PidPath() const;
  std::string LogPath() const;
  std::string WorkDir() const;
  const std::string& String() const { return path_; }
  std::string statePath() const;
  std::string tokenPath() const;

  // Creates the directory and its parents with mode 0700 ("create <dir>: ...").
  core::Status ensure() const;

  struct Loaded {
    State state;
    std::string token;
  };
  // The state and the token. On the missing-token user error the state is still given, in
  // `partial`.
  core::Result<Loaded> LoadState(Loaded* partial = nullptr) const;
  // Writes runner.json, then worker-token unless `token` is empty.
  core::Status SaveState(const State& s, const std::string& token) const;

 private:
  std::string path_;
};

// JELBO_RUNNER_DIR, else <config dir>/jelbo/runner.
core::Result<std::string> DefaultDir(const core::Env& env);

// A log larger than this moves aside as runner.log.1, the older ones to .2 and .3.
inline constexpr std::uint64_t kLogRotateSize = 8 * 1024 * 1024;
inline constexpr int kLogGenerations = 3;
// Opens runner.log for appending. A log larger than `limit` is moved aside at once, and again
// whenever the records written through the stream take it past the limit.
core::Result<std::unique_ptr<std::ostream>> openLog(const Dir& d,
                                                    std::uint64_t limit = kLogRotateSize);
// Claims the directory for this process: writes runner.pid and holds an exclusive lock on it
// until removePid, so a file left by a process that died proves nothing. Fails with
// ErrAlreadyRunning while another process holds the lock.
core::Status writePid(const Dir& d);
// Removes the pid file and releases the lock when this process holds it.
void removePid(const Dir& d);
// The process id in runner.pid, when it holds a positive number (locked or not).
std::optional<sys::Pid> ReadPid(const Dir& d);
// The process serving from the directory: the pid file's number while some process holds the
// file locked; nothing for a missing or stale file.
std::optional<sys::Pid> ServingPid(const Dir& d);
// Whether the process exists (one we may not signal exists too).
bool Alive(sys::Pid pid);
// Asks the process to stop as Ctrl-C does.
core::Status Interrupt(sys::Pid pid);

}  // namespace jelbo::runner
