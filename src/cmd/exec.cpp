// exec: a terminal, or one command, in a pod of a deployment, relayed through the platform.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <istream>
#include <optional>
#include <ostream>
#include <thread>

#include "cmd/groups.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "net/websocket.hpp"
#include "sys/console.hpp"
#include "sys/terminal.hpp"

namespace jelbo::cmd {

namespace {

inline const core::Sentinel ErrSessionEnded{"the session ended"};

constexpr const char* kExecLong =
    "Opens a terminal in a pod of a deployment, or runs one command there, as the\n"
    "deployment's service account, only in a pod Jelbo applied for it. Needs the right to\n"
    "deploy the deployment (or to be named for terminals on it) and the cluster's exec\n"
    "switch on; an environment may allow named people only. On a production cluster give a "
    "--reason. The session is\nrecorded in Activity, and its output is recorded when the "
    "organization records it.\n\nWith no pod, the deployment's only running pod is used. With no "
    "command, /bin/sh\nruns with a terminal.";

// Channel tags: the first byte of every message on the stream.
enum Channel : unsigned char { kStdin = 0, kStdout = 1, kStderr = 2, kStatus = 3, kResize = 4 };

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::size_t kInputChunk = 32 * 1024;
constexpr auto kSizeInterval = std::chrono::milliseconds(500);
constexpr auto kResizeSettle = std::chrono::milliseconds(50);

struct execFlags {
  std::string container;
  std::string cluster;
  std::string reason;
  bool tty = false;
  bool stdin_ = true;
};

struct ExecOptions {
  std::string deployment;
  std::string pod;
  execFlags flags;
};

std::string framed(Channel c, std::string_view payload) {
  std::string m(1, static_cast<char>(c));
  m.append(payload);
  return m;
}

// The session's final status as the command's result.
core::Status statusError(std::string_view payload) {
  auto j = core::parseJson(payload);
  if (!j || !j->is_object()) return core::fail(ErrSessionEnded);
  auto st = api::Client::decode<api::ExecStatus>(*j);
  if (!st) return core::fail(ErrSessionEnded);
  if (st->reason == "exited" && st->exitCode) {
    int64_t code = *st->exitCode;
    if (code == 0) return {};
    // An exit status carries 1 to 255; a code it cannot carry must still read as a failure.
    return core::fail(core::exitError(code >= 1 && code <= 255 ? static_cast<int>(code) : 1));
  }
  core::Error sentinel(ErrSessionEnded);
  if (st->message.empty()) return core::fail(core::wrapw(sentinel, "%w ({})", st->reason));
  return core::fail(core::wrapw(sentinel, "%w ({}): {}", st->reason, st->message));
}

// What marks the end of input, sent once standard input ends. On a terminal it is what a person
// types for it, Ctrl-D, twice after a line left unfinished (the first only hands the line over);
// without a terminal an empty message on channel 0, so a command reading its input to the end
// finishes rather than waiting for a session that nobody will type into.
std::string endOfInput(bool tty, char lastSent) {
  if (!tty) return framed(kStdin, "");
  return framed(kStdin, lastSent == '\0' || lastSent == '\n' ? "\x04" : "\x04\x04");
}

// Reads standard input and sends each read on channel 0, until end of input, a read error, a
// failed send, or the end of the session; at the end of input it sends its mark. `input` reads
// the descriptor behind the input stream, when there is one; the session's end stops it.
void inputPump(const Cli& cli, net::WebSocket& ws, const core::Context& session,
               sys::InputReader* input, bool tty) {
  std::string buf(kInputChunk, '\0');
  char lastSent = '\0';
  auto ended = [&] { (void)ws.write(session, endOfInput(tty, lastSent)); };
  while (!session.done()) {
    std::size_t n = 0;
    if (input != nullptr) {
      auto got = input->read(buf);
      if (!got) return;
      if (*got == 0) return ended();
      n = *got;
    } else {
      if (cli.io.in == nullptr || !*cli.io.in) return ended();
      cli.io.in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      n = static_cast<std::size_t>(cli.io.in->gcount());
      if (n == 0) return ended();
    }
    if (!ws.write(session, framed(kStdin, std::string_view(buf.data(), n)))) return;
    lastSent = buf[n - 1];
  }
}

// Sends the terminal's size at once, then again whenever it changes: looking every 500 ms, and
// sooner when `resized` reports a change. Stops when the session ends (`resized` is stopped with
// it).
void sizeWatcher(int fd, net::WebSocket& ws, const core::Context& session,
                 sys::ResizeEvents* resized) {
  using Clock = std::chrono::steady_clock;
  using Wake = sys::ResizeEvents::Wake;
  std::optional<sys::TerminalSize> last;
  auto look = [&] {
    auto size = sys::terminalSize(fd);
    if (!size || (last && *last == *size)) return true;
    if (!ws.write(session, framed(kResize, fmt::format(R"({{"cols":{},"rows":{}}})", size->cols,
                                                       size->rows))))
      return false;
    last = *size;
    return true;
  };

  if (resized == nullptr) {
    // Without change reports, looking is all there is.
    do
      if (!look()) return;
    while (session.sleepFor(kSizeInterval));
    return;
  }

  if (!look()) return;
  auto nextLook = Clock::now() + kSizeInterval;
  while (!session.done()) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextLook - Clock::now());
    Wake woke = resized->wait(std::max(wait, std::chrono::milliseconds(0)));
    if (woke == Wake::Stopped) return;
    if (woke == Wake::Resized) {
      // A window being dragged reports many changes: one message with where it settled.
      if (!session.sleepFor(kResizeSettle)) return;
      resized->drain();
    } else if (Clock::now() < nextLook) {
      continue;
    }
    if (!look()) return;
    nextLook = Clock::now() + kSizeInterval;
  }
}

void writeOut(std::ostream* to, std::string_view bytes) {
  if (to == nullptr) return;
  to->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  to->flush();
  to->clear();  // a failed write is not the session's end
}

// Relays the streams until the platform reports the end; the terminal mode is put back on
// every way out.
core::Status attach(Cli& cli, net::WebSocket& ws, bool tty, bool sendStdin) {
  core::Context session = cli.ctx.withCancel();
  std::optional<sys::RawTerminal> raw;
  std::optional<sys::ResizeEvents> resized;
  std::optional<sys::InputReader> input;
  std::thread watcher, pump;

  bool watch = tty && cli.io.inTerminal && cli.io.inFd >= 0;
  bool pumpFromFd = sendStdin && cli.io.inFd >= 0;
  // The remote side's bytes reach the output as they are.
  std::optional<sys::BinaryOutput> binary;
  if (cli.io.outFd >= 0 || cli.io.errFd >= 0) binary.emplace();
  if (watch) {
    if (auto r = sys::RawTerminal::enable(cli.io.inFd)) raw.emplace(std::move(*r));
    if (auto r = sys::ResizeEvents::watch()) resized.emplace(std::move(*r));
  }
  if (pumpFromFd)
    if (auto r = sys::InputReader::open(cli.io.inFd, resized ? &*resized : nullptr))
      input.emplace(std::move(*r));
  if (watch)
    watcher =
        std::thread([&] { sizeWatcher(cli.io.inFd, ws, session, resized ? &*resized : nullptr); });
  if (sendStdin && (!pumpFromFd || input))
    pump = std::thread([&] { inputPump(cli, ws, session, input ? &*input : nullptr, tty); });

  core::Status result;
  while (true) {
    auto message = ws.read(session);
    if (!message) {
      result = core::fail(ErrSessionEnded);
      break;
    }
    if (message->empty()) continue;
    std::string_view payload = std::string_view(*message).substr(1);
    auto tag = static_cast<unsigned char>((*message)[0]);
    if (tag == kStdout) {
      writeOut(cli.io.out, payload);
    } else if (tag == kStderr) {
      writeOut(cli.io.err, payload);
    } else if (tag == kStatus) {
      result = statusError(payload);
      break;
    }
  }

  session.cancel();
  if (resized) resized->stop();
  if (input) input->stop();
  if (watcher.joinable()) watcher.join();
  if (pump.joinable()) pump.join();
  input.reset();
  resized.reset();
  raw.reset();
  ws.close();
  return result;
}

// `pod` and the words after it, as the command they may have been meant to be.
std::vector<std::string> withPod(const std::string& pod, const std::vector<std::string>& words) {
  std::vector<std::string> all{pod};
  all.insert(all.end(), words.begin(), words.end());
  return all;
}

core::Status execRun(Cli& cli, const ExecOptions& o) {
  const std::vector<std::string>& command = cli.dashArgs;
  api::Client client = cli.client();

  auto found = client.FindDeployment(cli.ctx, o.deployment);
  if (!found) return core::fail(core::wrap(found.error(), "find deployment"));
  if (!*found) return core::fail(core::Error("no deployment with that name or id"));
  const api::Deployment& deployment = **found;

  std::string clusterId = o.flags.cluster, podName = o.pod;
  if (o.pod.empty() || o.flags.cluster.empty()) {
    auto pods = client.ListPods(cli.ctx, deployment.id);
    if (!pods) return core::fail(core::wrap(pods.error(), "list pods"));
    std::vector<api::Pod> candidates;
    for (const auto& p : *pods) {
      bool wanted = o.pod.empty() ? p.status == "running" : p.name == o.pod;
      if (wanted && (o.flags.cluster.empty() || p.clusterId == o.flags.cluster))
        candidates.push_back(p);
    }
    if (candidates.empty()) {
      bool named = std::any_of(pods->begin(), pods->end(),
                               [&](const api::Pod& p) { return p.name == o.pod; });
      // A command typed without "--" in front of it lands where the pod's name goes.
      if (!o.pod.empty() && !named)
        return core::fail(core::errorf(
            "the deployment has no running pod; name one (no pod is named {}; to run a command, "
            "put it after \"--\": jelbo exec {} -- {})",
            core::quote(o.pod), o.deployment, fmt::join(withPod(o.pod, command), " ")));
      return core::fail(core::Error("the deployment has no running pod; name one"));
    }
    if (!o.pod.empty() && candidates.size() > 1)
      return core::fail(core::Error(
          "the deployment runs pods on several clusters; name the cluster with --cluster"));
    clusterId = candidates.front().clusterId;
    podName = candidates.front().name;
  }

  bool tty = o.flags.tty || command.empty();
  api::ExecInput input{o.flags.container, command, tty, o.flags.reason};
  auto ticket = client.CreateExecSession(cli.ctx, deployment.id, clusterId, podName, input);
  if (!ticket) return core::fail(core::wrap(ticket.error(), "open a terminal"));
  if (ticket->session.recorded) cli.warn("This session's output is recorded.\n");

  auto url = client.StreamURL(ticket->streamPath);
  if (!url) return core::fail(core::wrap(url.error(), "stream URL"));
  net::WebSocketOptions dial;
  dial.headers = client.Header();
  dial.subprotocols = ticket->subprotocols;
  dial.readLimit = kMaxMessage;
  dial.env = cli.env;
  auto ws = net::dialWebSocket(cli.ctx, *url, dial);
  if (!ws) return core::fail(core::wrap(ws.error(), "attach to the terminal"));

  return attach(cli, **ws, tty, o.flags.stdin_);
}

}  // namespace

void addExecCommand(CLI::App& root, Cli& cli, Registry& reg) {
  auto o = std::make_shared<ExecOptions>();
  auto* cmd =
      root.add_subcommand("exec", "Open a terminal, or run a command, in a pod of a deployment");
  cmd->footer(kExecLong);
  reg.use[cmd] = "exec <deployment> [pod] [-c container] [-- command...]";
  // Flags after "--" belong to the remote command, which is easy to get wrong.
  reg.examples[cmd] =
      "  # a shell in the deployment's only running pod\n"
      "  jelbo exec api\n\n"
      "  # one command in a chosen pod and container; its flags come after \"--\"\n"
      "  jelbo exec api api-7d4b9-x2x7q -c app -- ls -la /srv";
  cmd->add_option("deployment", o->deployment, "the deployment, by name or id")->required();
  cmd->add_option("pod", o->pod, "the pod's name (default: the only running pod)");
  cmd->add_option("-c,--container", o->flags.container,
                  "container name (default: the pod's default)");
  cmd->add_option("--cluster", o->flags.cluster,
                  "cluster id, for a deployment on several clusters");
  cmd->add_option("--reason", o->flags.reason, "why you need it (required on production clusters)");
  cmd->add_flag("-t,--tty", o->flags.tty, "allocate a terminal (always on for the default shell)");
  cmd->add_flag("-i,--stdin", o->flags.stdin_, "send standard input")->default_str("true");
  reg.on(cmd, [&cli, o] { return execRun(cli, *o); });
  reg.takesDashArgs[cmd] = true;
}

}  // namespace jelbo::cmd
