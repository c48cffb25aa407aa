/*
 * Checks how a host name is read from the first bytes of a connection, be they a TLS hello or an
 * HTTP request. The main table goes through sniffInPieces, which calls sniffName on growing
 * prefixes until it gives an answer, so the result must not depend on how reads split the data.
 * The other tests call the functions directly with partial hellos, damaged hello bodies and single
 * header values.
 */
#include <gtest/gtest.h>

#include "hello.hpp"
#include "sandbox/sniff.hpp"

namespace jelbo::sandbox {
namespace {

using testing::clientHello;
using State = SniffResult::State;

// Feeds `data` in pieces of `step` bytes, as reads would deliver it, then ends the stream.
SniffResult sniffInPieces(const std::string& data, size_t step) {
  // Every call gets all the bytes so far, not just the new piece. For 20 bytes in steps of 7 the
  // prefixes are 7 and 14, and the full 20 follow after the loop.
  for (size_t n = step; n < data.size(); n += step) {
    auto r = sniffName(std::string_view(data).substr(0, n), std::nullopt);
    if (r.state != State::NeedMore) return r;
  }
  auto r = sniffName(data.substr(0, std::min(data.size(), kSniffBufferSize)), std::nullopt);
  if (r.state != State::NeedMore) return r;
  // The same bytes again, now with the stream ended: this turns a wait for more into Failed, and
  // the error text says which part was being read.
  return sniffName(data.substr(0, std::min(data.size(), kSniffBufferSize)), core::Error("EOF"));
}

struct Case {
  std::string label;
  std::string data;
  State state;
  std::string name;   // Done
  std::string error;  // Failed
};

TEST(Sniff, NamesFromFirstBytes) {
  std::string hello = clientHello("api.example.com");
  std::string oversized = clientHello("big.example", kSniffBufferSize);
  // The Host header starts after more than kSniffBufferSize bytes, so the capped data never
  // contains it. The expected error is therefore a missing host and not EOF.
  std::string longHeaders = "GET / HTTP/1.1\r\nX-Pad: " + std::string(kSniffBufferSize, 'p') +
                            "\r\nHost: late.example\r\n\r\n";
  // Done with an empty name differs from Failed: a hello without a server name or an empty Host
  // value is Done, a request with no Host header fails. The explicit lengths 9 and 10 keep zero
  // bytes that would otherwise end the strings.
  const std::vector<Case> cases = {
      {"tls with server name", hello, State::Done, "api.example.com", ""},
      {"tls with trailing data", hello + "more", State::Done, "api.example.com", ""},
      {"tls without server name", clientHello(""), State::Done, "", ""},
      {"tls record too large", oversized, State::Failed, "", "the TLS hello is too large"},
      {"tls truncated header", hello.substr(0, 3), State::Failed, "", "read the TLS record: EOF"},
      {"tls truncated record", hello.substr(0, 40), State::Failed, "", "read the TLS hello: EOF"},
      {"tls not a client hello", std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9),
       State::Done, "", ""},
      {"http host with port", "GET /x HTTP/1.1\r\nHost: Svc.Example:8080\r\nAccept: */*\r\n\r\n",
       State::Done, "Svc.Example", ""},
      {"http host lower-case header, no port", "POST / HTTP/1.0\nhost:   a.example  \n\n",
       State::Done, "a.example", ""},
      {"http v6 host with port", "GET / HTTP/1.1\r\nHost: [fd00::5]:80\r\n\r\n", State::Done,
       "fd00::5", ""},
      {"http v6 host without port", "GET / HTTP/1.1\r\nHost: [fd00::5]\r\n\r\n", State::Done,
       "fd00::5", ""},
      {"http host with empty value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", State::Done, "", ""},
      {"http absent host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: late\r\n", State::Failed, "",
       "the request names no host"},
      {"http header ends before more arrives", "GET / HTTP/1.1\r\nX: y\r\n", State::Failed, "",
       "read the request: EOF"},
      {"headers longer than the buffer", longHeaders, State::Failed, "",
       "the request names no host"},
      {"garbage", std::string("\x00\xff\x01garbage", 10), State::Failed, "",
       "read the request: EOF"},
      {"nothing at all", "", State::Failed, "", "read the connection: EOF"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(c.label + " in pieces of " + std::to_string(step));
      auto r = sniffInPieces(c.data, step);
      ASSERT_EQ(r.state, c.state) << (r.error ? r.error->text() : r.name);
      if (c.state == State::Done) {
        EXPECT_EQ(r.name, c.name);
      }
      if (c.state == State::Failed) {
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->text(), c.error);
      }
    }
  }
}

TEST(Sniff, WaitsForTheWholeHello) {
  std::string hello = clientHello("a.example");
  // Stops one byte short of the full hello, so each proper prefix, the empty one included, must
  // ask for more.
  for (size_t n = 0; n < hello.size(); ++n)
    ASSERT_EQ(sniffName(hello.substr(0, n), std::nullopt).state, State::NeedMore) << n;
  EXPECT_EQ(sniffName(hello, std::nullopt).name, "a.example");
}

TEST(Sniff, MalformedHelloBodiesGiveNoName) {
  std::string hello = clientHello("a.example");
  // Drops the 5-byte TLS record header; serverNameFromHello takes the handshake message alone.
  std::string body = hello.substr(5);
  // Every truncation, and lengths that run past the end, end the search without a name.
  for (size_t n = 0; n < body.size(); ++n) EXPECT_EQ(serverNameFromHello(body.substr(0, n)), "");
  std::string badName = body;
  // The name ends the body, so the byte before its 9 characters is the low byte of its length.
  // 0x7f claims 127 bytes where 9 remain.
  badName[badName.size() - std::string("a.example").size() - 1] = '\x7f';  // name length
  EXPECT_EQ(serverNameFromHello(badName), "");
  std::string notHello = body;
  notHello[0] = 2;
  EXPECT_EQ(serverNameFromHello(notHello), "");
}

TEST(Sniff, HostHeaderValues) {
  // Several colons without brackets mean a bare IPv6 address, so "::1" loses no port. "[a]b" drops
  // the leading bracket but keeps the inner one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" a.example:443 ", "a.example"},
      {"a.example", "a.example"},
      {"[::1]:80", "::1"},
      {"::1", "::1"},
      {"a.example:", "a.example"},
      {"[a]b", "a]b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostFromHeaderValue(in), want) << in;
}

}  // namespace
}  // namespace jelbo::sandbox
