// What starting processes means on every system: running a command to its end, starting one
// in the background, and the Windows command line.
#include <mutex>
#include <thread>

#include "sys/process.hpp"

namespace jelbo::sys {

core::Result<Captured> runCapture(ProcessRunner& runner, const std::vector<std::string>& argv,
                                  std::string stdinData,
                                  std::optional<std::vector<std::string>> env,
                                  const core::Context& ctx) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.env = std::move(env);
  spec.stdinMode = InputMode::Data;
  spec.stdinData = std::move(stdinData);
  spec.group = ProcessGroup::New;
  if (auto e = ctx.err()) return core::fail(*e);
  auto proc = TRY(runner.start(spec));

  // A watcher kills the child when ctx ends first; finishing wakes it through `watch`.
  core::Context watch = ctx.withCancel();
  std::mutex mu;
  bool finished = false, killed = false;
  std::thread watcher([&] {
    watch.sleepFor(std::chrono::hours(24 * 365));
    std::lock_guard lock(mu);
    if (finished) return;
    killed = true;
    (void)proc->kill();
  });
  auto status = proc->wait();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  watch.cancel();
  watcher.join();
  if (killed)
    if (auto e = ctx.err()) return core::fail(*e);
  if (!status) return core::fail(status.error());
  return Captured{*status, proc->captured(StdStream::Out), proc->captured(StdStream::Err)};
}

core::Result<Captured> runCapture(const std::vector<std::string>& argv, std::string stdinData,
                                  std::optional<std::vector<std::string>> env,
                                  const core::Context& ctx) {
  auto runner = newProcessRunner();
  return runCapture(*runner, argv, std::move(stdinData), std::move(env), ctx);
}

core::Status startDetached(const std::vector<std::string>& argv) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.stdoutMode = OutputMode::Null;
  spec.stderrMode = OutputMode::Null;
  spec.group = ProcessGroup::New;
  auto runner = newProcessRunner();
  TRY(runner->start(spec));
  return {};
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += a;
      continue;
    }
    // Backslashes are literal unless they precede a quote: those before a quote (or before the
    // closing quote) are doubled.
    line += '"';
    std::size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        line.append(slashes * 2 + 1, '\\');
      } else {
        line.append(slashes, '\\');
      }
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, '\\');
    line += '"';
  }
  return line;
}

std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  auto blank = [&](std::size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  // The program name knows no escapes: quotes only bracket it.
  std::string program;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && blank(i)) break;
    program += line[i];
  }
  args.push_back(program);
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i >= line.size() || line[i] != '"') {
          arg.append(n, '\\');
          continue;
        }
        // Before a quote, each pair is one backslash; an odd one out makes the quote literal.
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg += '"';
          ++i;
          continue;
        }
      }
      if (line[i] == '"') {
        // Inside quotes, a doubled quote is one literal quote.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg += line[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace jelbo::sys
