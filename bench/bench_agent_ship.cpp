// The agent running a command that writes 1 GB of output, shipping it all to a callback
// double, against the bare command writing to /dev/null.
#include <chrono>
#include <cstdio>
#include <ostream>
#include <streambuf>

#include "callback/callback_double.hpp"
#include "callback/http_client.hpp"
#include "sys/process.hpp"
#include "testagent/run.hpp"

namespace {

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string mb = argc > 1 ? argv[1] : "1024";
  std::string cmd = std::string("head -c ") + std::to_string(std::stoll(mb) << 20) +
                    " /dev/zero | tr '\\0' 'a' | fold -w 99";

  auto t0 = std::chrono::steady_clock::now();
  auto bare = jelbo::sys::runCapture({"/bin/sh", "-c", cmd + " > /dev/null"});
  double bareSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!bare) return 1;

  jelbo::testing::CallbackDouble cb;
  cb.keepLogText(false);
  jelbo::testagent::Config cfg;
  cfg.CallbackURL = cb.url();
  cfg.RunID = cb.runId();
  cfg.Token = cb.token();
  cfg.Command = cmd;
  cfg.ResultsDir = "/tmp/bench-agent-results";
  cfg.TestsDir = "/tmp/bench-agent-tests";
  ::setenv("BENCH_SECRET", "not-in-the-output", 1);
  cfg.SecretNames = {"BENCH_SECRET"};
  NullBuf nb;
  std::ostream null(&nb);
  jelbo::testagent::RunOptions opts = jelbo::testagent::defaultRunOptions();
  opts.http = jelbo::testing::newPlainHttpClient();
  opts.out = &null;
  opts.err = &null;
  t0 = std::chrono::steady_clock::now();
  int code = jelbo::testagent::Run(jelbo::core::Context(), cfg, opts);
  double agentSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "output: %s MB; bare command %.2f s; through the agent %.2f s (exit %d, %lld bytes "
      "shipped); ratio %.2fx (target <= 1.2x)\n",
      mb.c_str(), bareSecs, agentSecs, code, cb.logBytes(), agentSecs / bareSecs);
  return 0;
}
