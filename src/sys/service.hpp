// The runner as a service of the operating system: systemd units, launchd agents and the
// Windows service control manager. systemd and launchd are driven through their command lines;
// every path is joined under a root prefix so that tests can write under a temporary directory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace jelbo::sys {

inline const core::Sentinel ErrServiceUnsupported{
    "installing a service is not supported on this system"};
inline const core::Sentinel ErrServiceNotRunning{"the service is not running"};

// The service, unit and account name.
inline constexpr const char* kServiceName = "jelbo-runner";
inline constexpr const char* kLaunchdLabel = "space.jelbo.runner";
inline constexpr const char* kWindowsDisplayName = "Jelbo runner";
inline constexpr const char* kWindowsDescription = "Runs Jelbo tests and agents in containers";

// What every installer needs.
struct ServiceSpec {
  std::string Executable;   // absolute path of the copy the service runs
  std::string Dir;          // the runner directory
  std::string StopTimeout;  // seconds, in decimal; empty: 330
  bool System = false;      // Linux: a system service under its own account
  std::string Group;        // Linux system service: a supplementary group, or empty
  // How long the service drains its runs when stopped, as `runner run --drain` takes it; empty
  // leaves the service at its default.
  std::string Drain;
  // systemd: how long after starting the service it must still be running for the installation
  // to count; zero skips the check.
  std::chrono::milliseconds Settle{0};
};

// The directory a system service keeps its runner in when none was chosen: one its account can
// reach, unlike a superuser's home.
inline constexpr const char* kSystemServiceDir = "/var/lib/jelbo-runner";

// Refuses a runner directory that the system service's account could not reach: every existing
// directory on the way to it must let other users pass. Directories still to be made are made
// passable.
core::Status checkServiceCanReach(const std::string& dir);

// Where the service definitions live.
struct ServicePaths {
  std::string Root;  // prefix of every path below; empty in normal use
  std::string Home;
  std::string UID;  // empty when the user database has none

  std::string SystemUnit() const;
  std::string UserUnit() const;
  std::string Plist() const;
  // gui/<uid>, and the agent within it.
  std::string Domain() const;
  std::string Target() const;
};

// The current user's home (user database, else $HOME; on Windows the profile folder) and numeric
// id (none on Windows), under no root prefix.
ServicePaths DefaultServicePaths();

// Whether this process has the system's full rights: the superuser, or on Windows an elevated
// administrator.
bool isSuperuser();

// Windows: whether the LocalSystem account, as which the service runs, may read and write the
// named pipe `pipe` (\\.\pipe\NAME), judged from the pipe's access list. ErrNoSuchFile when
// no such pipe is served. An error elsewhere.
core::Result<bool> pipeOpenToLocalSystem(const std::string& pipe);
// The same judgement of a security descriptor given in the system's text form (SDDL).
core::Result<bool> securityOpenToLocalSystem(const std::string& sddl);
// The pipe path of an engine endpoint "npipe:////./pipe/NAME" (slashes either way); empty
// for an endpoint of another kind.
std::string npipePath(std::string_view endpoint);

// Runs a service tool (systemctl, launchctl, useradd, ...); a failure carries the command line
// and its output.
using ServiceRunner = std::function<core::Status(const core::Context& ctx, const std::string& name,
                                                 const std::vector<std::string>& args)>;

// A value for a unit file line: unchanged unless it holds blanks, quotes or backslashes.
std::string systemdQuote(std::string_view s);
// The unit file text; the system variant when spec.System.
std::string RenderSystemd(const ServiceSpec& spec);
// The launchd property list text.
std::string RenderLaunchd(const ServiceSpec& spec);
// The arguments of the service's command line after the executable, for the systemd and launchd
// services.
std::vector<std::string> serviceRunArgs(const ServiceSpec& spec);
// The Windows service's arguments after the executable.
std::vector<std::string> windowsServiceArgs(const ServiceSpec& spec);

// Installs (or reinstalls) and starts the service on `goos`. Messages go to `out` when it is not
// null.
core::Status InstallService(const core::Context& ctx, const std::string& goos,
                            const ServiceSpec& spec, const ServiceRunner& run, std::ostream* out,
                            const ServicePaths& paths);
// Stops the installed service: whether one was found. An error means one was found.
core::Result<bool> StopService(const core::Context& ctx, const std::string& goos,
                               const ServiceRunner& run, const ServicePaths& paths);
// Stops and removes the installed service: whether one was found. An error means one was found.
core::Result<bool> UninstallService(const core::Context& ctx, const std::string& goos,
                                    const ServiceRunner& run, const ServicePaths& paths);
// One line on the installed service and whether it runs; empty when none is installed.
std::string ServiceState(const core::Context& ctx, const std::string& goos,
                         const ServiceRunner& run, const ServicePaths& paths);
// The runner directory an installed systemd unit serves (the system unit's, else the user's);
// empty when neither is installed or names none.
std::string ServiceRunnerDir(const ServicePaths& paths);
// The command that starts the installed service again after a stop.
std::string ServiceStartCommand(const std::string& goos, const ServicePaths& paths);

// What the Windows service reports to its manager.
enum class ServiceStatus { StartPending, Running, StopPending, Stopped };
struct ServiceReport {
  ServiceStatus status = ServiceStatus::StartPending;
  bool acceptsStop = false;      // takes the stop and shutdown controls
  std::uint32_t waitHintMs = 0;  // how long the manager should wait for the next report
  std::uint32_t exitCode = 0;
};
enum class ServiceControl { Stop, Shutdown, Interrogate, Other };

// Control requests from the service manager, handed from its thread to the service's.
class ServiceControls {
 public:
  void push(ServiceControl c);
  // The next request, or nothing once `stopWaiting` is true after a wake-up.
  bool next(ServiceControl& c, const std::function<bool()>& stopWaiting);
  // Wakes a waiting next() so that it looks at its condition again.
  void wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceControl> queue_;
};

// The service's life: reports starting, runs `body` in its own thread with a context that a
// stop or shutdown request cancels, reports running and answers controls until the body ends.
// Gives the service's exit code: 0 after a requested stop, else 1 when the body failed. The
// final stopped report is the caller's. A stop is reported with `stopWaitHintMs`: how long the
// body may take to drain.
std::uint32_t executeService(const core::Context& parent,
                             const std::function<core::Status(const core::Context&)>& body,
                             ServiceControls& controls,
                             const std::function<void(const ServiceReport&)>& report,
                             std::uint32_t stopWaitHintMs = 360000);

// Runs `body` as the Windows service when the service manager started this process: whether it
// did, and the body's error. Elsewhere (or when that cannot be told) false and the check's error.
struct AsServiceResult {
  bool asService = false;
  core::Status status;
};
AsServiceResult RunAsWindowsService(const std::function<core::Status(const core::Context&)>& body,
                                    std::uint32_t stopWaitHintMs = 360000);

namespace detail {
// The Windows service manager side; on other systems these find nothing and install nothing.
core::Status installWindows(const ServiceSpec& spec, std::ostream* out);
core::Result<bool> stopWindows();
core::Result<bool> uninstallWindows();
std::string stateWindows();
}  // namespace detail

}  // namespace jelbo::sys
