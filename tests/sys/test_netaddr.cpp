#include "sys/netaddr.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace jelbo::sys {
namespace {

// Every text the parsers take, and how it is written back.
TEST(NetAddr, ParsesAndWrites) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not an address
    bool v4 = false;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"256.1.1.1", nullptr},
      {"01.2.3.4", nullptr},  // leading zeros (octal elsewhere) are refused
      {"1.2.3", nullptr},
      {"1.2.3.4.", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..2.3", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FD00::5", "fd00::5"},
      {"fd00:0:0:0:0:0:0:5", "fd00::5"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},       // the longest run of zeros
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // the first of two equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"::ffff:10.0.0.5", "::ffff:10.0.0.5"},
      {"::ffff:a00:5", "::ffff:10.0.0.5"},
      {"::10.0.0.5", "::10.0.0.5"},
      {"64:ff9b::10.0.0.5", "64:ff9b::a00:5"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},  // "::" standing for no group
      {"1::2::3", nullptr},
      {":1::", nullptr},
      {"1:", nullptr},
      {"12345::", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"::ffff:1.2.3", nullptr},
      {"g::", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parseIp(c.text);
    if (!c.want) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->v4, c.v4) << c.text;
    EXPECT_EQ(formatIp(*a), c.want) << c.text;
  }
}

TEST(NetAddr, EmbeddedNulIsNotAnAddress) {
  EXPECT_FALSE(parseIp(std::string_view("1.2.3.4\0x", 9)));
  EXPECT_FALSE(parseIpv6(std::string_view("::1\0", 4)));
}

#ifndef _WIN32
// The parsers and the writer agree with the C library's on texts made of the characters that
// matter, so that policies and proxy settings read as they always have.
TEST(NetAddr, AgreesWithTheCLibrary) {
  std::mt19937 rng(20240105);
  const std::string alphabet = "0123456789abcdefABCDEF:.";
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 200000; ++i) {
    std::string t;
    std::size_t len = 1 + pick(24);
    for (std::size_t j = 0; j < len; ++j) t += alphabet[pick(alphabet.size())];
    texts.push_back(std::move(t));
  }
  // Random bytes written by both, with zero runs of every length and position.
  for (int i = 0; i < 20000; ++i) {
    unsigned char b[16];
    for (auto& x : b) x = pick(3) == 0 ? static_cast<unsigned char>(pick(256)) : 0;
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, b, text, sizeof text), nullptr);
    texts.push_back(text);
  }
  int valid = 0;
  for (const std::string& t : texts) {
    unsigned char want4[4], want6[16];
    bool is4 = inet_pton(AF_INET, t.c_str(), want4) == 1;
    bool is6 = inet_pton(AF_INET6, t.c_str(), want6) == 1;
    auto got4 = parseIpv4(t);
    auto got6 = parseIpv6(t);
    ASSERT_EQ(got4.has_value(), is4) << t;
    ASSERT_EQ(got6.has_value(), is6) << t;
    if (is4) {
      ASSERT_EQ(0, std::memcmp(got4->bytes.data(), want4, 4)) << t;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, want4, text, sizeof text);
      ASSERT_EQ(formatIp(*got4), text) << t;
    }
    if (is6) {
      ++valid;
      ASSERT_EQ(0, std::memcmp(got6->bytes.data(), want6, 16)) << t;
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, want6, text, sizeof text);
      ASSERT_EQ(formatIp(*got6), text) << t;
    }
  }
  // The comparison saw addresses, not only refusals.
  EXPECT_GE(valid, 20000);
}
#endif

}  // namespace
}  // namespace jelbo::sys
