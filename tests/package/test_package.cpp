// scripts/package over the built static executables, of this machine's architecture and, where
// it is built, of arm64: the release archive, the Debian package and the RPM of each, the one
// checksum list, their contents, modes and architectures, that two packagings agree byte for
// byte, and that the runner downloads, verifies and caches the build from the directory as it
// stands. Where the Windows build is there too, its zip archive.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "elf/elf.hpp"
#include "fakes/served_dir.hpp"
#include "runner/agentbin.hpp"
#include "runner/detect.hpp"
#include "sys/process.hpp"

namespace jelbo {
namespace {

namespace fs = std::filesystem;

// A fixed release time, so the expected timestamps do not depend on the checkout.
constexpr const char* kEpoch = "1700000000";
// The same moment as kEpoch in UTC, cut to the minute as listings print it. The two constants have
// to change together.
constexpr const char* kEpochText = "2023-11-14 22:13";

// Ties a scratch directory to a scope, so that it goes away however the test ends.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/jelbo-package-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With the error code a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the directory while the first owner still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A program that cannot be started is recorded as a test failure. One that runs and exits with an
// error is not, so callers that expect a failure can examine the status themselves.
sys::Captured run(const std::vector<std::string>& argv) {
  auto r = sys::runCapture(argv);
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().text();
    return {};
  }
  return *r;
}

// Runs argv and expects it to succeed; gives its standard output.
std::string ok(const std::vector<std::string>& argv) {
  auto r = run(argv);
  // A failure is recorded without ending the test, and the output is returned all the same, so a
  // comparison on it may fail as well.
  EXPECT_TRUE(r.status.success()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": "
                                  << r.status.text() << "\n"
                                  << r.err;
  return r.out;
}

// An unreadable file is recorded as a failure and gives an empty string, so two unreadable files
// cannot pass as equal unnoticed.
std::string readAll(const std::string& path) {
  auto r = core::readFile(path);
  EXPECT_TRUE(r) << path;
  return r ? *r : std::string();
}

// Packages the executables in binDirs into out with the fixed release time; `umask` differs
// between runs so that modes cannot come from it.
sys::Captured package(const std::vector<std::string>& binDirs, const std::string& out,
                      const char* umask) {
  // The umask is set in a shell that then replaces itself with the script, so the test process
  // keeps its own. The "sh" after the command text becomes $0, and "$@" is everything from env
  // onwards.
  std::vector<std::string> argv{"/bin/sh",
                                "-c",
                                std::string("umask ") + umask + "; exec \"$@\"",
                                "sh",
                                "env",
                                std::string("SOURCE_DATE_EPOCH=") + kEpoch,
                                JELBO_PACKAGE_SCRIPT};
  for (const auto& d : binDirs) {
    argv.push_back("--bin-dir");
    argv.push_back(d);
  }
  // The lintian run is left out of packaging because a test below runs it on the finished package.
  for (const char* a : {"--out", out.c_str(), "--no-lintian"}) argv.push_back(a);
  return run(argv);
}

// One architecture's build as the release names it.
struct Build {
  std::string arch;     // in archive names and the Debian package
  std::string rpmArch;  // in the RPM's name
  int machine;          // in the executables' ELF header
  std::string binDir;
  // How to run its executables here: directly, or under qemu.
  std::vector<std::string> runner;
};

// The arm64 release build beside the dev build: scripts/arm64-test makes it, and sets
// JELBO_REQUIRE_ARM64 so that its absence fails instead of leaving those cases out.
std::string arm64BinDir() {
  const char* d = ::getenv("JELBO_ARM64_BIN_DIR");
  // The variable wins over the path compiled in, which lets a script point to a build kept
  // elsewhere.
  return d ? d : JELBO_ARM64_BIN_DIR;
}
// Presence is what counts: the variable makes the build required whatever its value, "0" included.
bool arm64Required() {
  return ::getenv("JELBO_REQUIRE_ARM64") != nullptr;
}
// The Windows build (the windows preset); scripts/test sets JELBO_REQUIRE_WINDOWS once it has
// built it.
std::string windowsBinDir() {
  const char* d = ::getenv("JELBO_WINDOWS_BIN_DIR");
  return d ? d : JELBO_WINDOWS_BIN_DIR;
}
bool windowsRequired() {
  return ::getenv("JELBO_REQUIRE_WINDOWS") != nullptr;
}

// One entry of a `tar -tv` or `dpkg-deb -c` listing.
struct Listed {
  // The owner is "user/group" as printed, "0/0" with numeric owners or "root/root" by name. The
  // time is date and clock joined by a space, to the minute.
  std::string mode, owner, time;
  long long size = 0;
};

// Parses "-rwxr-xr-x 0/0 123 2023-11-14 22:13 name" lines; names lose a leading "./" and
// directories keep their trailing "/".
std::map<std::string, Listed> parseListing(const std::string& text) {
  std::map<std::string, Listed> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Listed e;
    std::string date, clock, name;
    // Fields are split at blanks, so a name ends at its first one, and the " -> target" of a
    // symbolic link is dropped.
    f >> e.mode >> e.owner >> e.size >> date >> clock >> name;
    e.time = date + " " + clock;
    // "./usr/" becomes "usr/", and the root entry "./" becomes empty and is skipped just below.
    if (name.starts_with("./")) name = name.substr(2);
    if (name.empty()) continue;
    out[name] = e;
  }
  return out;
}

// A dynamic executable has an INTERP segment naming its loader and a static one has none. LOAD
// must be there as well, so that empty output from a failed readelf is not taken for a static
// executable.
bool isStatic(const std::string& path) {
  auto headers = ok({"readelf", "-lW", path});
  return headers.find("LOAD") != std::string::npos && headers.find("INTERP") == std::string::npos;
}

// Packages everything once per suite and lets the tests examine the result. GoogleTest calls the
// static set-up and tear-down for this suite and again for the parameterized one derived from it,
// so each suite packages for itself.
class Packaged : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);  // listings print times in the local zone
    builds_ = new std::vector<Build>;
    std::string host = runner::thisArch();
    // This machine's build always comes first and has an empty runner, because its executables
    // start directly.
    builds_->push_back({host,
                        host == "arm64" ? "aarch64" : "x86_64",
                        host == "arm64" ? EM_AARCH64 : EM_X86_64,
                        JELBO_BIN_DIR,
                        {}});
    std::string arm = arm64BinDir();
    // On an arm64 machine the entry above is the arm64 build already.
    if (host != "arm64") {
      // Both executables have to be there. A directory with just one of them counts as no build.
      if (fs::exists(arm + "/jelbo") && fs::exists(arm + "/jelbo-test-agent")) {
        builds_->push_back({"arm64", "aarch64", EM_AARCH64, arm, {"qemu-aarch64-static"}});
      } else if (arm64Required()) {
        // Recorded instead of asserted, so that every test of the suite reports it through SetUp.
        // dist_ is still null on this early return, and SetUp stops the tests before they touch
        // it.
        failure_ = new std::string("no arm64 build in " + arm +
                                   ": build the release-arm64 preset (scripts/arm64-test does)");
        return;
      }
    }
    std::vector<std::string> dirs;
    for (const auto& b : *builds_) dirs.push_back(b.binDir);
    // Allocated even when there is no Windows build, because tests ask whether the string is
    // empty.
    windows_ = new std::string;
    if (fs::exists(windowsBinDir() + "/jelbo.exe")) {
      *windows_ = windowsBinDir();
      // Handed to the script like any other build directory. It gets no entry in builds_, whose
      // members are checked as Linux packages.
      dirs.push_back(*windows_);
    } else if (windowsRequired()) {
      failure_ = new std::string("no Windows build in " + windowsBinDir() +
                                 ": build the windows preset (scripts/windows-test does)");
      return;
    }
    // Made only once all required builds are found, so a missing one is reported without packaging
    // the rest.
    dist_ = new TempDir;
    // The usual umask here; the reproducibility test packages again under a stricter one and
    // compares.
    auto r = package(dirs, dist_->path(), "022");
    if (!r.status.success()) failure_ = new std::string(r.status.text() + "\n" + r.err);
  }
  // The pointers go back to null because the next suite starts from them, and a leftover failure_
  // would fail all its tests.
  static void TearDownTestSuite() {
    delete dist_;
    dist_ = nullptr;
    delete failure_;
    failure_ = nullptr;
    delete builds_;
    builds_ = nullptr;
    delete windows_;
    windows_ = nullptr;
  }
  // The message is evaluated only when the assertion fails, so failure_ is not dereferenced while
  // it is null.
  void SetUp() override { ASSERT_EQ(failure_, nullptr) << "scripts/package failed: " << *failure_; }

  static std::string version() { return JELBO_VERSION; }
  static std::string arch() { return runner::thisArch(); }
  static std::string releaseDir() { return dist_->path() + "/" + version(); }
  static std::string archiveName(const std::string& a = arch()) {
    return "jelbo_" + version() + "_linux_" + a + ".tar.gz";
  }
  static std::string debName(const std::string& a = arch()) {
    return "jelbo_" + version() + "_" + a + ".deb";
  }
  // RPM names use dashes, a release number and RPM's own architecture name, so an arm64 build ends
  // in "-1.aarch64.rpm".
  static std::string rpmName(const Build& b) {
    return "jelbo-" + version() + "-1." + b.rpmArch + ".rpm";
  }
  static std::string archive(const std::string& a = arch()) {
    return releaseDir() + "/" + archiveName(a);
  }
  static std::string deb(const std::string& a = arch()) { return releaseDir() + "/" + debName(a); }
  static std::string zipName() { return "jelbo_" + version() + "_windows_amd64.zip"; }
  // Without rpmbuild no RPM is expected, so the other artifacts can still be tested on such a
  // machine.
  static bool rpms() { return ::access("/usr/bin/rpmbuild", X_OK) == 0; }
  // Every file the release directory should hold, in name order.
  static std::set<std::string> artifacts() {
    std::set<std::string> names{"checksums.txt"};
    for (const auto& b : *builds_) {
      names.insert(archiveName(b.arch));
      names.insert(debName(b.arch));
      if (rpms()) names.insert(rpmName(b));
    }
    if (!windows_->empty()) names.insert(zipName());
    return names;
  }

  static TempDir* dist_;
  static std::string* failure_;
  static std::vector<Build>* builds_;
  static std::string* windows_;  // the Windows build's directory, or empty
};

TempDir* Packaged::dist_ = nullptr;
std::string* Packaged::failure_ = nullptr;
std::vector<Build>* Packaged::builds_ = nullptr;
std::string* Packaged::windows_ = nullptr;

TEST_F(Packaged, ReleaseDirectoryHoldsEveryArtifactAndOneChecksumList) {
  std::set<std::string> names;
  // Looks at the top level alone, where the release has all its files. Comparing whole sets
  // catches a stray file as well as a missing one.
  for (const auto& e : fs::directory_iterator(releaseDir()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, artifacts());

  auto check =
      run({"/bin/sh", "-c", "cd \"$1\" && sha256sum -c checksums.txt", "sh", releaseDir()});
  EXPECT_TRUE(check.status.success()) << check.out << check.err;
  std::string want;
  // sha256sum reports files in the order of the list, so this also requires the list to be sorted
  // by name and to leave itself out.
  for (const auto& name : artifacts())
    if (name != "checksums.txt") want += name + ": OK\n";
  EXPECT_EQ(check.out, want);
  // The runner reads the list line by line for its architecture's archive.
  auto list = readAll(releaseDir() + "/checksums.txt");
  for (const auto& b : *builds_) {
    auto digest = runner::checksumFor(list, archiveName(b.arch));
    ASSERT_TRUE(digest) << b.arch;
    // sha256sum prints 64 hex digits and then the file name, so the cut keeps just the digest.
    EXPECT_EQ(*digest, ok({"sha256sum", archive(b.arch)}).substr(0, 64)) << b.arch;
  }
}

// The cases below run once per architecture: this machine's, then arm64 when it is built.
class PackagedBuild : public Packaged, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    Packaged::SetUp();
    // When no build matches the parameter, build keeps its empty architecture and the test is
    // skipped rather than failed.
    for (const auto& b : *builds_)
      if (b.arch == GetParam()) build = b;
    if (build.arch.empty())
      GTEST_SKIP() << "no " << GetParam() << " build here (scripts/arm64-test builds one)";
  }
  // The command line that runs `exe` of this build here.
  std::vector<std::string> runs(const std::string& exe, std::vector<std::string> args) const {
    // For arm64 under emulation this gives the emulator, the executable and then its arguments;
    // for this machine's build just the last two.
    std::vector<std::string> argv = build.runner;
    argv.push_back(exe);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  Build build;
};

TEST_P(PackagedBuild, ArchiveHoldsStaticExecutablesManPagesCompletionsAndReadme) {
  const std::string archive = Packaged::archive(build.arch);
  // Numeric owners print as 0/0 whatever the accounts of the packaging or the testing machine are
  // called.
  auto entries = parseListing(ok({"tar", "-tvzf", archive, "--numeric-owner"}));
  const std::map<std::string, std::string> wantMode = {
      {"README.md", "-rw-r--r--"},
      {"completions/", "drwxr-xr-x"},
      {"completions/_jelbo", "-rw-r--r--"},
      {"completions/jelbo.bash", "-rw-r--r--"},
      {"completions/jelbo.fish", "-rw-r--r--"},
      {"jelbo", "-rwxr-xr-x"},
      {"jelbo-test-agent", "-rwxr-xr-x"},
      {"man/", "drwxr-xr-x"},
      {"man/jelbo.1", "-rw-r--r--"},
      {"man/jelbo-test-agent.1", "-rw-r--r--"},
  };
  for (const auto& [name, mode] : wantMode) {
    // Checked first because indexing the map with a missing name would add an empty entry, which
    // the loop below would then take for a real one.
    ASSERT_TRUE(entries.count(name)) << name << " is missing";
    EXPECT_EQ(entries[name].mode, mode) << name;
  }
  int groupPages = 0;
  for (const auto& [name, e] : entries) {
    EXPECT_EQ(e.owner, "0/0") << name;
    EXPECT_EQ(e.time, kEpochText) << name;
    if (!wantMode.count(name)) {
      // Pages of command groups are not listed by name, so a new group needs no change here. The
      // agent's page also begins with "man/jelbo-" but is in the list above, so it is not counted
      // as one.
      EXPECT_TRUE(name.starts_with("man/jelbo-") && name.ends_with(".1")) << "unexpected " << name;
      ++groupPages;
    }
  }
  EXPECT_GT(groupPages, 0) << "no man page of a command group";

  TempDir x;
  ok({"tar", "-xzf", archive, "-C", x.path()});
  for (const char* exe : {"jelbo", "jelbo-test-agent"}) {
    EXPECT_TRUE(isStatic(x.file(exe))) << exe << " is not static";
    // Being static says nothing about the architecture, and a mixed-up build directory would show
    // only here.
    EXPECT_EQ(testing::elfMachine(x.file(exe)), build.machine) << exe;
  }
  EXPECT_EQ(ok(runs(x.file("jelbo"), {"--version"})), "jelbo version " + version() + "\n");
  // Completions are exactly what the command prints.
  const std::map<std::string, std::string> completions = {{"bash", "completions/jelbo.bash"},
                                                          {"zsh", "completions/_jelbo"},
                                                          {"fish", "completions/jelbo.fish"}};
  for (const auto& [shell, file] : completions)
    EXPECT_EQ(readAll(x.file(file)), ok(runs(x.file("jelbo"), {"completion", shell}))) << shell;
}

TEST_P(PackagedBuild, PackageInstallsFilesWhereDebianLooksForThem) {
  const std::string deb = Packaged::deb(build.arch), archive = Packaged::archive(build.arch);
  // When several fields are asked for, dpkg-deb prints each with its name in front, hence the full
  // lines in the expected text.
  EXPECT_EQ(ok({"dpkg-deb", "-f", deb, "Package", "Version", "Architecture"}),
            "Package: jelbo\nVersion: " + version() + "\nArchitecture: " + build.arch + "\n");
  auto entries = parseListing(ok({"dpkg-deb", "-c", deb}));
  const std::map<std::string, std::string> wantMode = {
      {"usr/bin/jelbo", "-rwxr-xr-x"},
      {"usr/bin/jelbo-test-agent", "-rwxr-xr-x"},
      {"usr/share/man/man1/jelbo.1.gz", "-rw-r--r--"},
      {"usr/share/man/man1/jelbo-test-agent.1.gz", "-rw-r--r--"},
      {"usr/share/bash-completion/completions/jelbo", "-rw-r--r--"},
      {"usr/share/zsh/vendor-completions/_jelbo", "-rw-r--r--"},
      {"usr/share/fish/vendor_completions.d/jelbo.fish", "-rw-r--r--"},
      {"usr/share/doc/jelbo/copyright", "-rw-r--r--"},
      {"usr/share/doc/jelbo/changelog.gz", "-rw-r--r--"},
  };
  for (const auto& [name, mode] : wantMode) {
    ASSERT_TRUE(entries.count(name)) << name << " is missing";
    EXPECT_EQ(entries[name].mode, mode) << name;
  }
  // Owner and time are checked for every entry, including files the table above does not name, so
  // additions are allowed but not with a stray owner or time.
  for (const auto& [name, e] : entries) {
    EXPECT_EQ(e.owner, "root/root") << name;
    EXPECT_EQ(e.time, kEpochText) << name;
    if (name.ends_with("/")) {
      EXPECT_EQ(e.mode, "drwxr-xr-x") << name;
    }
  }

  TempDir x;
  ok({"dpkg-deb", "-x", deb, x.path()});
  for (const char* exe : {"usr/bin/jelbo", "usr/bin/jelbo-test-agent"}) {
    EXPECT_TRUE(isStatic(x.file(exe))) << exe << " is not static";
    EXPECT_EQ(testing::elfMachine(x.file(exe)), build.machine) << exe;
  }
  // Every man page of the archive is here, compressed.
  TempDir a;
  ok({"tar", "-xzf", archive, "-C", a.path()});
  // Starts from the archive's pages, so a page added there has to appear in the Debian package
  // too. The text is compared after decompression.
  for (const auto& page : fs::directory_iterator(a.file("man"))) {
    std::string gz = x.file("usr/share/man/man1/" + page.path().filename().string() + ".gz");
    EXPECT_EQ(ok({"gzip", "-dc", gz}), readAll(page.path().string())) << gz;
  }
  EXPECT_EQ(readAll(x.file("usr/share/bash-completion/completions/jelbo")),
            readAll(a.file("completions/jelbo.bash")));
}

// The RPM installs the Debian package's files (but Debian's lintian overrides), the same bytes.
TEST_P(PackagedBuild, RpmHoldsThePackagesFiles) {
  if (!rpms()) GTEST_SKIP() << "rpmbuild is not installed (scripts/bootstrap installs rpm)";
  const std::string rpm = releaseDir() + "/" + rpmName(build);
  EXPECT_EQ(ok({"rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{RELEASE} %{ARCH}", rpm}),
            "jelbo " + version() + " 1 " + build.rpmArch);
  TempDir r, d;
  // The directory and the package are passed as arguments, so their paths need no quoting inside
  // the script. The shell changes directory first, which works because the package path is
  // absolute.
  ok({"/bin/sh", "-c", "cd \"$1\" && rpm2cpio \"$2\" | cpio -idm --quiet", "sh", r.path(), rpm});
  ok({"dpkg-deb", "-x", deb(build.arch), d.path()});
  // Removed from the unpacked copy so that the file sets can be compared for equality.
  fs::remove_all(d.file("usr/share/lintian"));
  // Lists regular files relative to the root, so two trees unpacked in different places can be
  // compared. Directories are left out.
  auto files = [](const TempDir& root) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
      if (e.is_regular_file()) names.insert(fs::relative(e.path(), root.path()).string());
    return names;
  };
  auto fromRpm = files(r), fromDeb = files(d);
  EXPECT_EQ(fromRpm, fromDeb);
  // The contents are compared inside EXPECT_TRUE because EXPECT_EQ would print whole binaries on a
  // mismatch.
  for (const auto& name : fromDeb)
    EXPECT_TRUE(readAll(r.file(name)) == readAll(d.file(name))) << name << " differs";
  EXPECT_EQ(testing::elfMachine(r.file("usr/bin/jelbo")), build.machine);
}

TEST_P(PackagedBuild, LintersFindNoErrors) {
  // Warnings are printed by lintian but do not fail the test; errors do.
  auto r = run({"lintian", "--fail-on", "error", deb(build.arch)});
  EXPECT_TRUE(r.status.success()) << r.out << r.err;
  // Returns instead of skipping, so the lintian result above still counts where no RPM was built.
  if (!rpms()) return;
  auto l = run({"rpmlint", "--rpmlintrc", JELBO_RPMLINTRC, releaseDir() + "/" + rpmName(build)});
  EXPECT_TRUE(l.status.success()) << l.out << l.err;
}

// arm64 is always listed, even where it is not built, and SetUp then skips it with a hint. The
// last argument makes the architecture the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Archs, PackagedBuild, ::testing::Values(runner::thisArch(), "arm64"),
                         [](const auto& info) { return info.param; });

// The Windows archive: jelbo.exe, static, for x86-64; the README and every completion script
// as the tree prints them; entries at the top level and in completions/, stamped with the
// release's time.
TEST_F(Packaged, WindowsArchiveHoldsTheExecutableCompletionsAndReadme) {
  if (windows_->empty())
    GTEST_SKIP() << "no Windows build in " << windowsBinDir()
                 << " (scripts/windows-test builds one)";
  const std::string zip = releaseDir() + "/" + zipName();
  // "-rwxr-xr-x  3.0 unx   14848 b- defX 20231114.221320 jelbo.exe"
  std::map<std::string, std::string> times;
  // The -T option prints times as sortable digits down to the second, finer than the tar and
  // Debian listings.
  std::istringstream listing(ok({"zipinfo", "-T", zip}));
  std::string line;
  while (std::getline(listing, line)) {
    std::istringstream f(line);
    std::string mode, version, system, size, kind, method, time, name;
    // Lines with fewer than eight fields are dropped here. A summary with more words, such as one
    // starting with "Zip file size:", is caught by the length of its first word.
    if (!(f >> mode >> version >> system >> size >> kind >> method >> time >> name)) continue;
    if (mode.size() != 10) continue;  // the header and the summary
    times[name] = time;
  }
  // This machine's own executable prints the reference completions, since jelbo.exe cannot be run
  // here.
  const std::string jelbo = std::string(JELBO_BIN_DIR) + "/jelbo";
  // Called through run and not ok, because a command without PowerShell completions is acceptable.
  // The archive is expected to hold that script only if the command can print it.
  auto powershell = run({jelbo, "completion", "powershell"});
  std::set<std::string> want{"README.md", "completions/_jelbo", "completions/jelbo.bash",
                             "completions/jelbo.fish", "jelbo.exe"};
  if (powershell.status.success()) want.insert("completions/jelbo.ps1");
  std::set<std::string> names;
  for (const auto& [name, time] : times) {
    names.insert(name);
    // The release time to the second: 22:13:20, where the other listings stop at 22:13.
    EXPECT_EQ(time, "20231114.221320") << name;
  }
  EXPECT_EQ(names, want);

  TempDir x;
  ok({"unzip", "-q", zip, "-d", x.path()});
  EXPECT_NE(
      ok({"x86_64-w64-mingw32-objdump", "-f", x.file("jelbo.exe")}).find("file format pei-x86-64"),
      std::string::npos);
  // Static: the system's DLLs alone, none of the compiler's or the libraries'.
  std::istringstream imports(ok({"x86_64-w64-mingw32-objdump", "-p", x.file("jelbo.exe")}));
  while (std::getline(imports, line)) {
    auto at = line.find("DLL Name: ");
    if (at == std::string::npos) continue;
    // "DLL Name: " is 10 characters long, so this keeps the library's name alone.
    std::string dll = line.substr(at + 10);
    // Matched as prefixes, because the real names go on with versions and suffixes, as in
    // libgcc_s_seh-1.dll.
    for (const char* own :
         {"libstdc++", "libgcc", "libwinpthread", "libssl", "libcrypto", "libcurl", "zlib"})
      EXPECT_FALSE(dll.starts_with(own)) << "jelbo.exe needs " << dll;
  }
  EXPECT_EQ(readAll(x.file("README.md")), readAll(JELBO_README));
  const std::map<std::string, std::string> completions = {{"bash", "completions/jelbo.bash"},
                                                          {"zsh", "completions/_jelbo"},
                                                          {"fish", "completions/jelbo.fish"}};
  for (const auto& [shell, file] : completions)
    EXPECT_EQ(readAll(x.file(file)), ok({jelbo, "completion", shell})) << shell;
  if (powershell.status.success()) {
    EXPECT_EQ(readAll(x.file("completions/jelbo.ps1")), powershell.out);
  }
}

TEST_F(Packaged, SecondPackagingGivesTheSameBytes) {
  // Copies of the executables elsewhere, with new times, packaged under another umask.
  TempDir bins, again;
  std::vector<std::string> dirs;
  // Each build gets a directory of its own, as the executables have the same names in all of them.
  for (const auto& b : *builds_) {
    std::string dir = bins.file(b.arch);
    fs::create_directories(dir);
    for (const char* exe : {"jelbo", "jelbo-test-agent"})
      fs::copy_file(b.binDir + "/" + exe, dir + "/" + exe);
    dirs.push_back(dir);
  }
  if (!windows_->empty()) {
    fs::create_directories(bins.file("windows"));
    fs::copy_file(*windows_ + "/jelbo.exe", bins.file("windows/jelbo.exe"));
    dirs.push_back(bins.file("windows"));
  }
  // Under 077 new files would come out as 0600, so a script that left modes to the umask would
  // fail both the byte comparison and the mode check below.
  auto r = package(dirs, again.path(), "077");
  ASSERT_TRUE(r.status.success()) << r.err;
  for (const auto& name : artifacts()) {
    std::string second = again.path() + "/" + version() + "/" + name;
    EXPECT_TRUE(readAll(releaseDir() + "/" + name) == readAll(second)) << name << " differs";
    struct stat st {};
    ASSERT_EQ(::stat(second.c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
}

TEST_F(Packaged, UnusableBuildsAreRefused) {
  struct Case {
    const char* what;
    const char* jelbo;  // the file packaged as the second directory's jelbo
    std::string want;
  } cases[] = {
      {"a dynamic executable", "/bin/true", "jelbo is dynamically linked"},
      {"two builds of one architecture", JELBO_BIN_DIR "/jelbo", "two builds for " + arch()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir bin, out;
    // The agent is a good one, so the refusal can only be about the jelbo beside it.
    fs::copy_file(std::string(JELBO_BIN_DIR) + "/jelbo-test-agent", bin.file("jelbo-test-agent"));
    fs::copy_file(c.jelbo, bin.file("jelbo"));
    // The first directory is a usable build, so the script has to refuse the whole run because of
    // the second.
    auto r = package({JELBO_BIN_DIR, bin.path()}, out.path(), "022");
    EXPECT_FALSE(r.status.success());
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // Nothing may be left in the output, not even artifacts of the good build, which could be
    // mistaken for a complete release.
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
}

// dpkg -i, the command from /usr/bin, dpkg -r: as root only, and never left installed.
TEST_F(Packaged, InstallsRunsAndRemovesCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  // dpkg-query fails for a package it does not know, which is the usual case here, so its exit
  // status is not checked.
  auto status = run({"dpkg-query", "-W", "-f=${Status}", "jelbo"});
  // "not-installed" contains "installed", so the second search is needed to tell the two apart.
  if (status.out.find("installed") != std::string::npos &&
      status.out.find("not-installed") == std::string::npos)
    GTEST_SKIP() << "a jelbo package is installed on this machine already; leaving it alone";
  // Set up before the installation so that leaving the test early still removes the package. The
  // result is ignored because the package may be gone by then.
  struct Purge {
    ~Purge() { (void)sys::runCapture({"dpkg", "--purge", "jelbo"}); }
  } purge;

  ok({"dpkg", "-i", deb()});
  EXPECT_EQ(ok({"/usr/bin/jelbo", "--version"}), "jelbo version " + version() + "\n");
  for (const char* f :
       {"/usr/bin/jelbo-test-agent", "/usr/share/man/man1/jelbo.1.gz",
        "/usr/share/bash-completion/completions/jelbo", "/usr/share/zsh/vendor-completions/_jelbo",
        "/usr/share/fish/vendor_completions.d/jelbo.fish"})
    EXPECT_TRUE(fs::exists(f)) << f;

  ok({"dpkg", "-r", "jelbo"});
  for (const char* f :
       {"/usr/bin/jelbo", "/usr/bin/jelbo-test-agent", "/usr/share/man/man1/jelbo-test-agent.1.gz",
        "/usr/share/doc/jelbo", "/usr/share/bash-completion/completions/jelbo"})
    EXPECT_FALSE(fs::exists(f)) << f << " is left behind";
  auto after = run({"dpkg-query", "-W", "-f=${Status}", "jelbo"});
  // An installed package reads "install ok installed". Left-over configuration reads "deinstall ok
  // config-files", which contains the same words, so that state fails too.
  EXPECT_EQ(after.out.find("install ok"), std::string::npos) << after.out;
}

// A machine that is not Linux downloads the build of its own architecture.
runner::AgentBinaryOptions downloadOptions(const std::string& url, const std::string& cache) {
  runner::AgentBinaryOptions o;
  // The version picks the directory below the base URL as well as the archive's name, so it has to
  // be the one that was just packaged.
  o.Version = JELBO_VERSION;
  o.OS = "darwin";
  o.BaseURL = url;
  o.CacheDir = cache;
  return o;
}

TEST_F(Packaged, RunnerDownloadsChecksAndCachesThePublishedBuild) {
  // Serves the parent of the version directory, which is the layout the runner expects below its
  // base URL.
  testing::ServedDir dist(dist_->path());
  TempDir cache;
  auto got = runner::ResolveAgentBinary(core::Context(), downloadOptions(dist.url(), cache.path()));
  ASSERT_TRUE(got) << got.error().text();
  std::string cached = cache.path() + "/" + version() + "/linux_" + arch() + "/jelbo";
  EXPECT_EQ(got->Path, cached);
  EXPECT_EQ(got->Source, "downloaded from " + dist.url() + "/" + version());
  // One request for the checksum list and one for the archive.
  EXPECT_EQ(dist.requests, 2);
  TempDir x;
  // Unpacks just the one member, to compare the cached file with what was published.
  ok({"tar", "-xzf", archive(), "-C", x.path(), "jelbo"});
  EXPECT_TRUE(readAll(cached) == readAll(x.file("jelbo"))) << "the cached executable differs";
  EXPECT_EQ(ok({cached, "--version"}), "jelbo version " + version() + "\n");

  auto again =
      runner::ResolveAgentBinary(core::Context(), downloadOptions(dist.url(), cache.path()));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Source, "the downloaded " + version() + " build");
  // The count stands at 2 from the first call, so the cached build was used without even asking
  // for the checksum list again.
  EXPECT_EQ(dist.requests, 2) << "the cached build was fetched again";
}

TEST_F(Packaged, RunnerRefusesATamperedArchive) {
  TempDir copy, cache;
  // The whole release is copied, so the checksum list still describes the original archive and the
  // shared release directory stays intact for other tests.
  fs::copy(releaseDir(), copy.file(version()), fs::copy_options::recursive);
  std::string bytes = readAll(archive());
  // Flips one bit in the middle. The length stays the same, so only the digest can reveal the
  // change.
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(copy.file(version() + "/" + archiveName()), std::ios::binary | std::ios::trunc)
      << bytes;

  testing::ServedDir dist(copy.path());
  auto got = runner::ResolveAgentBinary(core::Context(), downloadOptions(dist.url(), cache.path()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the download of " + archiveName() +
                                    " does not match its published checksum, so it was not used");
  // The check has to come before anything is stored, or the next run would find the bad build in
  // the cache and use it without a download.
  EXPECT_TRUE(fs::is_empty(cache.path())) << "something was cached";
}

}  // namespace
}  // namespace jelbo
