// The container engine's command line ("docker", "podman" or a path): one child process per
// command, secrets only in its environment, never in its arguments. The runner, the worker and
// the agent box all drive the engine through this one class.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "sys/process.hpp"

namespace jelbo::engine {

inline const core::Sentinel ErrDockerFailed{"docker command failed"};

// How much of an engine's standard error a message quotes.
inline constexpr std::size_t kStderrTail = 2000;

// Whether an engine command (its arguments, and its standard error) failed in a way known to
// pass: the same command a moment later works. Engine::output tries such a command again.
bool transientFailure(const std::vector<std::string>& args, std::string_view stderrText);
// How often Engine::output tries a command again after a transient failure.
inline constexpr int kTransientRetries = 2;

// Whether the engine itself depends on the variable (such values are passed on the command line
// and kept in the engine's environment).
bool engineVariable(std::string_view name);
// Standard error trimmed and cut to its last kStderrTail bytes.
std::string stderrTail(std::string_view err);
// Whether an engine command's standard error says the engine itself could not be reached (as
// opposed to a refusal of the command).
bool engineUnreachable(std::string_view stderrText);

// The environment every engine command gets: HOME, PATH, USER, TMPDIR, XDG_RUNTIME_DIR and the
// DOCKER_* variables of this process.
std::vector<std::string> baseEnv();

// Engines differ where their command lines do not agree: podman has no host-gateway keyword,
// refuses uid= and gid= on a tmpfs, and does not report out-of-memory kills.
enum class Kind { Docker, Podman };
std::string kindName(Kind kind);

class Engine {
 public:
  explicit Engine(std::string bin) : bin_(std::move(bin)) {}
  const std::string& bin() const { return bin_; }

  // Runs the engine with `args`; `env` is the child's whole environment (baseEnv() when unset).
  // Gives trimmed standard output, or "docker command failed: docker <sub>: <stderr tail>". A
  // transient failure is tried again, up to kTransientRetries times, after a short pause.
  core::Result<std::string> output(const core::Context& ctx,
                                   const std::optional<std::vector<std::string>>& env,
                                   const std::vector<std::string>& args) const;
  // The agent box's form: `input` (when not empty) is standard input and `env` is added to this
  // process's whole environment. Gives standard output trimmed of white space, or
  // "<bin> <first argument>: <stderr>: <exit status>".
  core::Result<std::string> Run(const core::Context& ctx, const std::string& input,
                                const std::map<std::string, std::string>& env,
                                const std::vector<std::string>& args) const;
  // The engine's outcome as it is, in the environment baseEnv(), for callers that read standard
  // error or feed standard input; only a command that could not be started is an error.
  core::Result<sys::Captured> capture(const core::Context& ctx,
                                      const std::vector<std::string>& args,
                                      std::string input = {}) const;

  // `version --format {{.Server.Version}}` with a 15-second deadline.
  core::Result<std::string> serverVersion(const core::Context& ctx) const;
  // Asks the engine once per command and remembers the answer.
  Kind kind(const core::Context& ctx) const;

  // Removes every container, network and volume carrying `label`; failures are ignored.
  void removeLabelled(const core::Context& ctx, const std::string& label) const;
  // Removes the probe networks (and their reach containers) of processes that have ended; a
  // live process's probe may be under way.
  void removeEndedProbes(const core::Context& ctx) const;
  // Removes each container of `ids` at once (no grace period) with its anonymous volumes,
  // whichever of them are already gone: one `rm -f -v` per container, side by side, since podman
  // removes none of the names it is given when one of them no longer exists. Failures are ignored.
  void removeContainers(const core::Context& ctx, const std::vector<std::string>& ids) const;
  // removeContainers of `id` under a 60-second deadline of its own.
  void remove(const std::string& id) const;

  // Called (from any thread) with the error of each command that failed because the engine
  // could not be reached at all; set before the engine is shared.
  void onUnreachable(std::function<void(const core::Error&)> f) { unreachable_ = std::move(f); }

 private:
  std::string bin_;
  std::function<void(const core::Error&)> unreachable_;
};

// The label of the sandbox probe's network and its reach container. Probes are shared by every
// process on the engine: only those of ended processes are swept.
inline constexpr const char* kProbeLabel = "space.jelbo.worker=probe";

// The user of sandbox containers, and of the services beside them (the egress proxy, the agent
// runtime).
inline constexpr std::string_view kSandboxUser = "10001:10001";
inline constexpr std::string_view kServiceUser = "10002:10002";
// The host user (and group) of a sandboxed run's test container: one of its own for each run,
// far above the machine's users and the ranges handed out for user namespaces, so that the
// kernel's per-user counts (inotify instances, keys, processes) of one run are never another's.
std::string runUser(std::string_view runId);

// What confines a container that runs code it was given: no writes outside its volumes and
// tmpfs mounts, no capabilities, no privilege gain, and an ordinary `user`.
std::vector<std::string> confined(std::string_view user);

// The capabilities a test keeps when it runs as its image's own user (reduced isolation):
// what installing packages and changing file owners need. No raw or packet sockets (with them
// a test on the host's network reads the runner's own traffic), no device nodes, no changes
// to capabilities.
std::vector<std::string> reducedCapabilities();

// A test container's output reaches the run's log through its agent: the engine keeps none of
// it, so a test's output never fills this machine's disk.
std::vector<std::string> noLog();
// A service container's log, which the worker reads, kept to a few MiB on the engine's disk.
std::vector<std::string> boundedLog(Kind kind);

// The seccomp filter of test containers on podman: `base` (podman's own default profile, empty
// when there is none) without what docker's default refuses to an unprivileged container:
// new namespaces (clone and unshare), the kernel's key store, and reading or writing another
// process's memory.
std::string testSeccomp(std::string_view base);
// testSeccomp() of the profile podman uses by default on this machine.
const std::string& podmanTestSeccomp();

// Whether this machine's kernel has IPv6 (containers can only turn it off where it exists).
bool ipv6Present();
// The --sysctl arguments that turn IPv6 off in a container on an internal network (its bridge
// has a link-local address where the host's IPv4 guard does not look); none without IPv6.
std::vector<std::string> noIPv6();

}  // namespace jelbo::engine
