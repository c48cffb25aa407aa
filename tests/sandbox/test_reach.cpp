// The isolation check's connection attempts, against sockets of this test on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "sandbox/reach.hpp"

namespace jelbo::sandbox {
namespace {

// A loopback port that listens, or one that was bound and closed again (nothing answers).
int loopbackPort(bool listening, int* keep) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (listening) ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (listening)
    *keep = fd;
  else
    ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Reach, ReportsOnlyTheTargetsThatAccepted) {
  int keep = -1;
  std::string open = "127.0.0.1:" + std::to_string(loopbackPort(true, &keep));
  std::string closed = "127.0.0.1:" + std::to_string(loopbackPort(false, nullptr));
  std::ostringstream out, err;
  EXPECT_EQ(
      reachMain({closed, open, "[::1]:1", "no-port", "[fe80::1%no-such-if]:80", "10.0.0.1:99999"},
                out, err, std::chrono::milliseconds(500)),
      0);
  ::close(keep);
  EXPECT_EQ(out.str(), "REACHABLE " + open + "\nPROBED\n");
  EXPECT_NE(err.str().find("no-port"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("no-such-if"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("99999"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace jelbo::sandbox
