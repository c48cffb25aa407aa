// Structured log records: one parseable line each, attributes in order, values quoted as needed.
#include <gtest/gtest.h>

#include <sstream>

#include "core/log.hpp"

namespace jelbo::core {
namespace {

TEST(Logger, RecordText) {
  struct Case {
    LogLevel level;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;
  };
  // A value goes unquoted when it can, as busybox:1 does. A space, an inner quote or an empty
  // value brings quotes, and a key with a space is quoted as well.
  const Case cases[] = {
      {LogLevel::Info,
       "run claimed",
       {{"run", "r1"}, {"image", "busybox:1"}},
       "time=T level=INFO msg=\"run claimed\" run=r1 image=busybox:1"},
      {LogLevel::Warn,
       "heartbeat failed",
       {{"error", "a \"b\"=c"}},
       "time=T level=WARN msg=\"heartbeat failed\" error=\"a \\\"b\\\"=c\""},
      {LogLevel::Error,
       "x",
       {{"up to", "5m0s"}, {"empty", ""}},
       "time=T level=ERROR msg=x \"up to\"=5m0s empty=\"\""},
  };
  // The time is passed in as finished text, so the fixed "T" lets the whole line be compared.
  for (const auto& c : cases) EXPECT_EQ(Logger::format("T", c.level, c.msg, c.attrs), c.want);
}

TEST(Logger, WithAddsAttributesToEveryRecordOfTheCopy) {
  std::ostringstream a, b;
  Logger log({&a, &b});
  // The attribute belongs to the returned copy, and log itself stays as it was.
  Logger run = log.with("run", "r7");
  run.info("run finished", {{"exit_code", "0"}});
  log.warn("plain");
  for (const auto* out : {&a, &b}) {
    std::string text = out->str();
    EXPECT_NE(text.find("msg=\"run finished\" run=r7 exit_code=0\n"), std::string::npos) << text;
    // The newline right after "plain" proves that run=r7 did not leak into the original logger.
    EXPECT_NE(text.find("level=WARN msg=plain\n"), std::string::npos) << text;
  }
  Logger().info("nowhere");  // a default logger discards records
}

}  // namespace
}  // namespace jelbo::core
