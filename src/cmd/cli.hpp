// The root state of one invocation and what every command file needs to register itself.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/client.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "net/http.hpp"

namespace CLI {
class App;
}

namespace jelbo::credstore {
class Store;
class Keyring;
}  // namespace jelbo::credstore

namespace jelbo::kube {
class Client;
}

namespace jelbo::bundle {
class Registry;
struct RegistryOptions;
}  // namespace jelbo::bundle

namespace jelbo::cmd {

// The version this program reports and stamps into what it writes.
inline constexpr const char* kVersion = JELBO_VERSION;

// The process's streams, and whether they are terminals.
struct IO {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  int inFd = -1;   // the descriptor behind `in`, or -1 (tests)
  int outFd = -1;  // the descriptor behind `out`, or -1 (tests)
  bool inTerminal = false;
  bool outTerminal = false;
  int errFd = -1;  // the descriptor behind `err`, or -1 (tests)
  bool errTerminal = false;
};

// The service managers as the runner commands reach them.
struct ServiceHost {
  std::string goos;  // the system whose manager installs the runner
  std::string root;  // prefix of the service definitions' paths; empty in normal use
  std::string home;
  std::string uid;
  bool superuser = false;  // Linux: a system service rather than a user one
  std::string executable;  // what is copied into the runner directory for the service to run
  // Runs a service tool by name with its arguments.
  std::function<core::Status(const core::Context&, const std::string&,
                             const std::vector<std::string>&)>
      run;
};

// The outside world, made on demand; tests replace any of these.
struct Deps {
  std::function<std::shared_ptr<net::HttpClient>()> http;
  std::function<std::shared_ptr<credstore::Keyring>()> keyring;  // empty: the OS keychain
  std::function<core::SysTime()> now;
  std::function<core::Status(const std::string& url)> openBrowser;
  std::function<core::Status(const core::Context&, std::chrono::nanoseconds)> sleep;
  std::function<std::string()> hostname;
  // Builds a Kubernetes client from a kubeconfig path and context (either may be empty: the usual
  // rules). Empty: kubeconfig loading over the command's environment.
  std::function<core::Result<std::shared_ptr<kube::Client>>(const std::string& kubeconfig,
                                                            const std::string& context)>
      kube;
  // Empty: this machine's service manager and executable.
  std::function<ServiceHost()> serviceHost;
  // Opens a container registry client. Empty: the real one over the network.
  std::function<core::Result<std::shared_ptr<bundle::Registry>>(const bundle::RegistryOptions&)>
      registry;
};

// Deps filled with the real implementations.
Deps realDeps();

struct Cli {
  std::string apiURL;
  std::string token;
  std::string webURL;
  // Whether `token` came from the credential store rather than --token or JELBO_TOKEN.
  bool tokenStored = false;

  IO io;
  core::Env env;
  Deps deps;
  core::Context ctx;
  // Arguments after a "--" on the command line, for the commands that take them.
  std::vector<std::string> dashArgs;
  bool sawDash = false;
  // The command path given to `help`.
  std::vector<std::string> helpPath;

  // A fresh platform API client from the resolved address and token.
  api::Client client() const;
  // The credential store over the configuration directory.
  core::Result<std::unique_ptr<credstore::Store>> store() const;
  // Writes to the command's output stream; a failed write is "write: <cause>".
  core::Status say(std::string_view text) const;
  template <class... Args>
  core::Status sayf(fmt::format_string<Args...> f, Args&&... args) const {
    return say(fmt::format(f, std::forward<Args>(args)...));
  }
  // Whether a write to the output stream failed because its reader has gone.
  bool outputClosed() const;
  // Writes a diagnostic line to the error stream.
  void warn(std::string_view text) const;
  // Fails with the not-logged-in message when no token was resolved.
  core::Status requireToken() const;
};

// An error whose line is printed as usual but whose process ends with `code` rather than 1.
struct ErrorExit {
  int code = 1;
};

// The exit status of a command that could not learn how something it followed ended (the
// platform stayed out of reach): the outcome is unknown, so trying again later may tell.
inline constexpr int kOutcomeUnknownStatus = 75;

// The reader of the output stream has gone (a pipe whose reading end was closed).
inline const core::Sentinel ErrOutputClosed{"the output stream was closed by its reader"};

inline const char* kNotLoggedIn = "not logged in: run `jelbo login`, or pass --token / JELBO_TOKEN";

// What a command does once its flags are parsed.
using Handler = std::function<core::Status()>;

// Handlers by command; a command without one is a group, which shows its help.
struct Registry {
  std::map<const CLI::App*, Handler> handlers;
  // Commands that take arguments after "--".
  std::map<const CLI::App*, bool> takesDashArgs;
  // How a command's usage line reads after its parent's path, where its arguments alone do not
  // say it ("enable --cluster <name>"); by default its name and its arguments' names.
  std::map<const CLI::App*, std::string> use;
  // Example command lines shown in a command's help, each line indented by two blanks.
  std::map<const CLI::App*, std::string> examples;

  void on(const CLI::App* cmd, Handler h) { handlers[cmd] = std::move(h); }
};

// Which durations a flag takes: a negative one is never meant; zero is refused where it would
// make a loop spin (poll intervals) or give up at once (time limits).
enum class Zero { Allowed, Refused };

// Adds a duration flag that accepts forms such as 2s, 1m30s and 500ms.
void addDurationFlag(CLI::App& cmd, const std::string& name, core::Duration& value,
                     const std::string& help, Zero zero = Zero::Allowed);

// Adds a repeatable list flag whose values may also be comma-separated (a,b --flag c).
void addListFlag(CLI::App& cmd, const std::string& name, std::vector<std::string>& into,
                 const std::string& help);

}  // namespace jelbo::cmd
