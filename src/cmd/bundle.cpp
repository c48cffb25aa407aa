// bundle create, push and toolchains: installing without internet access.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "bundle/archive.hpp"
#include "bundle/bundle.hpp"
#include "bundle/gather.hpp"
#include "bundle/registry.hpp"
#include "cmd/groups.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "core/table.hpp"
#include "install/install.hpp"
#include "kube/config.hpp"
#include "sys/files.hpp"
#include "sys/interrupts.hpp"
#include "sys/terminal.hpp"

namespace jelbo::cmd {

namespace {

using core::fail;

// Serves both as the starting value of the option and as the default shown in its help, so a
// change here reaches both.
constexpr const char* kDefaultPostgres = "docker.io/library/postgres:18-alpine";
// Where the platform serves its downloads; the signed agent manifest lives below it.
constexpr const char* kManifestURL = "https://downloads.jelbo.dev/agents/manifest.json";

constexpr const char* kCreateLong =
    "create copies the server, web, tools and operator images, the jelbo-tiny and\njelbo-standard "
    "charts and the Postgres image jelbo-tiny runs, each by digest, into one archive,\ntogether "
    "with the signatures, SBOMs and provenance attached to them. Verify the release first "
    "with\ndeploy/scripts/verify-release.sh (in the Jelbo server's source at that release); "
    "create checks every blob's digest but not the signatures.";
constexpr const char* kPushLong =
    "push copies every image, chart, signature and attestation of the archive to the "
    "registry,\nkeeping their digests, and writes a Helm values file that runs the images from "
    "it, pinned by digest.\nInstall with:\n\n  helm install jelbo oci://<registry>/jelbo/charts/"
    "jelbo-tiny --version <version> --values <values file>";
constexpr const char* kToolchainsLong =
    "toolchains writes the signed agent manifest, its signature and every file of agent software "
    "the bundle carries into a\ndirectory, each file under its sha256. Serve that directory (any "
    "static file server, or mount it) and point the agent runtime at it:\n\n  jelbo agents "
    "enable --cluster <name> --manifest-url <dir address>/manifest.json --mirror-url <dir "
    "address>\n\nThe runtime still checks the manifest's signature and every file's hash, so the "
    "directory needs no trust of its own.";

// The values here are what a run uses when a flag is absent. `from` and `version` are filled in
// when the command is declared, while an empty `output` or `manifestURL` is replaced in createRun.
struct CreateOptions {
  std::string from;
  std::string version;
  std::string postgresImage = kDefaultPostgres;
  std::string output;
  bool plainHttp = false;
  bool noToolchains = false;
  std::string manifestURL;
  std::string manifestKeyFile;
  std::vector<std::string> platforms{"linux/amd64"};
  core::Duration stallTimeout = std::chrono::seconds(60);
};

struct PushOptions {
  std::string archive;
  std::string registry;
  std::string values;
  bool plainHttp = false;
  core::Duration stallTimeout = std::chrono::seconds(60);
};

struct ToolchainsOptions {
  std::string archive;
  std::string out;
};

// Takes off one leading v and no more: \"v1.4.0\" becomes \"1.4.0\", and \"1.4.0\" or an empty
// string comes back unchanged.
std::string stripV(std::string v) {
  if (v.starts_with('v')) v.erase(0, 1);
  return v;
}

// Progress whose texts, which carry kinds and names read from an archive or a registry, reach
// the terminal with their control characters escaped; each line keeps its own line end.
class EscapedProgress : public bundle::Progress {
 public:
  // `sequences` is given only with the live display. Plain lines need no terminal mode, so it is
  // left empty for them.
  explicit EscapedProgress(std::unique_ptr<bundle::Progress> inner,
                           std::optional<sys::TerminalSequences> sequences = std::nullopt)
      : sequences_(std::move(sequences)), inner_(std::move(inner)) {}
  core::Status line(std::string_view text) override {
    // The line end is itself a control character, so it is set aside before escaping and put back
    // after. Only the last one is spared: a line break inside the text is escaped, so a name from
    // an archive cannot begin a line of its own.
    bool ended = text.ends_with('\n');
    if (ended) text.remove_suffix(1);
    return inner_->line(core::escapeControls(text) + (ended ? "\n" : ""));
  }
  void start(std::string_view name) override { inner_->start(core::escapeControls(name)); }
  void expect(std::int64_t bytes) override { inner_->expect(bytes); }
  void advance(std::int64_t bytes) override { inner_->advance(bytes); }
  void finish() override { inner_->finish(); }
  bool live() const override { return inner_->live(); }
  void plan(std::size_t units) override { inner_->plan(units); }

 private:
  // Kept while the live display draws; the display is cleared before they go.
  std::optional<sys::TerminalSequences> sequences_;
  // Members are destroyed in reverse order of declaration, so this one goes first and can still
  // clear its line while sequences_ is alive. Swapping the two would end the terminal mode before
  // the display is done with it.
  std::unique_ptr<bundle::Progress> inner_;
};

std::unique_ptr<bundle::Progress> progressFor(const Cli& cli) {
  // The live display redraws its line with the terminal's control sequences; a terminal that
  // cannot carry them out gets the plain lines.
  if (cli.io.errTerminal && cli.io.errFd >= 0)
    if (auto sequences = sys::TerminalSequences::enable(cli.io.errFd)) {
      // A size that cannot be read is passed on as width 0 and does not rule out the live display.
      auto size = sys::terminalSize(cli.io.errFd);
      int width = size ? size->cols : 0;
      // The sequences move into the wrapper so that they last exactly as long as the display. Left
      // in this function, they would end when it returns, before anything is drawn.
      return std::make_unique<EscapedProgress>(bundle::terminalProgress(*cli.io.err, width),
                                               std::move(*sequences));
    }
  return std::make_unique<EscapedProgress>(bundle::plainProgress(*cli.io.err));
}

// Takes the context from the Cli it is given. createRun and pushRun therefore pass a copy holding
// their cancellable context; with the plain `cli`, Ctrl-C would not reach the registry's
// transfers.
core::Result<std::shared_ptr<bundle::Registry>> openRegistry(const Cli& cli, bool plainHttp,
                                                             core::Duration stallTimeout) {
  bundle::RegistryOptions opts;
  opts.ctx = cli.ctx;
  opts.plainHttp = plainHttp;
  // The default of 60 seconds becomes 60000 milliseconds. The cast cuts off any part below a
  // millisecond and does not round.
  opts.stallTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(stallTimeout);
  opts.env = cli.env;
  if (cli.deps.http) opts.http = cli.deps.http();
  // An opener set in cli.deps takes over completely and receives the same options, including the
  // context and the HTTP client set above.
  if (cli.deps.registry) return cli.deps.registry(opts);
  return bundle::openRegistry(opts);
}

constexpr std::string_view kTempPrefix = ".jelbo-bundle-";

// How a command that Ctrl-C ended exits: quietly, with the status a shell gives a program that
// SIGINT ended.
constexpr int kInterruptedStatus = 130;

// Whether Ctrl-C (or a closed terminal) ended `ctx`, rather than the command's own context.
bool interrupted(const Cli& cli, const core::Context& ctx) {
  // The signal handling is given only the derived context, so a signal ends `ctx` and leaves
  // `cli.ctx` running. If both are done, the end came from the caller, and the error is reported
  // in the usual way and not as a quiet 130.
  return ctx.done() && !cli.ctx.done();
}

// Paths are UTF-8 text here; std::filesystem takes a narrow string in the system's code page on
// Windows, so the text goes to and fro as UTF-8 explicitly.
std::filesystem::path fsPath(const std::string& p) {
  return std::filesystem::path(std::u8string(p.begin(), p.end()));
}
std::string utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Removes the hidden archives of earlier creates in `dir` that no live process holds: each
// create keeps a lock on its own, so one that can be locked was left by a create that ended
// without cleaning up (killed, or the machine went down).
void removeLeftovers(const std::string& dir) {
  // Clearing up is a bonus to the create that asks for it, so every error is dropped. A directory
  // that cannot be listed ends the loop, and a file that cannot be opened, locked or removed is
  // passed over.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fsPath(dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = utf8(it->path().filename());
    if (!name.starts_with(kTempPrefix)) continue;
    std::string path = core::joinPath(dir, name);
    // Only regular files: opening anything else (a pipe) could wait forever.
    std::error_code kindEc;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(fsPath(path), kindEc)))
      continue;
    // The kind was tested by path, and the path could name something else by now, so links are
    // refused again at the open itself.
    auto fd = sys::openFile(path, sys::OpenFor::Read, 0, sys::Links::Refuse);
    if (!fd) continue;
    // Does not wait: a running create holds its lock for as long as it writes, and waiting here
    // would stall this create behind that one.
    auto locked = sys::lockFile(*fd, sys::LockKind::Exclusive, sys::LockWait::No, path);
    // `locked` says the call worked and `*locked` that the lock was won. Between the open and the
    // lock the path may have passed to a different file, so it is removed only if it still names
    // the file that is locked here.
    if (locked && *locked && sys::sameFile(*fd, path)) (void)sys::removeFile(path);
    sys::closeQuietly(*fd);
  }
}

// The archive under a hidden temporary name beside the output, locked while this process
// writes it.
class TempArchive {
 public:
  // The directory is the output's own, so the final rename stays within one file system.
  // \"out/a.tar\" gives \"out\"; a bare \"a.tar\" has an empty parent, which becomes \".\". Up to
  // four names are tried, attempts 0 to 3, before it gives up.
  static core::Result<TempArchive> create(const std::string& output) {
    std::string dir = utf8(fsPath(output).parent_path());
    if (dir.empty()) dir = ".";
    removeLeftovers(dir);
    TempArchive t;
    for (int attempt = 0;; ++attempt) {
      auto suffix = core::randomHex(4);
      if (!suffix) return fail(suffix.error());
      t.path_ = core::joinPath(dir, std::string(kTempPrefix) + *suffix);
      // Mode 0600, which the finished archive keeps.
      auto fd = sys::openFile(t.path_, sys::OpenFor::CreateNew, 0600);
      if (!fd) {
        // A name another create took just now: another name.
        std::error_code ec;
        // Tries again only if the name is really taken. Other causes, such as a missing directory
        // or no permission, would fail the same way under a new name and are returned at once.
        if (attempt < 3 && std::filesystem::exists(fsPath(t.path_), ec)) continue;
        return fail(fd.error());
      }
      t.fd_ = *fd;
      // Another create may have taken the file for a leftover before it was locked.
      auto locked = sys::lockFile(t.fd_, sys::LockKind::Exclusive, sys::LockWait::Yes, t.path_);
      // Between creating the file and locking it, removeLeftovers in another process may have
      // locked and deleted it. The lock is then on a file that no longer has a name, which
      // sameFile detects, and the loop starts over with a new one.
      if (locked && *locked && sys::sameFile(t.fd_, t.path_)) break;
      // The exchange leaves -1 behind, so the destructor does not close the same descriptor number
      // a second time, when it might already belong to another file.
      sys::closeQuietly(std::exchange(t.fd_, -1));
      if (attempt == 3) return fail(core::errorf("{}: could not hold the file", t.path_));
    }
    // Made only once the file is held, so it is never tied to a descriptor that a failed attempt
    // has closed.
    t.file_ = std::make_unique<bundle::ArchiveFile>(t.fd_, t.path_);
    return t;
  }
  // Moving takes the descriptor away from the source, whose destructor then finds -1 and closes
  // nothing. Without this, returning `t` from create would close the file, and drop its lock,
  // before the first write.
  TempArchive(TempArchive&& o) noexcept
      : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), file_(std::move(o.file_)) {}
  // Closes but does not delete. A file that was neither renamed nor removed stays on disk until a
  // later create in the same directory clears it away.
  ~TempArchive() {
    if (fd_ >= 0) sys::closeQuietly(fd_);
  }

  bundle::ArchiveFile& file() { return *file_; }
  // Flushes to disk and closes.
  core::Status close() {
    // If the flush fails, the descriptor is still held, and remove() closes it later.
    TRY(file_->flush());
    // Given up before the sync, so the descriptor is closed once whatever the sync returns. Both
    // steps always run, and when both fail the sync's error is the one reported.
    int fd = std::exchange(fd_, -1);
    auto synced = sys::syncFile(fd, path_);
    auto closed = sys::closeFile(fd, path_);
    if (!synced) return synced;
    return closed;
  }
  core::Status remove() {
    // The descriptor may be open or already given up by close(), so discard can call this at any
    // stage of createRun.
    if (fd_ >= 0) sys::closeQuietly(std::exchange(fd_, -1));
    return sys::removeFile(path_);
  }
  const std::string& path() const { return path_; }

 private:
  TempArchive() = default;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<bundle::ArchiveFile> file_;
};

// Writes to the temporary archive and renames it to the output as the last step, so a failed or
// interrupted run does not leave a partial file under the output's name. After the temporary file
// exists, every failure must return through `discard`, or the file is left behind.
core::Status createRun(Cli& cli, const CreateOptions& o) {
  auto comps = bundle::ReleaseComponents(o.from, o.version, o.postgresImage);
  // Checked before the temporary file is made, so a wrong version or source leaves nothing to
  // remove.
  if (!comps) return fail(core::wrapw(comps.error(), "bundle create: %w"));
  std::string version = stripV(o.version);
  std::string output = o.output.empty() ? "jelbo-bundle-" + version + ".tar" : o.output;

  auto tmp = TempArchive::create(output);
  if (!tmp) return fail(core::wrapw(tmp.error(), "create the archive: %w"));
  core::Context ctx = cli.ctx.withCancel();
  // Removes the temporary archive and picks the error to show. If the removal fails, both errors
  // are reported, even after Ctrl-C, since a file was left behind. Otherwise an interrupt exits
  // quietly with 130, and anything else is reported as a failed create.
  auto discard = [&](const core::Error& err) -> core::Status {
    core::Error out = err;
    if (auto st = tmp->remove(); !st)
      out = core::join({err, st.error()});
    else if (interrupted(cli, ctx))
      return fail(core::exitError(kInterruptedStatus));
    return fail(core::wrapw(out, "bundle create: %w"));
  };

  // A closed terminal (SIGHUP) ends the work like Ctrl-C, so nothing is left behind.
  sys::Interrupts interrupts(ctx, core::Error("interrupted"), {}, true);
  // A copy, so the caller's Cli keeps its own context, which `interrupted` needs to compare
  // against.
  Cli scoped = cli;
  scoped.ctx = ctx;
  auto registry = openRegistry(scoped, o.plainHttp, o.stallTimeout);
  if (!registry) return discard(registry.error());
  auto progress = progressFor(cli);

  std::optional<bundle::Gathered> gathered;
  // Runs the cleanup of the gathered files on every way out of the function. It is declared after
  // `gathered` and so is destroyed before it, while the value it refers to still exists. With
  // --no-toolchains, or after a failed gathering, `gathered` is empty and nothing runs.
  struct Cleanup {
    std::optional<bundle::Gathered>& g;
    ~Cleanup() {
      if (g && g->cleanup) g->cleanup();
    }
  } cleanup{gathered};
  if (!o.noToolchains) {
    bundle::GatherOptions g;
    g.manifestURL = o.manifestURL.empty() ? kManifestURL : o.manifestURL;
    g.manifestKeyFile = o.manifestKeyFile;
    g.platforms = o.platforms;
    if (cli.deps.http) g.http = cli.deps.http();
    g.tempDir = sys::tempDir(cli.env);
    auto got = bundle::toolchainInput(g, ctx, progress.get());
    if (!got) return discard(got.error());
    gathered = std::move(*got);
  }

  // Takes the gathered input by pointer, null when there is none. The files behind it must last
  // until Create returns, which is why their cleanup waits for the end of the function.
  auto m = bundle::Create(ctx, o.version, std::move(*comps), tmp->file(), **registry,
                          progress.get(), gathered ? &gathered->input : nullptr);
  progress.reset();  // clears a live display before the result lines
  if (!m) return discard(m.error());
  // The archive is flushed and synced to disk before it gets its final name, so the name appears
  // only on a file whose contents have been written out.
  if (auto st = tmp->close(); !st) return discard(core::wrapw(st.error(), "write the archive: %w"));
  if (auto st = sys::renameFile(tmp->path(), output); !st) return discard(st.error());

  int attached = 0;
  // Counts the components with something attached, not the attachments: one image with a signature
  // and an SBOM adds 1.
  for (const bundle::Component& c : m->components)
    if (!c.attached.empty()) ++attached;
  TRY(cli.sayf("Wrote {}: Jelbo {}, {} images and charts, {} with signatures or attestations.\n",
               output, m->version, m->components.size(), attached));
  if (m->toolchains)
    TRY(
        cli.sayf("Agent software: {} files for the versions the signed manifest recommends. "
                 "Unpack them with `jelbo bundle toolchains`.\n",
                 m->toolchains->files.size()));
  return {};
}

core::Status pushRun(Cli& cli, const PushOptions& o) {
  // The option is described as required in its help but not enforced by CLI11, so the test is made
  // here, before the archive is opened.
  if (o.registry.empty()) return fail(core::Error("--registry is required"));
  auto archive = bundle::Archive::Open(o.archive);
  if (!archive) return fail(core::wrapw(archive.error(), "bundle push: %w"));
  core::Context ctx = cli.ctx.withCancel();
  sys::Interrupts interrupts(ctx, core::Error("interrupted"), {}, true);
  Cli scoped = cli;
  scoped.ctx = ctx;
  // A lambda, so that an early return from any step ends only the work and still reaches the Close
  // below.
  auto work = [&]() -> core::Status {
    std::shared_ptr<bundle::Registry> registry =
        TRY(openRegistry(scoped, o.plainHttp, o.stallTimeout));
    std::vector<bundle::Pushed> pushed;
    {
      // The inner block ends the progress display before the result lines are printed; otherwise a
      // live line could mix with them.
      auto progress = progressFor(cli);
      pushed = TRY(bundle::Push(ctx, **archive, o.registry, *registry, progress.get()));
    }
    // Comes from the archive's manifest and not from a flag, so it is outside text: it is escaped
    // wherever it is printed. It also names the values file when --values is absent, as in
    // jelbo-values-1.4.0.yaml.
    const std::string& version = (*archive)->manifest().version;
    std::string values = o.values.empty() ? "jelbo-values-" + version + ".yaml" : o.values;
    // Written only after the push has succeeded, so the values file does not point at images that
    // failed to arrive.
    if (auto st = sys::writeFileAtomic(values, bundle::Values(pushed, version, o.registry), 0600);
        !st)
      return fail(core::wrapw(st.error(), "write the values file: %w"));
    TRY(cli.sayf("Pushed Jelbo {} to {} and wrote {}.\n", core::escapeControls(version), o.registry,
                 values));
    // The hint appears only if the archive carries a component named \"operator\". It gives the
    // pinned reference in the new registry, so clusters can take the operator from there.
    for (const bundle::Pushed& p : pushed)
      if (p.component.name == "operator")
        TRY(cli.sayf("Connect clusters with: jelbo cluster connect ... --image {}\n",
                     core::escapeControls(p.pinned())));
    return {};
  };
  auto st = work();
  // Closed whatever the work returned, with the result kept for the choice below. An interrupt
  // wins and hides a close error; two failures are joined; a close failure alone still fails the
  // command.
  auto closed = (*archive)->Close();
  // What a re-run picks up again; the registry keeps what it has.
  if (!st && interrupted(cli, ctx)) return fail(core::exitError(kInterruptedStatus));
  if (!st && !closed)
    return fail(core::wrapw(core::join({st.error(), closed.error()}), "bundle push: %w"));
  if (!st) return fail(core::wrapw(st.error(), "bundle push: %w"));
  if (!closed) return fail(core::wrapw(closed.error(), "bundle push: %w"));
  return {};
}

core::Status toolchainsRun(Cli& cli, const ToolchainsOptions& o) {
  auto archive = bundle::Archive::Open(o.archive);
  if (!archive) return fail(core::wrapw(archive.error(), "bundle toolchains: %w"));
  // Gives the number of files written. The archive is closed before this result is looked at, so
  // it is closed on failure too, and a close error is ignored: the command's outcome is that of
  // the unpacking alone.
  auto n = (*archive)->WriteToolchains(o.out);
  (void)(*archive)->Close();
  if (!n) return fail(core::wrapw(n.error(), "bundle toolchains: %w"));
  return cli.sayf("Wrote the signed manifest and {} files to {}.\n", *n, o.out);
}

}  // namespace

void addBundleCommands(CLI::App& root, Cli& cli, Registry& reg) {
  auto* group = root.add_subcommand(
      "bundle",
      "Install without internet access: copy a release into one archive and load it into a "
      "private registry");
  // Becomes the starting value of --from, so an environment setting takes effect without the flag,
  // and the flag overrides it.
  std::string ns = install::imageNamespace(cli.env ? kube::EnvLookup(cli.env) : kube::processEnv);

  auto c = std::make_shared<CreateOptions>();
  c->from = ns;
  // The release matching this CLI is the default, without its leading v.
  c->version = stripV(JELBO_VERSION);
  auto* create = group->add_subcommand(
      "create",
      "Write every image and chart of a release, with their signatures and SBOMs, to one archive");
  create->footer(kCreateLong);
  reg.examples[create] =
      "  # on a machine with internet access\n"
      "  jelbo bundle create --version 1.4.0 -o jelbo-1.4.0.tar\n\n"
      "  # carry it across, then on the machine that reaches the private registry\n"
      "  jelbo bundle push jelbo-1.4.0.tar --registry registry.internal:5000\n"
      "  jelbo bundle toolchains jelbo-1.4.0.tar --out /srv/agent-mirror";
  // The namespace shown in the help is looked up with an empty environment, so it is the fallback
  // used without the variable, even on a machine where the variable is set.
  create->add_option("--from", c->from,
                     "registry and namespace the release is published in (default: "
                     "JELBO_IMAGE_NAMESPACE, else " +
                         install::imageNamespace({}) + ")");
  create->add_option("--version", c->version, "release to bundle")->default_str(c->version);
  create
      ->add_option("--postgres-image", c->postgresImage,
                   "Postgres image of jelbo-tiny's bundled database (\"\" leaves it out)")
      ->default_str(kDefaultPostgres);
  create->add_option("-o,--output", c->output,
                     "archive to write (default jelbo-bundle-<version>.tar)");
  create->add_flag("--plain-http", c->plainHttp, "reach the source registry over plain HTTP");
  create->add_flag("--no-toolchains", c->noToolchains,
                   "leave out the agent software (Claude Code, Codex, Hermes, OpenClaw) a site "
                   "with no way out would install");
  create->add_option("--manifest-url", c->manifestURL,
                     std::string("the signed agent manifest to carry the software of (default: ") +
                         kManifestURL + ")");
  create->add_option("--manifest-key-file", c->manifestKeyFile,
                     "one more public key (PEM) the manifest may be signed with, besides Jelbo's");
  addListFlag(*create, "--platform", c->platforms,
              "the platform of the sandboxes to carry agent software for; repeat for more");
  addDurationFlag(*create, "--stall-timeout", c->stallTimeout,
                  "give up on a blob transfer that moves no byte for this long, and try it again "
                  "(up to three times)");
  // The callback's copy of the pointer keeps the option fields alive, since CLI11 writes to them
  // when it parses, long after this function has returned. The push and toolchains commands below
  // rely on the same thing.
  reg.on(create, [&cli, c] { return createRun(cli, *c); });

  auto p = std::make_shared<PushOptions>();
  auto* push = group->add_subcommand(
      "push",
      "Load a bundle into a private registry and write a values file that points the "
      "charts at it");
  push->footer(kPushLong);
  reg.examples[push] =
      "  # load the archive under a prefix and write the values file for Helm\n"
      "  jelbo bundle push jelbo-1.4.0.tar --registry registry.internal:5000/jelbo \\\n"
      "      --values values-1.4.0.yaml\n"
      "  helm install jelbo \\\n"
      "      oci://registry.internal:5000/jelbo/jelbo/charts/jelbo-tiny \\\n"
      "      --version 1.4.0 --values values-1.4.0.yaml";
  reg.use[push] = "push ARCHIVE --registry HOST[/PREFIX]";
  push->add_option("archive", p->archive, "the bundle archive")->required();
  push->add_option(
      "--registry", p->registry,
      "private registry to load the bundle into, such as registry.example.internal:5000 "
      "(required)");
  push->add_option("--values", p->values,
                   "values file to write (default jelbo-values-<version>.yaml)");
  push->add_flag("--plain-http", p->plainHttp, "reach the registry over plain HTTP");
  addDurationFlag(*push, "--stall-timeout", p->stallTimeout,
                  "give up on a blob transfer that moves no byte for this long, and try it again "
                  "(up to three times)");
  reg.on(push, [&cli, p] { return pushRun(cli, *p); });

  auto t = std::make_shared<ToolchainsOptions>();
  auto* tools = group->add_subcommand(
      "toolchains",
      "Unpack the agent software of a bundle into a directory a runtime installs from, with no way "
      "out");
  tools->footer(kToolchainsLong);
  reg.examples[tools] =
      "  # unpack the agent software and serve it to the cluster\n"
      "  jelbo bundle toolchains jelbo-1.4.0.tar --out /srv/agent-mirror\n"
      "  jelbo agents enable --cluster prod --model-key-file key.txt \\\n"
      "      --mirror-url https://mirror.internal \\\n"
      "      --manifest-url https://mirror.internal/manifest.json";
  reg.use[tools] = "toolchains ARCHIVE --out DIR";
  // CLI11 itself refuses a run without the archive or --out, so toolchainsRun does not test for
  // them.
  tools->add_option("archive", t->archive, "the bundle archive")->required();
  tools->add_option("--out", t->out, "the directory to write (required)")->required();
  reg.on(tools, [&cli, t] { return toolchainsRun(cli, *t); });
}

}  // namespace jelbo::cmd
