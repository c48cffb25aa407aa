// Fuzzes the Go test event collector with the lines of a command's output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testagent/results.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  jelbo::testagent::GoCollector g;
  while (!in.empty()) {
    auto nl = in.find('\n');
    g.Feed(in.substr(0, nl));
    in = nl == in.npos ? std::string_view{} : in.substr(nl + 1);
  }
  for (const auto& c : g.Cases())
    if (c.status.empty() || c.testId.empty()) __builtin_trap();
  return 0;
}
