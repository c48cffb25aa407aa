// The double as a program: it announces its port in a file, serves the demo data and ends
// cleanly on a termination signal.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

TEST(PlatformDoubleProgram, WritesItsPortServesDemoDataAndStopsOnSigterm) {
  // The process id in the name keeps test processes running at the same time from reading each
  // other's port file.
  auto dir =
      std::filesystem::temp_directory_path() / ("platform-double-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string portFile = (dir / "port").string();

  // Port 0 lets the system pick a free port, which the program then reports through the file.
  // Approval after 0s makes the very first poll succeed.
  std::vector<std::string> args = {
      JELBO_PLATFORM_DOUBLE_BIN, "--port", "0", "--port-file", portFile, "--approve-after", "0s"};
  // posix_spawn wants writable char pointers ending in a null. They point into the strings of
  // args, which must stay alive and unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  int port = 0;
  // Waits at most 500 times 10 ms, about 5 s. A file that is missing or still empty leaves port at
  // 0 and leads to another try.
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::ifstream in(portFile);
    if (!(in >> port)) port = 0;
    if (port == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  auto started =
      client.Post("/api/v1/device-codes", R"({"clientName":"demo"})", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 201);
  std::string code = nlohmann::json::parse(started->body)["deviceCode"];
  auto polled = client.Post("/api/v1/device-tokens", nlohmann::json{{"deviceCode", code}}.dump(),
                            "application/json");
  ASSERT_TRUE(polled);
  auto approved = nlohmann::json::parse(polled->body);
  ASSERT_EQ(approved["status"], "approved");
  auto me = client.Get("/api/v1/me",
                       {{"Authorization", "Bearer " + approved["token"].get<std::string>()}});
  ASSERT_TRUE(me);
  EXPECT_EQ(nlohmann::json::parse(me->body)["name"], "Ada Lovelace");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // Reaps the child and collects its status. Death by the signal itself would make WIFEXITED
  // false, so the checks below require the program to catch SIGTERM and return 0.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
