#include "sandbox/egress.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <future>
#include <iostream>
#include <thread>

#include "sandbox/proxy.hpp"

namespace jelbo::sandbox {

namespace {

// Every relayed connection holds up to six descriptors (two sockets, two pipes).
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int egressMain(const std::map<std::string, std::string>& env, std::ostream& err) {
  std::optional<Policy> policy;
  if (auto it = env.find("JELBO_EGRESS_POLICY"); it != env.end())
    if (auto p = decodePolicy(it->second); p && !p->entries.empty()) policy = std::move(*p);
  if (!policy) {
    err << "jelbo egress: JELBO_EGRESS_POLICY holds no policy\n" << std::flush;
    return 3;
  }
  raiseDescriptorLimit();
  signal(SIGPIPE, SIG_IGN);

  // The signals are taken with sigtimedwait below; the threads started from here inherit the
  // blocked mask, so none of them is interrupted by the signals.
  sigset_t stopSignals, oldMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &oldMask);

  Proxy proxy;
  proxy.Policy = std::move(*policy);
  proxy.Log = textLogger(err);
  core::Context ctx = core::Context::detached();
  std::promise<core::Status> result;
  auto done = result.get_future();
  // Said from the server's thread the moment every port listens: the run waits on it.
  std::thread server([&] {
    result.set_value(proxy.Listen(ctx, [] { std::cout << "jelbo egress ready\n" << std::flush; }));
  });

  int code = 0;
  while (true) {
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    timespec slice{0, 100'000'000};
    if (sigtimedwait(&stopSignals, nullptr, &slice) > 0) ctx.cancel();
  }
  server.join();
  if (auto st = done.get(); !st) {
    err << "jelbo egress: " << st.error().text() << "\n" << std::flush;
    code = 3;
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  return code;
}

}  // namespace jelbo::sandbox
