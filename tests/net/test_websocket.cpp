// The WebSocket client against a small server written here from the protocol itself (plain TCP
// or TLS over OpenSSL), so both ends never share code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/env.hpp"
#include "net/websocket.hpp"
#include "pki.hpp"
#include "servers.hpp"

namespace jelbo::net {
namespace {

using namespace std::chrono_literals;

// What readFrame() hands back. A default-constructed Frame, with opcode -1 and no payload, is the
// result for a connection that ended, even if it ended halfway through a frame.
struct Frame {
  int opcode = -1;  // -1: the connection ended
  std::string payload;
};

// One accepted connection, seen from the server side.
class Peer {
 public:
  // Takes over both handles and releases them in the destructor. A null ssl means plain TCP, and
  // send() and fill() choose their calls by it.
  Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Peer() {
    // SSL_set_fd does not hand the descriptor over to the SSL object, so SSL_free leaves it open
    // and the close below is needed for TLS as well.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  // The request head, up to and including the blank line.
  std::string readHead() {
    // One read may bring only part of the head, or the head together with the first frames. The
    // loop goes on until the blank line is there, and whatever follows it stays in buf_ for
    // readFrame().
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return "";
    auto end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end);
    return head;
  }

  // Finds a header whatever its case by searching a lower-cased copy of the head. The line break
  // in front of the name ties the match to the start of a line, so "Host" cannot match inside a
  // longer name. Lower-casing keeps the length, so the position also holds in the original head,
  // from which the value is cut with its case intact. A missing header and an empty one both give
  // "".
  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find(key);
    if (at == std::string::npos) return "";
    auto start = at + key.size();
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }

  // Answers the upgrade of `head`, choosing `protocol` when it is not empty.
  void upgrade(const std::string& head, const std::string& protocol = "") {
    // The protocol defines the accept value as the base64 of the SHA-1 over the client's key
    // followed by this fixed GUID. It is computed from the key in the head, so the head passed in
    // must be the one this connection sent.
    std::string key = header(head, "Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // The 20-byte digest encodes to 28 characters, and EVP_EncodeBlock adds a terminating zero, by
    // which the string built below finds its end.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<char*>(b64)) + "\r\n";
    if (!protocol.empty()) answer += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
    send(answer + "\r\n");
  }

  // Loops because one call may take only part of the bytes. A failed write ends the loop quietly,
  // as a client may already have hung up; on plain TCP, MSG_NOSIGNAL turns what would be a SIGPIPE
  // into an ordinary error.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = ssl_ != nullptr
                  ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                  : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void sendFrame(int opcode, std::string_view payload) {
    // 0x80 marks the final fragment, so each message sent here is a single frame. The length byte
    // below leaves its top bit clear, because servers do not mask.
    std::string f(1, static_cast<char>(0x80 | opcode));
    std::size_t n = payload.size();
    // Up to 125 the length fits in the second byte; 126 and 127 there announce a 16-bit or 64-bit
    // length, high byte first. A payload of 1 << 20 bytes takes the last form: 127, then 00 00 00
    // 00 00 10 00 00.
    if (n < 126) {
      f.push_back(static_cast<char>(n));
    } else if (n < 65536) {
      f.push_back(126);
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(127);
      for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    f.append(payload);
    send(f);
  }

  // The next whole message (fragments joined) or control frame.
  Frame readFrame() {
    Frame out;
    // Each pass parses one frame at the front of buf_. need() is asked again whenever the header
    // turns out to be longer, and nothing is erased until the whole frame has arrived, so the
    // offsets count from the frame's first byte.
    while (true) {
      if (!need(2)) return {};
      auto b0 = static_cast<unsigned char>(buf_[0]), b1 = static_cast<unsigned char>(buf_[1]);
      std::size_t len = b1 & 0x7f, at = 2;
      if (len == 126) {
        if (!need(4)) return {};
        len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
        at = 4;
      } else if (len == 127) {
        if (!need(10)) return {};
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
        at = 10;
      }
      bool masked = (b1 & 0x80) != 0;
      // Recorded without stopping, since an unmasked frame can still be read. A fatal ASSERT would
      // not compile here, as it needs a function returning void.
      if (!masked) ADD_FAILURE() << "a client frame was not masked";
      // The four mask bytes sit between the length and the payload. For a masked 5-byte message
      // the mask is at 2 to 5, the payload starts at 6 and the frame is 11 bytes long; payload
      // byte 4 is XORed with mask byte 0 again.
      std::size_t maskAt = at;
      if (masked) at += 4;
      if (!need(at + len)) return {};
      std::string payload = buf_.substr(at, len);
      if (masked)
        for (std::size_t i = 0; i < len; i++) payload[i] ^= buf_[maskAt + i % 4];
      buf_.erase(0, at + len);
      int opcode = b0 & 0x0f;
      // Continuation frames carry opcode 0, so the type given by the first fragment is kept while
      // their payloads are appended. The top bit of the first byte marks the last fragment and
      // ends the loop.
      if (opcode != 0) out.opcode = opcode;
      out.payload += payload;
      if (b0 & 0x80) return out;
    }
  }

  // Drains whatever arrives until the connection ends, answering a close frame.
  void untilClosed() {
    // A script that ends with this call keeps its Peer, and so the socket, alive until the client
    // is done. Returning earlier would hang up on the client.
    while (true) {
      Frame f = readFrame();
      if (f.opcode == -1) return;
      if (f.opcode == 8) {
        // Echoes the two-byte status code and leaves out any reason text. With an empty payload
        // substr(0, 2) is empty too, and the answer carries no code.
        sendFrame(8, f.payload.substr(0, 2));
        return;
      }
    }
  }

 private:
  // n counts from the front of buf_, including bytes already there, not how many are still to
  // come. That is why the calls in readFrame() grow from need(2) to need(at + len).
  bool need(std::size_t n) {
    while (buf_.size() < n)
      if (!fill()) return false;
    return true;
  }
  // One blocking read that appends whatever arrives, which may be more than the caller asked for.
  // An orderly end and an error both give false.
  bool fill() {
    char tmp[65536];
    int n = ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof tmp)
                            : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  SSL* ssl_;
  std::string buf_;
};

// Accepts one connection per serve() call and runs the script on it in a thread.
class Server {
 public:
  // Binds port 0 on the loopback address, so the kernel picks a free port, and getsockname then
  // tells which. Listening begins here, before serve() is called, so a client can connect before
  // the thread reaches accept(). Without an identity the server speaks plain TCP.
  explicit Server(const testpki::Identity* tls = nullptr) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (tls != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, tls->cert.get());
      SSL_CTX_use_PrivateKey(ctx_, tls->key.get());
    }
  }
  ~Server() {
    // The thread uses the listener and the TLS context, so it must end before either is released.
    // This waits for as long as the script runs: a script that waits for a flag needs it set
    // before the Server goes out of scope.
    join();
    ::close(listen_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  void serve(std::function<void(Peer&)> script) {
    // Assigning to a std::thread that is still joinable terminates the program, so a second
    // serve() on the same Server needs a join() first.
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate makes this fail, and the TLS test counts on that.
        // The script is then never run, and since no Peer owns the handles yet, they are released
        // by hand.
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          ::close(fd);
          return;
        }
      }
      // Lives on the thread's stack, so the connection is closed when the script returns, before
      // join() can come back.
      Peer peer(fd, ssl);
      script(peer);
    });
  }
  void join() {
    // The check lets a test join by itself and the destructor join again, and it covers a Server
    // that never served.
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Connects to `port` and hangs up at once: ends an accept nobody else will satisfy.
  static void poke(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    (void)!::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
  }
  std::string url(const std::string& scheme, const std::string& rest = "/stream") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + rest;
  }

 private:
  int listen_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

TEST(WebSocket, HandshakeCarriesHeadersAndProtocolsThenMessagesFlowBothWays) {
  Server server;
  // Written on the server thread and read here only after join(), which orders the two, so no lock
  // is needed.
  std::string head;
  std::vector<Frame> got;
  server.serve([&](Peer& p) {
    head = p.readHead();
    // Chooses the client's second offer, so subprotocol() has to report the server's answer and
    // not simply the first entry.
    p.upgrade(head, "second.v1");
    got.push_back(p.readFrame());
    p.sendFrame(2, std::string("\x01out", 4));
    p.sendFrame(1, "text too");
    // An empty message must arrive as a successful read of "", not be taken for the end of the
    // connection.
    p.sendFrame(2, "");
    p.untilClosed();
  });
  WebSocketOptions o;
  o.headers = {{"Authorization", "Bearer secret"}};
  o.subprotocols = {"first.v2", "second.v1"};
  auto ws = dialWebSocket(core::Context(), server.url("ws", "/api/v1/s/1/stream?x=1"), o);
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ((*ws)->subprotocol(), "second.v1");
  // The payload begins with a zero byte, so its length is given; built from the bare literal the
  // string would be empty.
  ASSERT_TRUE((*ws)->write(core::Context(), std::string("\x00in", 3)));
  EXPECT_EQ((*ws)->read(core::Context()).value(), std::string("\x01out", 4));
  EXPECT_EQ((*ws)->read(core::Context()).value(), "text too");
  EXPECT_EQ((*ws)->read(core::Context()).value(), "");
  (*ws)->close();
  server.join();

  EXPECT_TRUE(head.starts_with("GET /api/v1/s/1/stream?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_EQ(Peer::header(head, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(Peer::header(head, "Authorization"), "Bearer secret");
  EXPECT_EQ(Peer::header(head, "Sec-WebSocket-Protocol"), "first.v2, second.v1");
  EXPECT_EQ(Peer::header(head, "User-Agent"), "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opcode, 2) << "binary";
  EXPECT_EQ(got[0].payload, std::string("\x00in", 3));
}

TEST(WebSocket, MessagesUpToTheLimitArriveAndALargerOneEndsTheConnection) {
  Server server;
  Frame closing;
  server.serve([&](Peer& p) {
    p.upgrade(p.readHead());
    // 1048576 bytes are still accepted with default options, and the next message, one byte
    // longer, is not.
    p.sendFrame(2, std::string(1 << 20, 'a'));
    p.sendFrame(2, std::string((1 << 20) + 1, 'b'));
    closing = p.readFrame();
  });
  auto ws = dialWebSocket(core::Context(), server.url("ws"), {});
  ASSERT_TRUE(ws) << ws.error().text();
  auto first = (*ws)->read(core::Context());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 1u << 20);
  auto second = (*ws)->read(core::Context());
  ASSERT_FALSE(second);
  EXPECT_TRUE(core::is(second.error(), ErrWebSocketTooBig)) << second.error().text();
  // The failed read has finished the connection in both directions, so a write with a fresh
  // context fails as well.
  EXPECT_FALSE((*ws)->write(core::Context(), "late"));
  server.join();
  EXPECT_EQ(closing.opcode, 8);
  ASSERT_GE(closing.payload.size(), 2u);
  // A close payload opens with its status code, high byte first: 0x03 0xf1 is 768 + 241 = 1009,
  // the protocol's code for a message that is too big.
  EXPECT_EQ((static_cast<unsigned char>(closing.payload[0]) << 8) |
                static_cast<unsigned char>(closing.payload[1]),
            1009);
}

TEST(WebSocket, RefusedUpgradesNameTheStatusAndTheServersMessage) {
  struct Case {
    std::string answer;
    int status;
    std::string text;
  };
  // The JSON body's message is added to the error text, while a body that is not JSON leaves the
  // status alone. The 200 case shows that a successful status other than 101 is still a refusal.
  std::vector<Case> cases = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 50\r\n"
       "Connection: close\r\n\r\n{\"code\":\"unauthorized\",\"message\":\"ticket expired\"}",
       401, "the server answered HTTP 401: ticket expired"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 9\r\nConnection: close\r\n\r\n<html/>..", 502,
       "the server answered HTTP 502"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "the server answered HTTP 200"},
  };
  for (const auto& c : cases) {
    Server server;
    server.serve([&](Peer& p) {
      p.readHead();
      p.send(c.answer);
    });
    auto start = std::chrono::steady_clock::now();
    auto ws = dialWebSocket(core::Context(), server.url("ws"), {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    server.join();
    ASSERT_FALSE(ws) << c.status;
    EXPECT_EQ(ws.error().text(), c.text);
    // The status can be had from the error itself, so a caller can act on a 401 without parsing
    // the text.
    const auto* refused = core::as<HandshakeRefused>(ws.error());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->status, c.status);
  }
}

TEST(WebSocket, DialFailures) {
  // A port nobody listens on.
  int port;
  {
    // Takes a port from the kernel and gives it up at the end of the block, which leaves a number
    // that was free a moment ago. With no serve() there is no thread to wait for.
    Server gone;
    port = gone.port();
  }
  auto refused = dialWebSocket(core::Context(), "ws://127.0.0.1:" + std::to_string(port) + "/", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "connect to 127.0.0.1:" + std::to_string(port) + ": connection refused");

  auto scheme = dialWebSocket(core::Context(), "http://127.0.0.1/", {});
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text(), "unsupported scheme \"http\" (ws or wss)");

  // A server that takes the connection and never answers.
  Server silent;
  // Keeps the script, and with it the connection, open until the dial has given up. If the server
  // hung up first, the dial could end for that reason instead of its timeout.
  std::atomic<bool> release{false};
  silent.serve([&](Peer& p) {
    p.readHead();
    while (!release) std::this_thread::sleep_for(5ms);
  });
  WebSocketOptions o;
  o.dialTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto slow = dialWebSocket(core::Context(), silent.url("ws"), o);
  auto took = std::chrono::steady_clock::now() - start;
  // Set before the first ASSERT below: a failing one returns from the test, and the Server's
  // destructor would then wait for a script that never ends.
  release = true;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "WebSocket handshake with 127.0.0.1:" +
                                     std::to_string(silent.port()) + ": timed out after 300ms");
  EXPECT_LT(took, 2s);
}

TEST(WebSocket, TlsVerifiesTheChainAndTheName) {
  auto ca = testpki::issue("ws test CA", nullptr);
  auto other = testpki::issue("another CA", nullptr);
  // One leaf carries both an address and a DNS name, so the same certificate serves the case by
  // address and the case by name.
  auto leaf = testpki::issue("127.0.0.1", &ca, {"IP:127.0.0.1", "DNS:stream.test"});
  struct Case {
    std::string name;
    std::string caPem;
    std::string serverName;
    std::string error;  // empty: the dial succeeds
  };
  // With an empty serverName the certificate is checked against the URL's host, 127.0.0.1. In the
  // "wrong name" case the CA is the right one, so only the name check can fail; in "unknown CA" it
  // is the other way round.
  std::vector<Case> cases = {
      {"trusted, by address", ca.certPem, "", ""},
      {"trusted, by name", ca.certPem, "stream.test", ""},
      {"unknown CA", other.certPem, "", "unable to get local issuer certificate"},
      {"wrong name", ca.certPem, "elsewhere.test", "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(&leaf);
    std::string got;
    server.serve([&](Peer& p) {
      p.upgrade(p.readHead());
      Frame f = p.readFrame();
      got = f.payload;
      p.sendFrame(2, "over tls");
      p.untilClosed();
    });
    WebSocketOptions o;
    o.caPem = c.caPem;
    o.serverName = c.serverName;
    auto ws = dialWebSocket(core::Context(), server.url("wss"), o);
    if (!c.error.empty()) {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().text(),
                "TLS handshake with 127.0.0.1:" + std::to_string(server.port()) + ": " + c.error);
      // The handshake failed, so the script never ran and got has nothing to compare. The Server's
      // destructor joins the thread.
      continue;
    }
    ASSERT_TRUE(ws) << ws.error().text();
    ASSERT_TRUE((*ws)->write(core::Context(), "hello"));
    EXPECT_EQ((*ws)->read(core::Context()).value(), "over tls");
    (*ws)->close();
    server.join();
    EXPECT_EQ(got, "hello");
  }
}

TEST(WebSocket, CancellingAReadTearsTheConnectionDown) {
  Server server;
  std::atomic<bool> ended{false};
  server.serve([&](Peer& p) {
    p.upgrade(p.readHead());
    p.untilClosed();
    ended = true;
  });
  auto ws = dialWebSocket(core::Context(), server.url("ws"), {});
  ASSERT_TRUE(ws) << ws.error().text();
  core::Context ctx = core::Context::detached();
  std::thread canceller([&] {
    // Gives the read time to block, so that the cancellation has to wake a waiting call rather
    // than be noticed on entry.
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = (*ws)->read(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Joined before the first ASSERT, because leaving the test with a joinable std::thread would
  // terminate the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), core::ErrCanceled));
  // Uses a context that was not cancelled, so the failure comes from the closed connection.
  auto w = (*ws)->write(core::Context(), "after");
  ASSERT_FALSE(w);
  EXPECT_TRUE(core::is(w.error(), ErrWebSocketClosed));
  // Returns only once untilClosed() has seen the connection end, so a client that merely gave up
  // its read would hang here.
  server.join();
  EXPECT_TRUE(ended);
}

TEST(WebSocket, PeerGoingAwayEndsReads) {
  Server server;
  // Returning destroys the Peer, which ends the TCP connection without a close frame. The client
  // has to report that as ErrWebSocketClosed too.
  server.serve([&](Peer& p) { p.upgrade(p.readHead()); });  // closes at once
  auto ws = dialWebSocket(core::Context(), server.url("ws"), {});
  ASSERT_TRUE(ws) << ws.error().text();
  auto r = (*ws)->read(core::Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), ErrWebSocketClosed)) << r.error().text();
  server.join();
}

TEST(WebSocket, WritersOnSeveralThreadsSendWholeMessages) {
  constexpr int kThreads = 4, kEach = 50;
  Server server;
  std::vector<std::string> got;
  server.serve([&](Peer& p) {
    p.upgrade(p.readHead());
    // Takes the 4 * 50 = 200 messages first, then stays to answer the close.
    for (int i = 0; i < kThreads * kEach; i++) got.push_back(p.readFrame().payload);
    p.untilClosed();
  });
  auto ws = dialWebSocket(core::Context(), server.url("ws"), {});
  ASSERT_TRUE(ws) << ws.error().text();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++)
    writers.emplace_back([&, t] {
      // The letter tells the thread and the size tells the turn: the thread with t = 2 sends 10000
      // times 'c' first and 10049 times 'c' last.
      for (int i = 0; i < kEach; i++)
        EXPECT_TRUE(
            (*ws)->write(core::Context(), std::string(10000 + i, static_cast<char>('a' + t))));
    });
  for (auto& w : writers) w.join();
  (*ws)->close();
  server.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  // Counts the messages seen from each letter, starting at 0. The size check below adds one per
  // message, so it proves order as well: a writer's third message must have 10002 bytes.
  std::map<char, int> perWriter;
  for (const auto& m : got) {
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.find_first_not_of(m[0]), std::string::npos) << "interleaved message";
    EXPECT_EQ(m.size(), static_cast<std::size_t>(10000 + perWriter[m[0]]++)) << "out of order";
  }
}

TEST(WebSocket, CloseSaysGoodbyeAndDoesNotWaitLongForAnAnswer) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "server answers" : "server stays silent");
    Server server;
    Frame bye;
    std::atomic<bool> release{false};
    server.serve([&](Peer& p) {
      p.upgrade(p.readHead());
      bye = p.readFrame();
      // Without an answer the connection is held open, so close() cannot return because the server
      // hung up and has to stop waiting by itself.
      if (answer) p.sendFrame(8, bye.payload.substr(0, 2));
      while (!answer && !release) std::this_thread::sleep_for(5ms);
    });
    auto ws = dialWebSocket(core::Context(), server.url("ws"), {});
    ASSERT_TRUE(ws) << ws.error().text();
    auto start = std::chrono::steady_clock::now();
    (*ws)->close();
    auto took = std::chrono::steady_clock::now() - start;
    // Set after the clock has stopped, so took covers close() alone, and before join(), which
    // would otherwise wait for the silent script forever.
    release = true;
    server.join();
    EXPECT_EQ(bye.opcode, 8);
    EXPECT_EQ(bye.payload.substr(0, 2), std::string("\x03\xe8", 2));  // 1000, normal
    EXPECT_LT(took, answer ? 500ms : 3s);
  }
}

// The proxy's tunnel leads to 127.0.0.1 whatever the name, so a name no resolver knows shows
// that the name went to the proxy and was never looked up here.
TEST(WebSocket, ProxiedSessionsGoThroughATunnel) {
  auto ca = testpki::issue("ws test CA", nullptr);
  // Names only the target host, so the wss cases pass only if the certificate is checked against
  // the URL's host and not the proxy's address.
  auto leaf = testpki::issue("exec.example", &ca, {"DNS:exec.example"});
  struct Case {
    std::string name;
    std::string scheme;
    std::map<std::string, std::string> env;  // {proxy} stands for the proxy's address
    std::string explicitProxy;
    std::string authorization;  // the Proxy-Authorization the proxy should see
  };
  // The entries with port 9 name a proxy that must lose: the https variable decides for wss, and
  // the explicit option goes before the environment. If the wrong one were chosen, the test proxy
  // would have no request to show.
  std::vector<Case> cases = {
      {"ws through HTTP_PROXY", "ws", {{"HTTP_PROXY", "{proxy}"}}, "", ""},
      {"wss through https_proxy, with a user",
       "wss",
       {{"https_proxy", "http://ada:p%40ss@{proxy}"}, {"HTTP_PROXY", "http://127.0.0.1:9"}},
       "",
       "Basic YWRhOnBAc3M="},
      {"wss through NO_PROXY that names another host",
       "wss",
       {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "other.example,10.0.0.0/8"}},
       "",
       ""},
      {"an explicit proxy wins", "ws", {{"HTTP_PROXY", "http://127.0.0.1:9"}}, "{proxy}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpeers::TestProxy proxy;
    auto withProxy = [&](std::string v) {
      auto at = v.find("{proxy}");
      if (at != std::string::npos) v.replace(at, 7, "127.0.0.1:" + proxy.url().substr(17));
      return v;
    };
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = withProxy(v);
    // TLS ends at this server, not at the proxy, so a wss session is encrypted through the tunnel.
    Server server(c.scheme == "wss" ? &leaf : nullptr);
    std::string head;
    server.serve([&](Peer& p) {
      head = p.readHead();
      p.upgrade(head);
      // The reply is built from what the client wrote, so "there and back" proves that the tunnel
      // carries both directions.
      p.sendFrame(2, p.readFrame().payload + " and back");
      p.untilClosed();
    });
    WebSocketOptions o;
    o.env = core::mapEnv(env);
    o.proxy = withProxy(c.explicitProxy);
    o.caPem = ca.certPem;
    std::string peer = "exec.example:" + std::to_string(server.port());
    auto ws = dialWebSocket(core::Context(), c.scheme + "://" + peer + "/stream", o);
    ASSERT_TRUE(ws) << ws.error().text();
    ASSERT_TRUE((*ws)->write(core::Context(), "there"));
    EXPECT_EQ((*ws)->read(core::Context()).value(), "there and back");
    (*ws)->close();
    server.join();

    auto heads = proxy.requestHeads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("CONNECT " + peer + " HTTP/1.1\r\n")) << heads[0];
    EXPECT_EQ(Peer::header(heads[0], "Host"), peer);
    EXPECT_EQ(Peer::header(heads[0], "Proxy-Authorization"), c.authorization);
    EXPECT_EQ(Peer::header(head, "Host"), peer) << "the server is named, not the proxy";
  }
}

TEST(WebSocket, ProxyRefusalsAndBypasses) {
  // A proxy that answers every request with `answer`.
  struct Case {
    std::string name;
    std::string answer;  // empty: no proxy listens
    std::map<std::string, std::string> env;
    std::string error;  // {proxy} stands for the proxy's host:port
  };
  // The last two cases expect a resolver error, which shows a direct dial, since through a proxy
  // the name would travel in the CONNECT request. The SOCKS error says socks5h although the
  // setting says socks5, because the setting is normalised first.
  std::vector<Case> cases = {
      {"authentication wanted",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
       "Content-Length: 12\r\n\r\nlog in first",
       {{"HTTPS_PROXY", "http://{proxy}"}},
       "proxy {proxy} refused the tunnel to exec.example:443: HTTP 407 Proxy Authentication "
       "Required"},
      {"upstream unreachable",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
       {{"HTTPS_PROXY", "{proxy}"}},
       "proxy {proxy} refused the tunnel to exec.example:443: HTTP 502 Bad Gateway"},
      {"nobody listens",
       "",
       {{"HTTPS_PROXY", "http://ada:secret@{proxy}"}},
       "connect to proxy {proxy}: connection refused"},
      {"not an HTTP proxy",
       "",
       {{"HTTPS_PROXY", "socks5://ada:secret@{proxy}"}},
       "proxy scheme \"socks5h\" is not supported for WebSocket connections; use an http:// "
       "proxy"},
      // Straight to the server, which no resolver knows.
      {"NO_PROXY names the host",
       "HTTP/1.1 502 Bad Gateway\r\n\r\n",
       {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "localhost, .example"}},
       "could not resolve host exec.example"},
      {"NO_PROXY is a star",
       "HTTP/1.1 502 Bad Gateway\r\n\r\n",
       {{"HTTPS_PROXY", "{proxy}"}, {"no_proxy", "*"}},
       "could not resolve host exec.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Server> proxy;
    int port;
    // With no answer to give, the port comes from a Server that is already gone, so connecting to
    // it is refused.
    if (c.answer.empty()) {
      Server gone;
      port = gone.port();
    } else {
      proxy.emplace();
      port = proxy->port();
    }
    std::string address = "127.0.0.1:" + std::to_string(port);
    auto fill = [&](std::string v) {
      auto at = v.find("{proxy}");
      if (at != std::string::npos) v.replace(at, 7, address);
      return v;
    };
    std::string head;
    if (proxy)
      proxy->serve([&](Peer& p) {
        head = p.readHead();
        p.send(c.answer);
      });
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = fill(v);
    WebSocketOptions o;
    o.env = core::mapEnv(env);
    o.dialTimeout = 5s;
    auto ws = dialWebSocket(core::Context(), "wss://exec.example/stream", o);
    if (proxy && c.error.starts_with("could not resolve")) {
      // The proxy must not have been asked: let its accept end.
      Server::poke(port);
    }
    // After a poke the script's readHead() meets the end of the connection and returns "", which
    // leaves head empty for the check below.
    if (proxy) proxy->join();
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().text(), fill(c.error));
    // Messages name the proxy by host and port only; the password in its URL must not show up in
    // them.
    EXPECT_EQ(ws.error().text().find("secret"), std::string::npos);
    if (c.error.starts_with("could not resolve")) {
      EXPECT_EQ(head, "") << "the proxy was asked";
    } else if (proxy) {
      // The URL gives no port, so the tunnel is asked for 443, the default of wss.
      EXPECT_TRUE(head.starts_with("CONNECT exec.example:443 HTTP/1.1\r\n")) << head;
    }
  }
}

}  // namespace
}  // namespace jelbo::net
