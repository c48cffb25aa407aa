// The process boundary: start child programs with an argument list (never a shell of ours), an
// environment, a working directory and pipes; wait for them, signal them, kill them.
// Signals are named by their POSIX numbers everywhere. On Windows, which has none, SIGINT to a
// group of its own is a console Ctrl-Break, and every other signal ends the process (or its
// group) at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace jelbo::sys {

// The program named without a directory is not on the search path.
inline const core::Sentinel ErrExecutableNotFound{"executable file not found in $PATH"};
// The program, or the working directory, does not exist.
inline const core::Sentinel ErrNoSuchFile{"no such file or directory"};
// wait() with a time limit returned before the process ended.
inline const core::Sentinel ErrWaitTimeout{"process did not end in time"};

// Where a child's standard input comes from.
enum class InputMode {
  Null,     // the null device
  Inherit,  // this process's standard input
  Data,     // the bytes of ProcessSpec::stdinData, then end of file
  File,     // the file ProcessSpec::stdinFile
  Pipe,     // written by the caller with Process::writeStdin and closeStdin
};

// Where a child's standard output or error goes.
enum class OutputMode {
  Null,     // the null device
  Inherit,  // this process's own stream
  Capture,  // collected whole; read after wait() with captured()
  Pipe,     // read incrementally by the caller with Process::read
};

enum class StdStream { Out, Err };

// Whether the child leads a process group of its own, so that it and everything it starts can
// be signalled together (on Windows: a job object, and a console process group of its own).
enum class ProcessGroup { Inherit, New };

struct ProcessSpec {
  // argv[0] is the program: searched on this process's PATH when it names no directory.
  std::vector<std::string> argv;
  // The child's whole environment as NAME=VALUE entries; unset means this process's own.
  std::optional<std::vector<std::string>> env;
  // Entries set on top of the environment above; a name given here replaces earlier entries of
  // that name and moves to the end.
  std::vector<std::string> envOverrides;
  // Working directory; empty means this process's own.
  std::string dir;
  InputMode stdinMode = InputMode::Null;
  std::string stdinData;
  std::string stdinFile;
  OutputMode stdoutMode = OutputMode::Capture;
  OutputMode stderrMode = OutputMode::Capture;
  ProcessGroup group = ProcessGroup::Inherit;
};

// How a process ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // the exit code; -1 when a signal ended the process (never on Windows)
  int signal = 0;  // the ending signal when signaled
  bool success() const { return !signaled && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string text() const;
};

// A started child. Destroying it closes the caller's pipe ends; a child still running is
// reaped in the background and never left a zombie.
class Process {
 public:
  virtual ~Process() = default;
  virtual int pid() const = 0;
  // Reads what the child wrote to a Pipe-mode stream: some bytes, 0 at end of file.
  virtual core::Result<std::size_t> read(StdStream s, std::span<char> buf) = 0;
  // Writes to a Pipe-mode standard input; closeStdin sends end of file.
  virtual core::Status writeStdin(std::string_view data) = 0;
  virtual void closeStdin() = 0;
  // Waits for the process to end (and for Capture streams to reach end of file). With a limit,
  // returns ErrWaitTimeout when it is still running then. Later calls return the same status.
  virtual core::Result<ExitStatus> wait(
      std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
  // Collected Capture-mode output; complete once wait() has returned a status.
  virtual std::string captured(StdStream s) = 0;
  // Sends a signal to the process; nothing once it has been reaped.
  virtual core::Status signal(int sig) = 0;
  // Sends a signal to the process group it leads (ProcessGroup::New), which may outlive it.
  virtual core::Status signalGroup(int sig) = 0;
  // SIGKILL to the group when it has one, else to the process.
  virtual core::Status kill() = 0;
  // Makes reads of Pipe-mode streams, waiting or still to come, return end of file: for output
  // held open by processes beyond reach.
  virtual void stopReading() {}
};

// Starts processes. The real one spawns them; tests substitute a fake.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the child; a program that cannot be found or started is an error here.
  virtual core::Result<std::unique_ptr<Process>> start(const ProcessSpec& spec) = 0;
};

std::shared_ptr<ProcessRunner> newProcessRunner();

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs argv to its end with stdinData as its input and both outputs captured. `env` replaces
// the environment when given. When ctx ends first, the child is killed and the context's error
// is returned.
core::Result<Captured> runCapture(ProcessRunner& runner, const std::vector<std::string>& argv,
                                  std::string stdinData = {},
                                  std::optional<std::vector<std::string>> env = std::nullopt,
                                  const core::Context& ctx = core::Context());
core::Result<Captured> runCapture(const std::vector<std::string>& argv, std::string stdinData = {},
                                  std::optional<std::vector<std::string>> env = std::nullopt,
                                  const core::Context& ctx = core::Context());

// Starts argv with no input and no output and returns at once; the child is reaped in the
// background (used for the browser opener).
core::Status startDetached(const std::vector<std::string>& argv);

// The path of the program `name` (itself when it names a directory) on `path` (a PATH value).
// On Windows the list is separated by ';' and a name without an extension is tried with each of
// PATHEXT's (".COM;.EXE;.BAT;.CMD" when unset), so that `docker` finds docker.exe.
core::Result<std::string> lookPath(std::string_view name, std::string_view path);

// One command line from arguments, quoted so that the Windows C runtime's splitting (and
// CommandLineToArgvW) gives them back unchanged.
std::string windowsCommandLine(const std::vector<std::string>& args);
// The arguments of a Windows command line as the C runtime splits it: the program name up to
// the first blank (or between quotes), then arguments where backslashes are literal except
// before a double quote.
std::vector<std::string> splitWindowsCommandLine(std::string_view line);

// This process's environment as NAME=VALUE entries.
std::vector<std::string> environment();

// Linux only, for the test agent in its container: elsewhere the first fails and the rest find
// nothing.
// Makes this process the parent of the orphans among its descendants (a child subreaper), so
// that they can still be found, ended and reaped after the process between has ended.
core::Status becomeChildSubreaper();

// The live processes below the given ones (children, theirs, and so on; zombies left out), from
// one reading of /proc.
std::vector<int> descendantsOf(std::span<const int> roots);

// Children of this process that no ProcessRunner started: orphans it adopted as a subreaper or
// as PID 1.
std::vector<int> adoptedChildren();

// Reaps the adopted children that have ended, without waiting.
void reapAdopted();

}  // namespace jelbo::sys
