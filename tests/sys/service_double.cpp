// A Windows service for the service manager tests: started as `<exe> runner run --dir DIR
// --service [--drain Ns]`, like the runner's service, it notes in DIR\events when it starts, when
// it is asked to stop and when it has drained, and takes the drain time to stop.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sys/service.hpp"

namespace {

void note(const std::string& dir, const char* what) {
  std::ofstream(dir + "\\events", std::ios::app) << what << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int drainSeconds = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[++i];
    if (a == "--drain") drainSeconds = std::stoi(argv[++i]);  // "3s" reads as 3
  }
  if (dir.empty()) return 2;
  auto r = jelbo::sys::RunAsWindowsService(
      [&](const jelbo::core::Context& ctx) -> jelbo::core::Status {
        note(dir, "started");
        while (!ctx.done()) ctx.sleepFor(std::chrono::milliseconds(100));
        note(dir, "stopping");
        std::this_thread::sleep_for(std::chrono::seconds(drainSeconds));
        note(dir, "drained");
        return {};
      },
      static_cast<std::uint32_t>((drainSeconds + 60) * 1000));
  return r.asService ? 0 : 3;
}
