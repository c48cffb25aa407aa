/*
 * Installs, stops, removes and describes the runner as a background service, through systemd on
 * Linux and launchd on macOS, and passes Windows requests on to the functions in detail. The
 * public functions choose by the goos string and reach the system tools only through the caller's
 * ServiceRunner, while ServicePaths decides which files are read and written. On Linux, the later
 * commands find out from the unit files on disk whether a system or a user service is meant, so
 * nothing else has to be remembered between calls. The last part runs a service body on a worker
 * thread while the calling thread takes controls from a queue and reports each change of state.
 */
#include "sys/service.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <thread>

namespace jelbo::sys {

namespace fs = std::filesystem;
using core::Error;
using core::fail;

namespace {

// Lowers the first letter so that the text fits in the middle of a message: "Permission denied"
// becomes "permission denied". A word that starts with two capitals, such as "IO error", is left
// alone.
std::string reasonOf(const std::error_code& ec) {
  std::string r = ec.message();
  if (r.size() > 1 && r[0] >= 'A' && r[0] <= 'Z' && !(r[1] >= 'A' && r[1] <= 'Z'))
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

// A path that cannot be examined counts as absent, since the error is dropped and exists() then
// gives false.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Writes a unit or property-list file with mode 0644, creating its directory with 0755.
core::Status writeFile(const std::string& path, const std::string& data) {
  fs::path p(path);
  std::error_code ec;
  fs::path dir = p.parent_path();
  // The mode is set only on a directory created here; one that already exists keeps its
  // permissions.
  if (!dir.empty() && !fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fail(core::wrapw(Error(reasonOf(ec)), "create {}: %w", dir.string()));
    fs::permissions(dir, fs::perms(0755), ec);
  }
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) {
      // Taken before any other call can change errno.
      int e = errno;
      return fail(core::wrapw(Error(reasonOf(std::error_code(e, std::generic_category()))),
                              "write {}: %w", path));
    }
    f << data;
    // Closed before the check, because buffered data may reach the disk only now and a full disk
    // would otherwise go unnoticed.
    f.close();
    if (!f) return fail(core::wrapw(Error("short write"), "write {}: %w", path));
  }
  // Set explicitly, since the mode of a new file depends on the umask and an existing file keeps
  // its old one.
  fs::permissions(p, fs::perms(0644), ec);
  if (ec) return fail(core::wrapw(Error(reasonOf(ec)), "write {}: %w", path));
  return {};
}

// A file that is already gone is a success: fs::remove reports that without setting an error.
core::Status removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(core::wrapw(Error(reasonOf(ec)), "remove {}: %w", path));
  return {};
}

// A null stream means that the caller wants no messages.
void say(std::ostream* out, const std::string& text) {
  if (out != nullptr) {
    *out << text << '\n';
    out->flush();
  }
}

// Goes through the input once, so the ampersands it adds are not escaped again: "R&D" becomes
// "R&amp;D".
std::string xmlEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '\'':
        o += "&#39;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&#34;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

// An empty directory gives the bare name, and a trailing slash is not doubled: "/a/" and "x" give
// "/a/x".
std::string joinUnder(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A service that cannot start (an executable it may not run, a runner that fails at once) is
// restarted by systemd every few seconds for ever; `systemctl restart` does not tell. Looking a
// little later does, and the status shows the journal's last lines on why.
core::Status checkStaysUp(const core::Context& ctx, const ServiceSpec& spec,
                          const ServiceRunner& run, std::vector<std::string> user) {
  // A Settle of zero or less switches the check off.
  if (spec.Settle.count() <= 0) return {};
  // The sleep reports false when the context ends first; the installation then fails with the
  // context's error, although the service has already been started.
  if (!ctx.sleepFor(spec.Settle)) return fail(ctx.err().value_or(core::Error(core::ErrCanceled)));
  std::vector<std::string> args = user;
  // `systemctl status` exits with a failure for a unit that is not active, so the failed command
  // is itself the answer. Without --no-pager it could wait for a key.
  for (const char* a : {"status", "--no-pager", "--lines=20", kServiceName}) args.push_back(a);
  if (auto st = run(ctx, "systemctl", args); !st)
    return fail(core::wrapw(st.error(), "the service {} does not keep running: %w", kServiceName));
  return {};
}

// Installs for the whole system or for the current user, as spec.System says. Each step stops the
// installation on failure and leaves the earlier ones in place; running it again repeats them.
core::Status installSystemd(const core::Context& ctx, const ServiceSpec& spec,
                            const ServiceRunner& run, std::ostream* out,
                            const ServicePaths& paths) {
  const std::string name = kServiceName;
  if (spec.System) {
    // Succeeds when the account exists already, so a second installation does not fail in useradd.
    if (!run(ctx, "id", {"-u", name})) {
      auto st = run(ctx, "useradd",
                    {"--system", "--home-dir", spec.Dir, "--shell", "/usr/sbin/nologin", name});
      if (!st) return fail(core::wrapw(st.error(), "create the {} account: %w", name));
    }
    // -a adds the group to those the account has; -G alone would replace them.
    if (!spec.Group.empty()) {
      auto st = run(ctx, "usermod", {"-aG", spec.Group, name});
      if (!st) return fail(core::wrapw(st.error(), "let {} use the container engine: %w", name));
    }
    if (auto st = run(ctx, "chown", {"-R", name + ":" + name, spec.Dir}); !st)
      return fail(core::wrapw(st.error(), "give {} its directory: %w", name));
    TRY(writeFile(paths.SystemUnit(), RenderSystemd(spec)));
    // The order counts: systemd has to read the new unit before it can enable it, and restart both
    // starts a stopped service and moves a running one to the new unit.
    for (const char* sub : {"daemon-reload", "enable", "restart"}) {
      std::vector<std::string> args{sub};
      // daemon-reload concerns the whole manager and takes no unit name.
      if (std::string_view(sub) != "daemon-reload") args.push_back(name);
      if (auto st = run(ctx, "systemctl", args); !st)
        return fail(core::wrapw(st.error(), "systemctl {}: %w", sub));
    }
    TRY(checkStaysUp(ctx, spec, run, {}));
    say(out,
        fmt::format("Installed the system service {}, running as {}. Logs: journalctl -u {} -f",
                    name, name, name));
    return {};
  }
  TRY(writeFile(paths.UserUnit(), RenderSystemd(spec)));
  for (const char* sub : {"daemon-reload", "enable", "restart"}) {
    std::vector<std::string> args{"--user", sub};
    if (std::string_view(sub) != "daemon-reload") args.push_back(name);
    if (auto st = run(ctx, "systemctl", args); !st)
      return fail(core::wrapw(st.error(),
                              "systemctl {}: %w (a user service needs a systemd user session; run "
                              "as root for a system service)",
                              sub));
  }
  TRY(checkStaysUp(ctx, spec, run, {"--user"}));
  // Lingering is a bonus: if it cannot be enabled the installation still succeeds, and the user is
  // told how to do it by hand.
  if (!run(ctx, "loginctl", {"enable-linger"}))
    say(out,
        "The service stops when you log out. To keep it running: sudo loginctl enable-linger "
        "$USER");
  say(out,
      fmt::format("Installed the user service {}. Logs: journalctl --user -u {} -f", name, name));
  return {};
}

core::Status installLaunchd(const core::Context& ctx, const ServiceSpec& spec,
                            const ServiceRunner& run, std::ostream* out,
                            const ServicePaths& paths) {
  (void)run(ctx, "launchctl", {"bootout", paths.Target()});
  // The agent was booted out above because launchd refuses to bootstrap a label that is still
  // loaded. On a first installation there is nothing to unload, so that result is ignored.
  TRY(writeFile(paths.Plist(), RenderLaunchd(spec)));
  if (auto st = run(ctx, "launchctl", {"bootstrap", paths.Domain(), paths.Plist()}); !st)
    return fail(core::wrapw(st.error(), "launchctl bootstrap: %w"));
  // -k ends an instance that bootstrap has already started and starts it anew.
  if (auto st = run(ctx, "launchctl", {"kickstart", "-k", paths.Target()}); !st)
    return fail(core::wrapw(st.error(), "launchctl kickstart: %w"));
  say(out, fmt::format("Installed the launchd agent {}, which starts when you log in. Logs: {}",
                       kLaunchdLabel, joinUnder(spec.Dir, "runner.log")));
  return {};
}

std::string statePart(bool running) {
  return running ? " (running)" : " (installed, not running)";
}

}  // namespace

// Root goes in front of every file path, so an empty Root gives the real locations and any other
// value moves the whole tree below it.
std::string ServicePaths::SystemUnit() const {
  return Root + "/etc/systemd/system/" + kServiceName + ".service";
}
std::string ServicePaths::UserUnit() const {
  return Root + Home + "/.config/systemd/user/" + kServiceName + ".service";
}
namespace {

// The installed systemd unit this user's commands look after. Root's is the system unit when
// there is one; anyone else cannot manage the system unit, so their own unit comes first.
struct InstalledUnit {
  std::string path;
  // True when systemctl has to be called with --user for this unit.
  bool user = false;
};
std::optional<InstalledUnit> installedUnit(const ServicePaths& paths) {
  bool system = exists(paths.SystemUnit());
  bool user = exists(paths.UserUnit());
  // With both units present, UID "1000" gets the user unit and UID "0" the system one. With only
  // one present it is used whatever the UID, so root may get a user unit and another user the
  // system unit.
  if (user && (!system || paths.UID != "0")) return InstalledUnit{paths.UserUnit(), true};
  if (system) return InstalledUnit{paths.SystemUnit(), false};
  return std::nullopt;
}

}  // namespace

std::string ServicePaths::Plist() const {
  return Root + Home + "/Library/LaunchAgents/" + kLaunchdLabel + ".plist";
}
std::string ServicePaths::Domain() const {
  // For UID "501" this gives "gui/501", the login session's domain; Target() adds the label to
  // name the agent within it.
  return "gui/" + UID;
}
std::string ServicePaths::Target() const {
  return Domain() + "/" + kLaunchdLabel;
}

// Quotes only where needed, and escapes backslashes and double quotes inside: a b"c becomes "a
// b\"c". ServiceRunnerDir() reverses this, so the two must be changed together.
std::string systemdQuote(std::string_view s) {
  if (s.find_first_of(" \t\"'\\") == std::string_view::npos) return std::string(s);
  std::string o = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') o += '\\';
    o += c;
  }
  return o + "\"";
}

std::string RenderSystemd(const ServiceSpec& spec) {
  const std::string name = kServiceName;
  std::string u;
  auto line = [&u](std::string_view l) {
    u += l;
    u += '\n';
  };
  line("[Unit]");
  line("Description=Jelbo runner (runs tests and agents in containers)");
  line("After=network-online.target");
  line("Wants=network-online.target");
  // Affects only the order of starting: the unit is neither tied to that service nor fails without
  // it.
  if (spec.System) line("After=docker.service");
  line("");
  line("[Service]");
  line("Type=simple");
  // A user unit runs under the user's own service manager and so names no account.
  if (spec.System) {
    line("User=" + name);
    line("Group=" + name);
    if (!spec.Group.empty()) line("SupplementaryGroups=" + spec.Group);
    line("NoNewPrivileges=true");
  }
  // ServiceRunnerDir() searches for exactly this prefix at the start of a line; a change here must
  // be made there too.
  line("Environment=JELBO_RUNNER_DIR=" + systemdQuote(spec.Dir));
  std::string exec = systemdQuote(spec.Executable);
  for (const std::string& a : serviceRunArgs(spec)) {
    exec += ' ';
    exec += systemdQuote(a);
  }
  line("ExecStart=" + exec);
  // Restarts after a clean exit as well as after a failure, but not after `systemctl stop`.
  line("Restart=always");
  line("RestartSec=5");
  // After this many seconds systemd kills what is left. The value has to leave enough time for
  // draining; a given StopTimeout is written as it is.
  line("TimeoutStopSec=" + (spec.StopTimeout.empty() ? std::string("330") : spec.StopTimeout));
  line("KillSignal=SIGINT");
  // The interrupt goes to the runner alone, which drains: sent to every process of the service
  // it would also reach the engine commands waiting on the runs and end those runs at once.
  line("KillMode=mixed");
  line("");
  line("[Install]");
  // A user manager has no multi-user.target, so its units are enabled under default.target.
  line(spec.System ? "WantedBy=multi-user.target" : "WantedBy=default.target");
  return u;
}

std::string RenderLaunchd(const ServiceSpec& spec) {
  std::string dir = xmlEscape(spec.Dir);
  std::string args;
  // Each argument becomes a complete line of its own, because the third placeholder below stands
  // on a line without any markup.
  for (const std::string& a : serviceRunArgs(spec))
    args += "    <string>" + xmlEscape(a) + "</string>\n";
  // The values fill the placeholders by position: label, executable, arguments, directory,
  // timeout, output file, error file. All that come from the spec are escaped first.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{}</string>\n"
      "{}"
      "  </array>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "    <key>JELBO_RUNNER_DIR</key>\n"
      "    <string>{}</string>\n"
      "  </dict>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <true/>\n"
      "  <key>ExitTimeOut</key>\n"
      "  <integer>{}</integer>\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>{}</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      kLaunchdLabel, xmlEscape(spec.Executable), args, dir,
      spec.StopTimeout.empty() ? std::string("330") : xmlEscape(spec.StopTimeout),
      xmlEscape(joinUnder(spec.Dir, "service.out")), xmlEscape(joinUnder(spec.Dir, "service.err")));
}

// The runner's directory is not among these arguments, since the unit and the property list pass
// it as JELBO_RUNNER_DIR. With a Drain of "5m" the result is: runner run --drain 5m.
std::vector<std::string> serviceRunArgs(const ServiceSpec& spec) {
  std::vector<std::string> args{"runner", "run"};
  if (!spec.Drain.empty()) args.insert(args.end(), {"--drain", spec.Drain});
  return args;
}

// Here the directory goes on the command line, as no environment setting accompanies it.
std::vector<std::string> windowsServiceArgs(const ServiceSpec& spec) {
  std::vector<std::string> args{"runner", "run", "--dir", spec.Dir, "--service"};
  if (!spec.Drain.empty()) args.insert(args.end(), {"--drain", spec.Drain});
  return args;
}

std::string npipePath(std::string_view endpoint) {
  constexpr std::string_view kScheme = "npipe://";
  if (!endpoint.starts_with(kScheme)) return "";
  std::string rest(endpoint.substr(kScheme.size()));
  for (char& c : rest)
    if (c == '/') c = '\\';
  // What follows the scheme is "//./pipe/NAME", or "./pipe/NAME" in the short form.
  std::size_t lead = rest.find_first_not_of('\\');
  // Nothing but slashes followed the scheme.
  if (lead == std::string::npos) return "";
  std::string path = "\\\\" + rest.substr(lead);
  // The prefix is 9 characters long, so a path of that size has no pipe name. A host other than
  // "." fails the prefix test, which leaves only pipes of this machine.
  if (!path.starts_with("\\\\.\\pipe\\") || path.size() <= 9) return "";
  return path;
}

core::Status InstallService(const core::Context& ctx, const std::string& goos,
                            const ServiceSpec& spec, const ServiceRunner& run, std::ostream* out,
                            const ServicePaths& paths) {
  if (goos == "linux") return installSystemd(ctx, spec, run, out, paths);
  if (goos == "darwin") return installLaunchd(ctx, spec, run, out, paths);
  if (goos == "windows") return detail::installWindows(spec, out);
  // An unknown system is an error here, whereas stopping and uninstalling return false for it, as
  // for a service that is not installed.
  return fail(core::wrapw(Error(ErrServiceUnsupported), "%w: {}", goos));
}

// Returns false when nothing is installed and true once the stop command has succeeded; a failing
// command is an error.
core::Result<bool> StopService(const core::Context& ctx, const std::string& goos,
                               const ServiceRunner& run, const ServicePaths& paths) {
  if (goos == "linux") {
    auto unit = installedUnit(paths);
    if (!unit) return false;
    std::vector<std::string> args{"stop", kServiceName};
    // The option has to come before the subcommand's arguments are read as a user request, so it
    // is put in front.
    if (unit->user) args.insert(args.begin(), "--user");
    TRY(run(ctx, "systemctl", args));
    return true;
  }
  if (goos == "darwin") {
    if (!exists(paths.Plist())) return false;
    // Unloads the agent but leaves its property list, so it can be loaded again with the command
    // from ServiceStartCommand().
    TRY(run(ctx, "launchctl", {"bootout", paths.Target()}));
    return true;
  }
  if (goos == "windows") return detail::stopWindows();
  return false;
}

core::Result<bool> UninstallService(const core::Context& ctx, const std::string& goos,
                                    const ServiceRunner& run, const ServicePaths& paths) {
  if (goos == "linux") {
    auto installed = installedUnit(paths);
    if (!installed) return false;
    std::vector<std::string> user;
    if (installed->user) user = {"--user"};
    const std::string& unit = installed->path;
    // Puts --user in front when the installed unit is a user unit, so that all steps speak to the
    // same manager.
    auto systemctl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), user.begin(), user.end());
      return run(ctx, "systemctl", args);
    };
    (void)systemctl({"disable", "--now", kServiceName});
    // Removed after disabling, which needs the unit file to find its links, and before the reload,
    // which makes systemd forget it. The results of both are ignored, so a service that is already
    // broken can still be removed.
    TRY(removeFile(unit));
    (void)systemctl({"daemon-reload"});
    return true;
  }
  if (goos == "darwin") {
    if (!exists(paths.Plist())) return false;
    (void)run(ctx, "launchctl", {"bootout", paths.Target()});
    // Deleted even if the agent was not loaded and the bootout failed; otherwise it would start
    // again at the next login.
    TRY(removeFile(paths.Plist()));
    return true;
  }
  if (goos == "windows") return detail::uninstallWindows();
  return false;
}

// An empty string means not installed. The running part rests only on whether the query succeeds,
// so a tool that cannot be run also reads as not running.
std::string ServiceState(const core::Context& ctx, const std::string& goos,
                         const ServiceRunner& run, const ServicePaths& paths) {
  const std::string name = kServiceName;
  if (goos == "linux") {
    auto unit = installedUnit(paths);
    if (!unit) return "";
    if (!unit->user)
      return "system service " + name +
             statePart(run(ctx, "systemctl", {"is-active", "--quiet", name}).has_value());
    return "user service " + name +
           statePart(run(ctx, "systemctl", {"--user", "is-active", "--quiet", name}).has_value());
  }
  if (goos == "darwin") {
    if (!exists(paths.Plist())) return "";
    return std::string("launchd agent ") + kLaunchdLabel +
           statePart(run(ctx, "launchctl", {"print", paths.Target()}).has_value());
  }
  if (goos == "windows") return detail::stateWindows();
  return "";
}

// Reads the directory back from the installed systemd unit, so that other commands use the same
// one as the service. Without a unit, or without the line in it, the result is empty.
std::string ServiceRunnerDir(const ServicePaths& paths) {
  if (auto unit = installedUnit(paths)) {
    std::ifstream in(unit->path);
    const std::string_view key = "Environment=JELBO_RUNNER_DIR=";
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(key)) continue;
      std::string v = line.substr(key.size());
      // systemdQuote() leaves simple values bare, so a value without quotes at both ends is
      // returned as it stands.
      if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
      // Undo systemdQuote.
      std::string out;
      // Runs between the outer quotes. A backslash is skipped and the character after it kept,
      // unless that is the closing quote: "a\\b" in the file gives a\b.
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
      }
      return out;
    }
    return "";
  }
  return "";
}

std::string ServiceStartCommand(const std::string& goos, const ServicePaths& paths) {
  const std::string name = kServiceName;
  if (goos == "windows") return "sc start " + name;
  // Uses bootstrap because StopService() unloads the agent, and an unloaded agent cannot be
  // started by its label.
  if (goos == "darwin") return "launchctl bootstrap " + paths.Domain() + " " + paths.Plist();
  // Without any unit the user form is given.
  if (auto unit = installedUnit(paths); unit && !unit->user) return "systemctl start " + name;
  return "systemctl --user start " + name;
}

// Called from the thread that receives controls; it only queues them, and the loop in
// executeService() acts on them in order.
void ServiceControls::push(ServiceControl c) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(c);
  }
  cv_.notify_all();
}

// Taking the lock for a moment matters: a waiter that has just found its condition false is then
// surely asleep before the notification is sent, and cannot miss it.
void ServiceControls::wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

bool ServiceControls::next(ServiceControl& c, const std::function<bool()>& stopWaiting) {
  std::unique_lock lock(mu_);
  // stopWaiting runs with mu_ held, so it must not call back into this object. What it reads may
  // change outside mu_, provided that wake() is called afterwards.
  cv_.wait(lock, [&] { return !queue_.empty() || stopWaiting(); });
  // Queued controls come first: false is returned only when the queue is empty and stopWaiting
  // says so.
  if (queue_.empty()) return false;
  c = queue_.front();
  queue_.pop_front();
  return true;
}

// Runs the body until it ends by itself or a stop is asked for, and returns the service's exit
// code.
std::uint32_t executeService(const core::Context& parent,
                             const std::function<core::Status(const core::Context&)>& body,
                             ServiceControls& controls,
                             const std::function<void(const ServiceReport&)>& report,
                             std::uint32_t stopWaitHintMs) {
  ServiceReport current{ServiceStatus::StartPending, false, 0, 0};
  report(current);
  // A context of its own, so that a stop cancels the body without cancelling the caller's context.
  core::Context ctx = parent.withCancel();

  // The body's result, handed over once; `ended` is read under the controls' wake-up.
  std::mutex mu;
  std::optional<core::Status> result;
  std::thread worker([&] {
    core::Status st = body(ctx);
    {
      // Released before wake() takes the controls' lock. next() takes the locks in the opposite
      // order, controls first and then mu, so holding both here could deadlock.
      std::lock_guard lock(mu);
      result = std::move(st);
    }
    controls.wake();
  });
  auto ended = [&] {
    std::lock_guard lock(mu);
    return result.has_value();
  };

  current = {ServiceStatus::Running, true, 0, 0};
  report(current);
  std::uint32_t code = 0;
  bool stopping = false;
  ServiceControl c{};
  while (!stopping && controls.next(c, ended)) {
    switch (c) {
      case ServiceControl::Interrogate:
        // Repeats the last report, as nothing has changed since.
        report(current);
        break;
      case ServiceControl::Stop:
      case ServiceControl::Shutdown:
        // The runner drains its runs; the manager is told to wait a little longer than that.
        current = {ServiceStatus::StopPending, false, stopWaitHintMs, 0};
        // Reported before cancelling, so the manager knows the longer wait before the body starts
        // to drain.
        report(current);
        ctx.cancel();
        stopping = true;
        break;
      case ServiceControl::Other:
        break;
    }
  }
  // Needed on both ways out of the loop: after a stop it waits for the draining to finish, and the
  // worker uses local variables that must outlive it.
  worker.join();
  // The worker is gone, so result can be read without the lock. Only a body that failed by itself
  // gives 1; an error after a requested stop still gives 0.
  if (!stopping && result && !*result) code = 1;
  return code;
}

}  // namespace jelbo::sys
