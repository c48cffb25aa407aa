/*
 * Turns the root state of one invocation into what commands work with: an API client, a credential
 * store, checked output and flag parsers. The client and the store are built anew on each call,
 * taking their HTTP client and keyring from the replaceable functions in Deps. Output goes through
 * say(), whose result tells a reader that has gone from other write failures.
 */
#include "cmd/cli.hpp"

#include <cerrno>

#include <CLI/CLI.hpp>
#include <ostream>

#include "core/strings.hpp"
#include "credstore/store.hpp"
#include "devicelogin/login.hpp"
#include "sys/console.hpp"
#include "sys/host.hpp"

namespace jelbo::cmd {

Deps realDeps() {
  Deps d;
  d.http = [] { return net::newHttpClient(); };
  d.now = [] { return std::chrono::system_clock::now(); };
  d.openBrowser = devicelogin::OpenBrowser;
  d.hostname = [] { return sys::hostName(); };
  return d;
}

api::Client Cli::client() const {
  api::Client c;
  std::string base = apiURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // An address given as "host/" or "host/api/v1/" ends up as "host/api/v1" either way; an empty
  // one stays empty.
  if (!base.empty() && !base.ends_with("/api/v1")) base += "/api/v1";
  c.BaseURL = base;
  c.Token = token;
  if (deps.http) c.HTTP = deps.http();
  return c;
}

core::Result<std::unique_ptr<credstore::Store>> Cli::store() const {
  auto s = TRY(credstore::New(env));
  if (deps.keyring) s->keyring = deps.keyring();
  return s;
}

namespace {

// Whether `fd` is a pipe or socket whose reader has gone.
bool readerGone(int fd) {
  return errno == EPIPE || sys::readerGone(fd);
}

}  // namespace

core::Status Cli::say(std::string_view text) const {
  // Cleared so that an EPIPE seen by readerGone() below comes from this write and not from an
  // earlier call.
  errno = 0;
  io.out->write(text.data(), static_cast<std::streamsize>(text.size()));
  io.out->flush();
  if (!*io.out) {
    core::Error err("the output stream failed");
    if (readerGone(io.outFd)) err = core::Error(ErrOutputClosed);
    return core::fail(core::wrap(err, "write"));
  }
  return {};
}

bool Cli::outputClosed() const {
  return io.out != nullptr && !*io.out && readerGone(io.outFd);
}

void Cli::warn(std::string_view text) const {
  io.err->write(text.data(), static_cast<std::streamsize>(text.size()));
  io.err->flush();
}

core::Status Cli::requireToken() const {
  if (token.empty()) return core::fail(core::Error(kNotLoggedIn));
  return {};
}

void addDurationFlag(CLI::App& cmd, const std::string& name, core::Duration& value,
                     const std::string& help, Zero zero) {
  // The callback keeps a reference to `value`, which must therefore outlive the parse.
  cmd.add_option_function<std::string>(
         name,
         [&value, name, zero](const std::string& text) {
           auto d = core::parseDuration(text);
           if (!d) throw CLI::ValidationError(d.error().text());
           // "-1s" fails for either kind, "0s" just for Zero::Refused; `value` keeps its default
           // until the text has passed.
           if (d->count() < 0 || (zero == Zero::Refused && d->count() == 0))
             throw CLI::ValidationError(fmt::format(
                 "invalid value {} for {}: {}", core::quote(text), name,
                 zero == Zero::Allowed ? "must not be negative" : "must be more than 0s"));
           value = *d;
         },
         help)
      ->default_str(core::formatDuration(value))
      ->type_name("DURATION");
}

void addListFlag(CLI::App& cmd, const std::string& name, std::vector<std::string>& into,
                 const std::string& help) {
  // Without extra args, "--flag a,b c" yields a and b and leaves c to the positionals.
  cmd.add_option(name, into, help)->delimiter(',')->allow_extra_args(false)->type_name("LIST");
}

}  // namespace jelbo::cmd
