// Service definitions and the exact service tool commands, under a temporary root prefix.
#ifndef _WIN32

#include "sys/service.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include "sys/process.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace jelbo::sys {
namespace {

namespace fs = std::filesystem;

// Records every command and fails the ones listed.
struct FakeTools {
  // Holds the command lines in call order, the name and arguments joined by single spaces. Tests
  // compare the whole vector, so an extra, missing or reordered command shows. An argument that
  // itself holds a space looks the same here as two arguments.
  std::vector<std::string> ran;
  // Matched exactly: an entry "systemctl stop jelbo-runner" leaves "systemctl --user stop
  // jelbo-runner" succeeding.
  std::set<std::string> failing;  // whole command lines

  // The returned function captures this object by pointer, so the FakeTools must outlive it and
  // stay where it is. Runners made by repeated calls share the same log and the same failures.
  ServiceRunner runner() {
    return [this](const core::Context&, const std::string& name,
                  const std::vector<std::string>& args) -> core::Status {
      std::string line = name;
      for (const auto& a : args) line += " " + a;
      // Logged before the failure check, so a failed command is in the log too. InstallFailures
      // depends on this when it looks for the failing command at the end of the log.
      ran.push_back(line);
      // The fixed tail ": exit status 1: no" is what the expected messages further down end with
      // or contain; changing it means changing them as well.
      if (failing.contains(line)) return core::fail(core::Error(line + ": exit status 1: no"));
      return {};
    };
  }
};

// Gives each test a fresh directory that stands in for the file system root, so unit files are
// written below it instead of into the machine's real /etc or a real home.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/jelbo-service-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Root prefix, home directory and user id. Files land under the prefix plus the home, such as
    // root + "/home/ada/.config/systemd/user". The id appears in launchd targets such as gui/1000,
    // and being other than "0" it selects the user's own unit when a system unit exists too.
    paths = {root, "/home/ada", "1000"};
  }
  void TearDown() override { fs::remove_all(root); }

  // A file that cannot be opened reads as an empty string, so a missing unit shows up as a failed
  // comparison with the rendered text.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode(const std::string& path) {
    // Zeroed first, so a path that stat cannot find yields mode 0 and fails the comparison instead
    // of reading indeterminate memory.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type but keeps the setuid, setgid and sticky bits: 0100644 for a regular file
    // becomes 0644, and a stray special bit would still be noticed.
    return st.st_mode & 07777;
  }
  // Makes the missing parent directories and replaces whatever the file held with "x". It is
  // enough where the presence of a service file matters and its content does not.
  void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }

  // The values are positional: executable, Dir, StopTimeout, System, Group, Drain, Settle. An
  // empty Drain adds no option to the command line, and a zero Settle leaves out the status check
  // after the start.
  ServiceSpec spec(bool system = false, std::string group = "") {
    return {"/srv/runner/bin/jelbo", "/srv/runner", "360", system, std::move(group), "", {}};
  }

  std::string root;
  ServicePaths paths;
  FakeTools tools;
  core::Context ctx;
};

// A space, a tab or either kind of quote puts the value in double quotes. Inside them backslashes
// and double quotes gain a backslash, while an apostrophe and a tab stay as they are. So C:\runner
// dir becomes "C:\\runner dir", and /srv/runner is returned unchanged.
TEST_F(ServiceTest, SystemdQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/srv/runner", "/srv/runner"},
      {"/srv/my runner", "\"/srv/my runner\""},
      {"C:\\runner dir", "\"C:\\\\runner dir\""},
      {"/srv/say \"hi\"", "\"/srv/say \\\"hi\\\"\""},
      {"/srv/it's", "\"/srv/it's\""},
      {"/srv/tab\there", "\"/srv/tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(systemdQuote(c.in), c.want) << c.in;
}

// Compares complete unit texts, so the order of the lines and the blank lines between sections are
// fixed as well as the values.
TEST_F(ServiceTest, SystemdUnits) {
  EXPECT_EQ(RenderSystemd(spec()),
            "[Unit]\n"
            "Description=Jelbo runner (runs tests and agents in containers)\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "Environment=JELBO_RUNNER_DIR=/srv/runner\n"
            "ExecStart=/srv/runner/bin/jelbo runner run\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "TimeoutStopSec=360\n"
            "KillSignal=SIGINT\n"
            "KillMode=mixed\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");

  // The empty StopTimeout yields TimeoutStopSec=330. The docker group adds both
  // After=docker.service and SupplementaryGroups. The space in the path forces quotes, which go
  // around the variable's value and the executable alone, not around the whole assignment or
  // command.
  ServiceSpec s{"/var/lib/my runner/bin/jelbo", "/var/lib/my runner", "", true, "docker", "", {}};
  EXPECT_EQ(RenderSystemd(s),
            "[Unit]\n"
            "Description=Jelbo runner (runs tests and agents in containers)\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "After=docker.service\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=jelbo-runner\n"
            "Group=jelbo-runner\n"
            "SupplementaryGroups=docker\n"
            "NoNewPrivileges=true\n"
            "Environment=JELBO_RUNNER_DIR=\"/var/lib/my runner\"\n"
            "ExecStart=\"/var/lib/my runner/bin/jelbo\" runner run\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "TimeoutStopSec=330\n"
            "KillSignal=SIGINT\n"
            "KillMode=mixed\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  // Without a group the line must vanish altogether, rather than be written with an empty value.
  s.Group.clear();
  EXPECT_EQ(RenderSystemd(s).find("SupplementaryGroups"), std::string::npos);
}

TEST_F(ServiceTest, LaunchdPropertyList) {
  // The directory carries all five characters that XML escapes. The quotes come out as numeric
  // references, &#34; and &#39;, the others as named ones, and the escaping applies to the two log
  // paths as well as to the program and the variable.
  ServiceSpec s{"/Users/ada/R&D/bin/jelbo", "/Users/ada/R&D <\"x'>", "360", false, "", "", {}};
  EXPECT_EQ(RenderLaunchd(s),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>space.jelbo.runner</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Users/ada/R&amp;D/bin/jelbo</string>\n"
            "    <string>runner</string>\n"
            "    <string>run</string>\n"
            "  </array>\n"
            "  <key>EnvironmentVariables</key>\n"
            "  <dict>\n"
            "    <key>JELBO_RUNNER_DIR</key>\n"
            "    <string>/Users/ada/R&amp;D &lt;&#34;x&#39;&gt;</string>\n"
            "  </dict>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <true/>\n"
            "  <key>ExitTimeOut</key>\n"
            "  <integer>360</integer>\n"
            "  <key>StandardOutPath</key>\n"
            "  <string>/Users/ada/R&amp;D &lt;&#34;x&#39;&gt;/service.out</string>\n"
            "  <key>StandardErrorPath</key>\n"
            "  <string>/Users/ada/R&amp;D &lt;&#34;x&#39;&gt;/service.err</string>\n"
            "</dict>\n"
            "</plist>\n");
}

// A drain chosen at installation reaches the service's command line on every system; without
// one the service keeps its default.
TEST_F(ServiceTest, TheDrainTravelsOnTheCommandLine) {
  ServiceSpec s = spec();
  // The newline closes the search text, so an option added after "run" would make this fail. A
  // search for the command alone would still match.
  EXPECT_NE(RenderSystemd(s).find("ExecStart=/srv/runner/bin/jelbo runner run\n"),
            std::string::npos);
  // The Windows service receives its directory as --dir, whereas the unit and the property list
  // pass it in JELBO_RUNNER_DIR.
  EXPECT_EQ(windowsServiceArgs(s),
            (std::vector<std::string>{"runner", "run", "--dir", "/srv/runner", "--service"}));
  // The two fields are set separately: 1m30s is 90 seconds, and the stop timeout of 150 leaves 60
  // seconds beyond it. Drain goes out as written, StopTimeout as a bare number.
  s.Drain = "1m30s";
  s.StopTimeout = "150";
  EXPECT_NE(RenderSystemd(s).find("ExecStart=/srv/runner/bin/jelbo runner run --drain 1m30s\n"),
            std::string::npos);
  EXPECT_NE(RenderSystemd(s).find("TimeoutStopSec=150\n"), std::string::npos);
  std::string plist = RenderLaunchd(s);
  // The closing array tag is part of the search, which proves that the option and its value are
  // the last arguments, each in a string of its own.
  EXPECT_NE(plist.find("    <string>run</string>\n"
                       "    <string>--drain</string>\n"
                       "    <string>1m30s</string>\n"
                       "  </array>\n"),
            std::string::npos)
      << plist;
  EXPECT_NE(plist.find("<integer>150</integer>"), std::string::npos);
  EXPECT_EQ(windowsServiceArgs(s),
            (std::vector<std::string>{"runner", "run", "--dir", "/srv/runner", "--service",
                                      "--drain", "1m30s"}));
}

TEST_F(ServiceTest, ASystemServiceDirectoryMustBeReachable) {
  fs::create_directories(root + "/open/deeper");
  fs::create_directories(root + "/closed");
  // mkdtemp creates its directory with mode 0700, which would close every path below it. The modes
  // are set explicitly so that the closed directory is the sole obstacle, whatever the umask.
  fs::permissions(root, fs::perms(0755));
  fs::permissions(root + "/open", fs::perms(0755));
  fs::permissions(root + "/closed", fs::perms(0700));
  // An empty problem means the directory is accepted; otherwise it is a piece of the expected
  // error. Directories that do not exist yet raise no objection, as /open/not/made/yet/runner
  // shows, but an existing closed parent does, even several levels up as in /closed/a/b.
  struct Case {
    std::string dir, problem;
  } cases[] = {
      {root + "/open/runner", ""},
      {root + "/open/deeper/runner", ""},
      {root + "/open/not/made/yet/runner", ""},
      // The runner's own directory is given to the account, whatever its mode.
      {root + "/closed", ""},
      {root + "/closed/runner",
       "the service account jelbo-runner cannot reach " + root + "/closed/runner: " + root +
           "/closed is closed to other users (mode 0700); choose a directory it can reach with "
           "--dir, such as /var/lib/jelbo-runner"},
      {root + "/closed/a/b", root + "/closed is closed to other users"},
      {"runner", "a system service needs an absolute runner directory, not runner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto st = checkServiceCanReach(c.dir);
    if (c.problem.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.problem), std::string::npos) << st.error().text();
  }
}

// systemd itself reads both variants, with a directory and an executable that need quoting (it
// refuses quote characters in an executable name however they are written).
TEST_F(ServiceTest, SystemdAcceptsTheUnits) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string dir = root + "/my runner";
  fs::create_directories(dir + "/bin");
  // verify also checks that the program in ExecStart exists and can be executed, so a real binary
  // is placed at the path with the space.
  fs::copy_file("/bin/true", dir + "/bin/jelbo");
  for (bool system : {false, true}) {
    SCOPED_TRACE(system ? "system" : "user");
    ServiceSpec s{dir + "/bin/jelbo", dir, "360", system, system ? "docker" : "", "", {}};
    std::string unit = root + "/jelbo-runner.service";
    // The temporary stream is closed at the end of this statement, so the whole unit is on disk
    // before systemd-analyze reads it. Truncating replaces the unit of the previous round.
    std::ofstream(unit, std::ios::trunc) << RenderSystemd(s);
    auto r = runCapture({"systemd-analyze", "verify", "--man=no", unit});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->status.success()) << r->out << r->err;
    // systemd-analyze can print a warning and still exit with success, so its error output has to
    // be empty too.
    EXPECT_EQ(r->err, "");
  }
}

// Every installation here succeeds. The listed failures are ones it absorbs: a failed "id -u"
// leads to useradd, a failed bootout is passed over, and a failed enable-linger adds a hint to the
// output.
TEST_F(ServiceTest, InstallCommandSequences) {
  struct Case {
    std::string name, goos;
    ServiceSpec spec;
    std::set<std::string> failing;
    std::vector<std::string> want;
    std::string file, out;
  } cases[] = {
      {"systemd user",
       "linux",
       spec(),
       {},
       {"systemctl --user daemon-reload", "systemctl --user enable jelbo-runner",
        "systemctl --user restart jelbo-runner", "loginctl enable-linger"},
       "/home/ada/.config/systemd/user/jelbo-runner.service",
       "Installed the user service jelbo-runner. Logs: journalctl --user -u jelbo-runner -f\n"},
      {"systemd user without lingering",
       "linux",
       spec(),
       {"loginctl enable-linger"},
       {"systemctl --user daemon-reload", "systemctl --user enable jelbo-runner",
        "systemctl --user restart jelbo-runner", "loginctl enable-linger"},
       "/home/ada/.config/systemd/user/jelbo-runner.service",
       "The service stops when you log out. To keep it running: sudo loginctl enable-linger "
       "$USER\n"
       "Installed the user service jelbo-runner. Logs: journalctl --user -u jelbo-runner -f\n"},
      {"systemd system, new account",
       "linux",
       spec(true, "docker"),
       {"id -u jelbo-runner"},
       {"id -u jelbo-runner",
        "useradd --system --home-dir /srv/runner --shell /usr/sbin/nologin jelbo-runner",
        "usermod -aG docker jelbo-runner", "chown -R jelbo-runner:jelbo-runner /srv/runner",
        "systemctl daemon-reload", "systemctl enable jelbo-runner",
        "systemctl restart jelbo-runner"},
       "/etc/systemd/system/jelbo-runner.service",
       "Installed the system service jelbo-runner, running as jelbo-runner. Logs: journalctl -u "
       "jelbo-runner -f\n"},
      {"systemd system, existing account, no group",
       "linux",
       spec(true),
       {},
       {"id -u jelbo-runner", "chown -R jelbo-runner:jelbo-runner /srv/runner",
        "systemctl daemon-reload", "systemctl enable jelbo-runner",
        "systemctl restart jelbo-runner"},
       "/etc/systemd/system/jelbo-runner.service",
       "Installed the system service jelbo-runner, running as jelbo-runner. Logs: journalctl -u "
       "jelbo-runner -f\n"},
      {"launchd",
       "darwin",
       spec(),
       {"launchctl bootout gui/1000/space.jelbo.runner"},
       {"launchctl bootout gui/1000/space.jelbo.runner",
        "launchctl bootstrap gui/1000 " + root +
            "/home/ada/Library/LaunchAgents/space.jelbo.runner.plist",
        "launchctl kickstart -k gui/1000/space.jelbo.runner"},
       "/home/ada/Library/LaunchAgents/space.jelbo.runner.plist",
       "Installed the launchd agent space.jelbo.runner, which starts when you log in. Logs: "
       "/srv/runner/runner.log\n"},
  };
  // Not const, because the second installation below changes the case's Settle and its expected
  // commands.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what earlier cases made, so the mode checks look at a file and a directory created by
    // this installation.
    fs::remove_all(root + "/etc");
    fs::remove_all(root + "/home");
    FakeTools t;
    t.failing = c.failing;
    std::ostringstream out;
    auto st = InstallService(ctx, c.goos, c.spec, t.runner(), &out, paths);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(t.ran, c.want);
    EXPECT_EQ(out.str(), c.out);
    std::string file = root + c.file;
    // The content is compared with the renderer's own output; the rendering tests above pin the
    // actual text.
    EXPECT_EQ(read(file), c.goos == "darwin" ? RenderLaunchd(c.spec) : RenderSystemd(c.spec));
    EXPECT_EQ(mode(file), 0644u);
    // Checks the directory that directly holds the file, such as systemd/user, not the ones above
    // it.
    EXPECT_EQ(mode(fs::path(file).parent_path().string()), 0755u);

    // With a settling time a systemd service is looked at once more after its start.
    if (c.goos != "linux") continue;
    // This installs again over the files just written, so it also shows that a repeated
    // installation issues the same commands.
    t.ran.clear();
    // A nonzero time turns the status check on, and one millisecond keeps the test quick.
    c.spec.Settle = std::chrono::milliseconds(1);
    st = InstallService(ctx, c.goos, c.spec, t.runner(), nullptr, paths);
    ASSERT_TRUE(st) << st.error().text();
    std::string user = c.spec.System ? "" : "--user ";
    auto restart =
        std::find(c.want.begin(), c.want.end(), "systemctl " + user + "restart jelbo-runner");
    ASSERT_NE(restart, c.want.end());
    // The status check belongs directly after the restart. For a user service it therefore comes
    // before enable-linger: daemon-reload, enable, restart, status, enable-linger. The insertion
    // invalidates the iterator, which is not used afterwards.
    c.want.insert(restart + 1, "systemctl " + user + "status --no-pager --lines=20 jelbo-runner");
    EXPECT_EQ(t.ran, c.want);
  }
}

// Each case breaks one command. The error must name the step and carry the tool's own message, and
// the installation must stop there.
TEST_F(ServiceTest, InstallFailures) {
  struct Case {
    std::string name, goos;
    bool system;
    std::string failing, want;
  } cases[] = {
      {"user session missing", "linux", false, "systemctl --user enable jelbo-runner",
       "systemctl enable: systemctl --user enable jelbo-runner: exit status 1: no (a user service "
       "needs a systemd user session; run as root for a system service)"},
      {"account", "linux", true,
       "useradd --system --home-dir /srv/runner --shell /usr/sbin/nologin jelbo-runner",
       "create the jelbo-runner account: useradd --system --home-dir /srv/runner --shell "
       "/usr/sbin/nologin jelbo-runner: exit status 1: no"},
      {"group", "linux", true, "usermod -aG docker jelbo-runner",
       "let jelbo-runner use the container engine: usermod -aG docker jelbo-runner: exit status "
       "1: no"},
      {"chown", "linux", true, "chown -R jelbo-runner:jelbo-runner /srv/runner",
       "give jelbo-runner its directory: chown -R jelbo-runner:jelbo-runner /srv/runner: exit "
       "status 1: no"},
      {"restart", "linux", true, "systemctl restart jelbo-runner",
       "systemctl restart: systemctl restart jelbo-runner: exit status 1: no"},
      {"kickstart", "darwin", false, "launchctl kickstart -k gui/1000/space.jelbo.runner",
       "launchctl kickstart: launchctl kickstart -k gui/1000/space.jelbo.runner: exit status 1: "
       "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools t;
    // useradd runs only when the account lookup fails, so the account case needs both failures.
    // The other cases drop the lookup's failure and so go past the account's creation.
    t.failing = {c.failing, "id -u jelbo-runner"};
    if (c.name != "account") t.failing.erase("id -u jelbo-runner");
    auto st = InstallService(ctx, c.goos, spec(c.system, "docker"), t.runner(), nullptr, paths);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    // The failing command is the last one logged, so no later step was attempted.
    EXPECT_EQ(t.ran.back(), c.failing);
  }

  // An unknown system is refused before any command runs, and the error can be recognised by its
  // kind as well as by its text.
  auto st = InstallService(ctx, "plan9", spec(), tools.runner(), nullptr, paths);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), ErrServiceUnsupported));
  EXPECT_EQ(st.error().text(), "installing a service is not supported on this system: plan9");
  EXPECT_TRUE(tools.ran.empty());

  // A service that does not keep running after its start fails the installation, with what
  // systemd says about it.
  for (bool system : {true, false}) {
    SCOPED_TRACE(system ? "system" : "user");
    FakeTools t;
    // Has to equal the installer's command line to the character, or nothing would fail and the
    // installation would succeed.
    std::string status = std::string("systemctl ") + (system ? "" : "--user ") +
                         "status --no-pager --lines=20 jelbo-runner";
    t.failing = {status};
    ServiceSpec s = spec(system);
    s.Settle = std::chrono::milliseconds(1);
    st = InstallService(ctx, "linux", s, t.runner(), nullptr, paths);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "the service jelbo-runner does not keep running: " + status + ": exit status 1: no");
    // For the user service this also shows that enable-linger is not reached once the check has
    // failed.
    EXPECT_EQ(t.ran.back(), status);
  }

  // A unit directory that cannot be made names it.
  fs::remove_all(root + "/etc");
  // Puts a regular file where a directory is needed. Creating the directory then fails for root
  // too, which permission bits would not ensure.
  touch(root + "/etc/systemd");
  st = InstallService(ctx, "linux", spec(true), tools.runner(), nullptr, paths);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("create " + root + "/etc/systemd/system: "))
      << st.error().text();
}

// Takes each kind of service through its life: absent, running, installed but not running,
// stopped, failing to stop, and removed. Stop and uninstall have three outcomes: false when
// nothing is installed, true when done, and an error.
TEST_F(ServiceTest, StopUninstallAndState) {
  struct Case {
    std::string name, goos, file;
    std::vector<std::string> stop, uninstall;
    std::string state, stateCommand, start;
  } cases[] = {
      {"systemd system",
       "linux",
       "/etc/systemd/system/jelbo-runner.service",
       {"systemctl stop jelbo-runner"},
       {"systemctl disable --now jelbo-runner", "systemctl daemon-reload"},
       "system service jelbo-runner",
       "systemctl is-active --quiet jelbo-runner",
       "systemctl start jelbo-runner"},
      {"systemd user",
       "linux",
       "/home/ada/.config/systemd/user/jelbo-runner.service",
       {"systemctl --user stop jelbo-runner"},
       {"systemctl --user disable --now jelbo-runner", "systemctl --user daemon-reload"},
       "user service jelbo-runner",
       "systemctl --user is-active --quiet jelbo-runner",
       "systemctl --user start jelbo-runner"},
      {"launchd",
       "darwin",
       "/home/ada/Library/LaunchAgents/space.jelbo.runner.plist",
       {"launchctl bootout gui/1000/space.jelbo.runner"},
       {"launchctl bootout gui/1000/space.jelbo.runner"},
       "launchd agent space.jelbo.runner",
       "launchctl print gui/1000/space.jelbo.runner",
       "launchctl bootstrap gui/1000 " + root +
           "/home/ada/Library/LaunchAgents/space.jelbo.runner.plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = root + c.file;
    FakeTools t;
    // Nothing installed: nothing runs.
    EXPECT_EQ(StopService(ctx, c.goos, t.runner(), paths), false);
    EXPECT_EQ(UninstallService(ctx, c.goos, t.runner(), paths), false);
    EXPECT_EQ(ServiceState(ctx, c.goos, t.runner(), paths), "");
    EXPECT_TRUE(t.ran.empty());

    // The file holds just "x", so its presence alone makes the service count as installed. Whether
    // it runs is taken from the exit status of the state command.
    touch(file);
    EXPECT_EQ(ServiceState(ctx, c.goos, t.runner(), paths), c.state + " (running)");
    // A failing state command means "not running" and is not reported as an error.
    t.failing = {c.stateCommand};
    EXPECT_EQ(ServiceState(ctx, c.goos, t.runner(), paths), c.state + " (installed, not running)");
    // For launchd, stopping is a bootout, which unloads the agent, so the start command has to
    // bootstrap the property list again.
    EXPECT_EQ(ServiceStartCommand(c.goos, paths), c.start);
    // Drops the state queries, so that the log compared below holds the stop command alone.
    t.ran.clear();
    EXPECT_EQ(StopService(ctx, c.goos, t.runner(), paths), true);
    EXPECT_EQ(t.ran, c.stop);

    t.failing = {c.stop[0]};
    auto stopped = StopService(ctx, c.goos, t.runner(), paths);
    ASSERT_FALSE(stopped);
    // The tool's error comes through unchanged, without the step prefix that installation errors
    // carry.
    EXPECT_EQ(stopped.error().text(), c.stop[0] + ": exit status 1: no");

    // Failures of the commands around the removal do not stop it.
    t.ran.clear();
    // Makes every command of the removal fail at once; all of them must still be tried and the
    // file must still go.
    t.failing = {c.uninstall.begin(), c.uninstall.end()};
    EXPECT_EQ(UninstallService(ctx, c.goos, t.runner(), paths), true);
    EXPECT_EQ(t.ran, c.uninstall);
    EXPECT_FALSE(fs::exists(file));
  }
  // On systems without a service handled here the answer is false, as if nothing were installed,
  // whereas InstallService reports an error for an unknown system.
  EXPECT_EQ(StopService(ctx, "freebsd", tools.runner(), paths), false);
  EXPECT_EQ(UninstallService(ctx, "windows", tools.runner(), paths), false);
  EXPECT_TRUE(tools.ran.empty());
}

TEST_F(ServiceTest, TheDirectoryAnInstalledUnitServes) {
  EXPECT_EQ(ServiceRunnerDir(paths), "");
  // Renders a unit and reads the directory back, so the reader must undo the quoting. C:\runner
  // dir stands in the unit as "C:\\runner dir" and has to return with a single backslash.
  for (const std::string dir : {"/srv/runner", "/srv/my \"runner\"", "C:\\runner dir"}) {
    SCOPED_TRACE(dir);
    ServiceSpec s = spec();
    s.Dir = dir;
    // Called for the parent directories it makes; the next line replaces the content with a real
    // unit.
    touch(paths.UserUnit());
    std::ofstream(paths.UserUnit(), std::ios::trunc) << RenderSystemd(s);
    EXPECT_EQ(ServiceRunnerDir(paths), dir);
  }
  // With a system unit beside it, root's commands look after the system unit; a user's own.
  ServiceSpec s = spec(true);
  s.Dir = "/var/lib/jelbo-runner";
  touch(paths.SystemUnit());
  std::ofstream(paths.SystemUnit(), std::ios::trunc) << RenderSystemd(s);
  // The user's unit still holds the directory from the loop's last round.
  EXPECT_EQ(ServiceRunnerDir(paths), "C:\\runner dir");
  EXPECT_EQ(ServiceRunnerDir({root, "/home/ada", "0"}), "/var/lib/jelbo-runner");
}

// A system unit and a user's own unit side by side: root's commands look after the system
// unit, anyone else's after their own, which is the only one they can manage.
TEST_F(ServiceTest, SideBySideEachUserLooksAfterTheirOwnUnit) {
  // "left" is the other unit's file, which the removal must not touch.
  struct Case {
    const char* uid;
    std::vector<std::string> stop, uninstall;
    std::string state, start, left;
  } cases[] = {
      {"0",
       {"systemctl stop jelbo-runner"},
       {"systemctl disable --now jelbo-runner", "systemctl daemon-reload"},
       "system service jelbo-runner (running)",
       "systemctl start jelbo-runner",
       "/home/ada/.config/systemd/user/jelbo-runner.service"},
      {"1000",
       {"systemctl --user stop jelbo-runner"},
       {"systemctl --user disable --now jelbo-runner", "systemctl --user daemon-reload"},
       "user service jelbo-runner (running)",
       "systemctl --user start jelbo-runner",
       "/etc/systemd/system/jelbo-runner.service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    // Both files are made anew in each round, because the round before removed one of them.
    touch(root + "/etc/systemd/system/jelbo-runner.service");
    touch(root + "/home/ada/.config/systemd/user/jelbo-runner.service");
    ServicePaths p{root, "/home/ada", c.uid};
    FakeTools t;
    EXPECT_EQ(ServiceState(ctx, "linux", t.runner(), p), c.state);
    EXPECT_EQ(ServiceStartCommand("linux", p), c.start);
    // Clears the log of the state query made above, so that it holds only what the stop runs.
    t.ran.clear();
    EXPECT_EQ(StopService(ctx, "linux", t.runner(), p), true);
    EXPECT_EQ(t.ran, c.stop);
    t.ran.clear();
    EXPECT_EQ(UninstallService(ctx, "linux", t.runner(), p), true);
    EXPECT_EQ(t.ran, c.uninstall);
    EXPECT_TRUE(fs::exists(root + c.left));
  }
}

}  // namespace
}  // namespace jelbo::sys

#endif  // _WIN32
