#include "cmd/cli.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <ostream>

#include "credstore/store.hpp"
#include "devicelogin/login.hpp"

namespace jelbo::cmd {

Deps realDeps() {
  Deps d;
  d.http = [] { return net::newHttpClient(); };
  d.now = [] { return std::chrono::system_clock::now(); };
  d.openBrowser = devicelogin::OpenBrowser;
  d.hostname = []() -> std::string {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
  };
  return d;
}

api::Client Cli::client() const {
  api::Client c;
  std::string base = apiURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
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

core::Status Cli::say(std::string_view text) const {
  io.out->write(text.data(), static_cast<std::streamsize>(text.size()));
  io.out->flush();
  if (!*io.out) return core::fail(core::wrap(core::Error("the output stream failed"), "write"));
  return {};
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
                     const std::string& help) {
  cmd.add_option_function<std::string>(
         name,
         [&value](const std::string& text) {
           auto d = core::parseDuration(text);
           if (!d) throw CLI::ValidationError(d.error().text());
           value = *d;
         },
         help)
      ->default_str(core::formatDuration(value))
      ->type_name("DURATION");
}

void addListFlag(CLI::App& cmd, const std::string& name, std::vector<std::string>& into,
                 const std::string& help) {
  cmd.add_option(name, into, help)->delimiter(',')->allow_extra_args(false)->type_name("LIST");
}

}  // namespace jelbo::cmd
