// The agent box's command lines, against the fake engine process.
#include <gtest/gtest.h>

#include "agentbox/agentbox.hpp"

namespace jelbo::agentbox {
namespace {

TEST(Slug, FromRunnerNames) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Dev Box (North)", "dev-box-north"},
      {"--laptop--", "laptop"},
      {"%%% ***", "machine"},
      {"", "machine"},
      {"ci_runner.42", "ci-runner-42"},
      {std::string(39, 'a') + " b" + std::string(19, 'c'), std::string(39, 'a')},
      {std::string(60, 'x'), std::string(40, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace jelbo::agentbox
