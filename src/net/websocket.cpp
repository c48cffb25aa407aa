// The only translation unit that sees Boost.Beast on the client side: its headers take long to
// compile, so everything else uses the small interface in websocket.hpp.
#include "net/websocket.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/duration.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "net/proxy.hpp"
#include "net/trust.hpp"
#include "sys/truststore.hpp"

namespace jelbo::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

using PlainStream = ws::stream<beast::tcp_stream>;
using SecureStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// How often await looks at the caller's context while a step runs. A cancellation may be noticed
// about 20 ms late, but a finished step wakes its waiter at once.
constexpr auto kPollSlice = std::chrono::milliseconds(20);
// How long a goodbye waits for the server's close frame.
constexpr auto kCloseTimeout = std::chrono::seconds(1);

// Fits a library's message after a "step: " prefix. An upper-case second letter marks an acronym,
// which stays: "Connection refused" becomes "connection refused", "SSL error" is unchanged.
std::string lowerFirst(std::string s) {
  if (!s.empty() && !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// "[::1]" becomes "::1", the form the resolver and the certificate check take; text that shows a
// port puts the brackets back.
std::string unbracket(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Expects the address without brackets. It only parses and never looks a name up.
bool isIpLiteral(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// The text of an OpenSSL failure: the reason of the verification when there is one.
std::string tlsErrorText(const error_code& ec, SSL* ssl) {
  // The verification result comes first because the handshake's own error says no more than that
  // verification failed.
  if (ssl != nullptr) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256] = {};
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    // The reason is null for a code OpenSSL has no text for; buf then still holds the generic form
    // with the number.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return reason != nullptr ? reason : buf;
  }
  return lowerFirst(ec.message());
}

// The system's trust anchors, found by the same rules as the HTTP client's.
struct SystemTrust {
  std::string bundle;
  std::vector<std::string> dirs;
  // Without a bundle file, the system store's roots (Windows keeps its roots there), as DER.
  std::vector<std::string> roots;
};

// Built once per process, and thread-safe as a function-local static. It reads the process
// environment, not WebSocketOptions::env, and later changes to the variables go unnoticed.
const SystemTrust& systemTrust() {
  static const SystemTrust trust = [] {
    core::Env env = core::processEnv();
    SystemTrust t{findCaBundle(env), findCaDirs(env), {}};
    if (t.bundle.empty()) t.roots = sys::systemRootCertificates();
    return t;
  }();
  return trust;
}

// Fills the context's certificate store. With caPem set, the system's anchors are not consulted at
// all. Finding no system anchors is not an error here: the handshake fails later, and
// dialWebSocket then adds a hint.
core::Status loadTrust(SSL_CTX* ctx, const WebSocketOptions& o) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!o.caPem.empty()) {
    // The BIO reads caPem in place, without a copy, so it is freed before the options can go away.
    BIO* bio = BIO_new_mem_buf(o.caPem.data(), static_cast<int>(o.caPem.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    int added = 0;
    if (infos != nullptr) {
      // A PEM block may hold a key or a CRL, which leaves x509 null. The store takes its own
      // reference to each certificate, so the whole list can be freed afterwards.
      for (int i = 0; i < sk_X509_INFO_num(infos); i++)
        if (X509* cert = sk_X509_INFO_value(infos, i)->x509)
          added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    // Failed reads leave entries in this thread's OpenSSL error queue, where a later call could
    // take them for its own.
    ERR_clear_error();
    if (added == 0) return core::fail(core::Error("the CA certificates hold no PEM certificate"));
    return {};
  }
  const SystemTrust& trust = systemTrust();
  if (!trust.bundle.empty()) SSL_CTX_load_verify_file(ctx, trust.bundle.c_str());
  for (const std::string& der : trust.roots) {
    // d2i_X509 advances the pointer it is given, hence the copy.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }
  // This only registers the directory; OpenSSL looks certificates up in it by subject hash during
  // verification.
  for (const std::string& dir : trust.dirs) SSL_CTX_load_verify_dir(ctx, dir.c_str());
  ERR_clear_error();  // duplicates in the bundle are not errors
  return {};
}

// One asynchronous step, waited for by the thread that started it.
struct Waiter {
  // Guards done and ec.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;

  // Runs on the I/O thread. The completion handler shares ownership of the Waiter, so notifying
  // after the unlock is fine even when the waiting thread has already returned.
  void finish(const error_code& e) {
    {
      std::lock_guard lock(mu);
      done = true;
      ec = e;
    }
    cv.notify_all();
  }
};

using Done = std::function<void(const error_code&)>;

// Blocking calls over asynchronous streams: one thread runs io_, every asynchronous operation is
// started and completed on it, and callers sleep in await. That is why the streams need no strand
// or lock of their own. Exactly one of plain_ and secure_ is set, for the whole life of the
// object.
class Connection final : public WebSocket {
 public:
  // A plain connection without `tls`; a TLS one whose settings `tls` already holds.
  explicit Connection(std::unique_ptr<ssl::context> tls)
      : guard_(asio::make_work_guard(io_)), sslCtx_(std::move(tls)) {
    if (sslCtx_)
      secure_.emplace(io_, *sslCtx_);
    else
      plain_.emplace(io_);
    // Started last, when everything its handlers use exists. guard_ keeps run() from returning
    // while no step is pending.
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Connection() override {
    teardown();
    // Timers of the stream may still be armed (a declined handshake leaves one): nothing waits
    // for them any more.
    io_.stop();
    // The thread uses io_ and the streams, so it must have ended before the members are destroyed.
    thread_.join();
  }

  SecureStream* secure() { return secure_ ? &*secure_ : nullptr; }
  // The bottom layer, beneath WebSocket framing and TLS: connecting, the CONNECT exchange and
  // teardown work on it directly.
  beast::tcp_stream& tcp() {
    return plain_ ? plain_->next_layer() : secure_->next_layer().next_layer();
  }
  asio::io_context& io() { return io_; }

  // Calls `f` with whichever stream this connection has.
  template <class F>
  decltype(auto) visit(F&& f) {
    // `f` is compiled for both stream types and must return the same type for each.
    if (plain_) return f(*plain_);
    return f(*secure_);
  }

  // Starts `start` on the I/O thread and waits for it to call its completion. When `ctx` ends
  // first, `abort` runs on the I/O thread, the connection is torn down, the step is waited out,
  // and false is returned.
  bool await(const core::Context& ctx, const std::function<void(Done)>& start, error_code& ec,
             const std::function<void()>& abort = {}) {
    auto w = std::make_shared<Waiter>();
    // await does not return before the completion has run, even after a cancellation. This is what
    // lets callers' lambdas capture their locals by reference.
    asio::post(io_, [start, w] { start([w](const error_code& e) { w->finish(e); }); });
    std::unique_lock lock(w->mu);
    // done is tested before the context, so a step that has finished counts even if the context
    // ended meanwhile.
    while (!w->done) {
      if (ctx.done()) {
        // finish() needs this mutex, and teardown waits for the I/O thread that may be inside
        // finish(); holding the lock here would deadlock.
        lock.unlock();
        // Closing the socket does not end a name lookup, so the resolving step brings its own
        // cancel.
        if (abort) asio::post(io_, abort);
        teardown();
        lock.lock();
        // The step may still complete with success at this point; the result is false all the
        // same, since the connection is gone.
        w->cv.wait(lock, [&] { return w->done; });
        ec = w->ec;
        return false;
      }
      w->cv.wait_for(lock, kPollSlice);
    }
    ec = w->ec;
    return true;
  }

  // Closes the socket under every pending step; they end with operation_aborted.
  void teardown() {
    // Set before anything else so that no new read or write starts. The exchange lets one caller
    // do the closing; another returns at once, perhaps before the socket is closed. Must not run
    // on the I/O thread, which it waits for.
    closed_.store(true);
    if (tornDown_.exchange(true)) return;
    auto w = std::make_shared<Waiter>();
    asio::post(io_, [this, w] {
      error_code ignored;
      tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
      tcp().socket().close(ignored);
      w->finish({});
    });
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->done; });
  }

  // Called by dialWebSocket before the connection is handed out, so it needs no lock.
  void setSubprotocol(std::string p) { subprotocol_ = std::move(p); }

  core::Result<std::string> read(const core::Context& ctx) override {
    // Held for the whole wait: buffer_ serves one message at a time, and Beast allows only one
    // pending read per stream. Writes use another mutex, so a read and a write can be under way
    // together.
    std::lock_guard lock(readMu_);
    if (closed_.load()) return core::fail(ErrWebSocketClosed);
    error_code ec;
    bool finished = await(
        ctx,
        [this](Done done) {
          visit([&](auto& s) {
            s.async_read(buffer_, [done](const error_code& e, std::size_t) { done(e); });
          });
        },
        ec);
    if (!finished) return core::fail(*ctx.err());
    if (ec) {
      // After a stream error later calls fail at once. close() then returns early too, so the
      // socket is dropped by the destructor at the latest.
      closed_.store(true);
      return core::fail(streamError(ec));
    }
    std::string message = beast::buffers_to_string(buffer_.data());
    // async_read appends to the buffer; without this the next message would begin with the old
    // one.
    buffer_.consume(buffer_.size());
    return message;
  }

  core::Status write(const core::Context& ctx, std::string_view message) override {
    std::lock_guard lock(writeMu_);
    if (closed_.load()) return core::fail(ErrWebSocketClosed);
    error_code ec;
    // `message` is sent from the caller's memory without a copy, which holds because await
    // outlasts the operation.
    bool finished = await(
        ctx,
        [this, message](Done done) {
          visit([&](auto& s) {
            s.async_write(asio::buffer(message.data(), message.size()),
                          [done](const error_code& e, std::size_t) { done(e); });
          });
        },
        ec);
    if (!finished) return core::fail(*ctx.err());
    if (ec) {
      closed_.store(true);
      return core::fail(streamError(ec));
    }
    return {};
  }

  void close() override {
    if (closed_.load()) return;
    // Reads and writes do not take this mutex, so close() can run while they wait; the teardown at
    // the end releases them.
    std::lock_guard lock(closeMu_);
    error_code ec;
    // The stream's own handshake limit bounds the wait for the server's close frame.
    await(
        core::Context(),
        [this](Done done) {
          visit([&](auto& s) {
            ws::stream_base::timeout t =
                ws::stream_base::timeout::suggested(beast::role_type::client);
            // Beast applies one handshake limit to both opening and closing, so the longer one set
            // while dialling is replaced here.
            t.handshake_timeout = kCloseTimeout;
            s.set_option(t);
            s.async_close(ws::close_code::normal, [done](const error_code& e) { done(e); });
          });
        },
        ec);
    // ec is not looked at: the socket is closed whether or not the server answered.
    teardown();
  }

  std::string subprotocol() const override { return subprotocol_; }

 private:
  // Maps Beast's errors to the two sentinels callers test for. operation_aborted is what teardown
  // causes in a pending step, hence "closed".
  static core::Error streamError(const error_code& ec) {
    if (ec == ws::error::message_too_big || ec == http::error::buffer_overflow)
      return core::Error(ErrWebSocketTooBig);
    if (ec == ws::error::closed || ec == asio::error::operation_aborted)
      return core::Error(ErrWebSocketClosed);
    // Any other failure keeps its detail in the text and the sentinel among its causes.
    return core::Error::wrapping(
        fmt::format("{}: {}", ErrWebSocketClosed.text, lowerFirst(ec.message())),
        {core::Error(ErrWebSocketClosed)});
  }

  // The order of these members matters. They are destroyed in reverse, so the streams go before
  // the TLS context they refer to, and io_ goes last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<ssl::context> sslCtx_;
  std::optional<PlainStream> plain_;
  std::optional<SecureStream> secure_;
  std::thread thread_;
  beast::flat_buffer buffer_;
  // read, write and close each take just one of these, so there is no lock order to keep.
  std::mutex readMu_, writeMu_, closeMu_;
  std::atomic<bool> closed_{false};    // no more reads or writes
  std::atomic<bool> tornDown_{false};  // the socket is closed
  std::string subprotocol_;
};

// The proxy to tunnel through, if any: the explicit one, else the environment's for the
// equivalent http(s) address.
core::Result<std::optional<core::Url>> chooseProxy(const core::Url& target, bool secure,
                                                   const WebSocketOptions& o) {
  std::string setting;
  // An explicit proxy applies to every host: NO_PROXY is consulted only for the environment's
  // setting.
  if (!o.proxy.empty()) {
    setting = normalizeProxyUrl(o.proxy);
  } else {
    core::Url asHttp = target;
    asHttp.scheme = secure ? "https" : "http";
    setting = proxyFor(proxyEnvFrom(o.env ? o.env : core::processEnv()), asHttp);
  }
  if (setting.empty()) return std::nullopt;
  // The setting may hold a password: no message repeats it.
  auto proxy = core::parseUrl(setting);
  if (!proxy || proxy->host.empty())
    return core::fail(core::Error("the proxy setting is not a valid URL"));
  // An error rather than a direct connection, which would silently bypass the proxy that was asked
  // for.
  if (proxy->scheme != "http")
    return core::fail(core::errorf(
        "proxy scheme \"{}\" is not supported for WebSocket connections; use an http:// proxy",
        proxy->scheme));
  return std::optional<core::Url>(std::move(*proxy));
}

// The Proxy-Authorization value for a proxy URL's user information, or empty.
core::Result<std::string> proxyAuthorization(const core::Url& proxy) {
  if (proxy.userinfo.empty()) return std::string();
  // Split before unescaping, so that an escaped "%3A" in the user name stays part of it. Only the
  // first colon separates; without one the password is empty.
  auto colon = proxy.userinfo.find(':');
  auto user = core::unescape(proxy.userinfo.substr(0, colon), false);
  auto pass = colon == std::string::npos ? core::Result<std::string>(std::string())
                                         : core::unescape(proxy.userinfo.substr(colon + 1), false);
  if (!user || !pass) return core::fail(core::Error("the proxy setting is not a valid URL"));
  std::string plain = *user + ":" + *pass;
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes.
  // "user:pw" has 7 bytes: 4 * 3 + 1 = 13, cut back to 12 below.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(n));
  // Unlike a plain fill, OPENSSL_cleanse is not optimized away.
  OPENSSL_cleanse(plain.data(), plain.size());
  return "Basic " + encoded;
}

// The error of a step that did not finish: the caller's context, or the dial's own time limit.
core::Error abandoned(const core::Context& caller, std::chrono::milliseconds limit,
                      const std::string& step) {
  // The dial context is derived from the caller's, so if the caller's has no error it was the time
  // limit that ran out.
  if (auto err = caller.err()) return *err;
  return core::errorf("{}: timed out after {}", step, core::formatDuration(limit));
}

}  // namespace

// Works in stages: resolve, connect, tunnel, TLS, opening handshake, each one await on the same
// dial context, so the limit covers their sum. The URL, the trust settings and the proxy are
// checked before a connection exists. From then on every early return destroys conn, which closes
// the socket.
core::Result<std::unique_ptr<WebSocket>> dialWebSocket(const core::Context& ctx,
                                                       std::string_view url,
                                                       const WebSocketOptions& options) {
  core::Url u = TRY(core::parseUrl(url));
  bool secure = u.scheme == "wss";
  if (!secure && u.scheme != "ws")
    return core::fail(core::errorf("unsupported scheme \"{}\" (ws or wss)", u.scheme));
  if (u.host.empty()) return core::fail(core::errorf("no host in \"{}\"", url));
  std::string host = unbracket(u.host);
  std::string port = !u.port.empty() ? u.port : (secure ? "443" : "80");
  // Used in messages and as the CONNECT target. An IPv6 address gets its brackets back:
  // "[::1]:443".
  std::string peer = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  std::string target = u.path.empty() ? "/" : u.path;
  if (u.hasQuery) target += "?" + u.query;

  std::unique_ptr<ssl::context> tls;
  if (secure) {
    // Settings go on the context before the connection's TLS object is made from it.
    tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    // Without this the context would accept any certificate.
    SSL_CTX_set_verify(tls->native_handle(), SSL_VERIFY_PEER, nullptr);
    TRY(loadTrust(tls->native_handle(), options));
  }
  auto proxy = chooseProxy(u, secure, options);
  if (!proxy) return core::fail(proxy.error());
  std::string proxyAuth;
  if (*proxy) proxyAuth = TRY(proxyAuthorization(**proxy));
  // Where the TCP connection goes: the server itself, or the proxy that tunnels to it.
  std::string connectHost = *proxy ? unbracket((*proxy)->host) : host;
  // A proxy given without a port is contacted on 1080, not on HTTP's 80.
  std::string connectPort = *proxy ? (!(*proxy)->port.empty() ? (*proxy)->port : "1080") : port;
  std::string connectLabel =
      *proxy ? "proxy " +
                   (connectHost.find(':') != std::string::npos ? "[" + connectHost + "]"
                                                               : connectHost) +
                   ":" + connectPort
             : peer;

  auto conn = std::make_unique<Connection>(std::move(tls));
  core::Context dial = ctx.withTimeout(options.dialTimeout);
  error_code ec;

  // Resolve and connect.
  tcp::resolver resolver(conn->io());
  // Written on the I/O thread and read here only after await has returned; the Waiter's mutex
  // orders the two.
  tcp::resolver::results_type addresses;
  if (!conn->await(
          dial,
          [&](Done done) {
            resolver.async_resolve(connectHost, connectPort,
                                   [&, done](const error_code& e, tcp::resolver::results_type r) {
                                     addresses = std::move(r);
                                     done(e);
                                   });
          },
          ec, [&resolver] { resolver.cancel(); })) {
    return core::fail(abandoned(ctx, options.dialTimeout, "resolve " + connectHost));
  }
  if (ec)
    return core::fail(
        core::errorf("could not resolve {}host {}", *proxy ? "proxy " : "", connectHost));
  if (!conn->await(
          dial,
          [&](Done done) {
            conn->tcp().async_connect(
                addresses, [done](const error_code& e, const tcp::endpoint&) { done(e); });
          },
          ec))
    return core::fail(abandoned(ctx, options.dialTimeout, "connect to " + connectLabel));
  if (ec)
    return core::fail(core::errorf("connect to {}: {}", connectLabel, lowerFirst(ec.message())));

  // The tunnel: everything after a 2xx answer to CONNECT reaches the server unchanged.
  if (*proxy) {
    // CONNECT names host and port instead of a path, such as "example.org:443"; 11 stands for
    // HTTP/1.1.
    http::request<http::empty_body> req{http::verb::connect, peer, 11};
    req.set(http::field::host, peer);
    if (!proxyAuth.empty()) req.set(http::field::proxy_authorization, proxyAuth);
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // an answer to CONNECT has no body to wait for
    // Reading the header may take in bytes beyond it. They would stay in this buffer, unseen by
    // the layers above, so it has to be empty before the tunnel is used.
    beast::flat_buffer buf;
    std::string step = fmt::format("tunnel through {} to {}", connectLabel, peer);
    if (!conn->await(
            dial,
            [&](Done done) {
              http::async_write(conn->tcp(), req,
                                [done](const error_code& e, std::size_t) { done(e); });
            },
            ec))
      return core::fail(abandoned(ctx, options.dialTimeout, step));
    // When sending failed the read is skipped, and the check below reports that first error.
    if (!ec && !conn->await(
                   dial,
                   [&](Done done) {
                     http::async_read_header(conn->tcp(), buf, answer,
                                             [done](const error_code& e, std::size_t) { done(e); });
                   },
                   ec))
      return core::fail(abandoned(ctx, options.dialTimeout, step));
    if (ec) return core::fail(core::errorf("{}: {}", step, lowerFirst(ec.message())));
    int status = answer.get().result_int();
    if (status < 200 || status > 299) {
      std::string reason(answer.get().reason());
      return core::fail(core::errorf("{} refused the tunnel to {}: HTTP {}{}", connectLabel, peer,
                                     status, reason.empty() ? "" : " " + reason));
    }
    // Neither TLS nor the opening handshake lets the server speak first.
    if (buf.size() != 0)
      return core::fail(core::errorf("{}: the proxy sent data before the tunnel was used", step));
  }

  // TLS, verified against the system's anchors or the given ones, and the peer's name.
  if (SecureStream* s = conn->secure()) {
    SSL* ssl = s->next_layer().native_handle();
    // serverName replaces the host in SNI and verification only; the connection still goes to the
    // URL's host.
    std::string name = options.serverName.empty() ? host : options.serverName;
    // SNI carries DNS names only, so an IP address is just matched against the certificate's
    // addresses.
    if (isIpLiteral(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      // Chain verification alone would accept a trusted CA's certificate for any other name.
      SSL_set1_host(ssl, name.c_str());
    }
    if (!conn->await(
            dial,
            [&](Done done) {
              s->next_layer().async_handshake(ssl::stream_base::client,
                                              [done](const error_code& e) { done(e); });
            },
            ec))
      return core::fail(abandoned(ctx, options.dialTimeout, "TLS handshake with " + peer));
    if (ec) {
      std::string text = fmt::format("TLS handshake with {}: {}", peer, tlsErrorText(ec, ssl));
      if (options.caPem.empty() && systemTrust().bundle.empty() && systemTrust().dirs.empty())
        text += " (no CA certificates were found on this system; set SSL_CERT_FILE)";
      return core::fail(core::Error(std::move(text)));
    }
  }

  // The opening handshake.
  ws::response_type answer;
  std::string hostHeader = u.hostPort();
  if (!conn->await(
          dial,
          [&](Done done) {
            conn->visit([&](auto& s) {
              // The WebSocket stream runs its own timers, and the TCP layer's must be off beside
              // them.
              beast::get_lowest_layer(s).expires_never();
              ws::stream_base::timeout t =
                  ws::stream_base::timeout::suggested(beast::role_type::client);
              // The dial's own limit comes first and gives the clearer message.
              t.handshake_timeout = options.dialTimeout + std::chrono::seconds(1);
              s.set_option(t);
              std::string offered;
              for (const auto& p : options.subprotocols)
                offered += (offered.empty() ? "" : ", ") + p;
              s.set_option(ws::stream_base::decorator(
                  [headers = options.headers, offered](ws::request_type& req) {
                    // set() replaces an earlier value, so of two headers with the same name the
                    // last wins. A User-Agent goes out only if the caller's headers hold one.
                    req.erase(http::field::user_agent);
                    for (const auto& [name, value] : headers) req.set(name, value);
                    // Set after the caller's headers, so the subprotocols option overrides a
                    // header of that name.
                    if (!offered.empty()) req.set(http::field::sec_websocket_protocol, offered);
                  }));
              s.read_message_max(options.readLimit);
              // Each write goes out as a single frame.
              s.auto_fragment(false);
              s.binary(true);
              s.async_handshake(answer, hostHeader, target,
                                [done](const error_code& e) { done(e); });
            });
          },
          ec))
    return core::fail(abandoned(ctx, options.dialTimeout, "WebSocket handshake with " + peer));
  if (ec) {
    int status = answer.result_int();
    if (status != 0 && status != 101) {
      HandshakeRefused refused{status, {}};
      // With exceptions off, a body that is not JSON gives a discarded value, which is no object,
      // and the message stays empty.
      auto body = nlohmann::json::parse(answer.body(), nullptr, false);
      if (body.is_object() && body.contains("message") && body["message"].is_string())
        refused.message = body["message"].get<std::string>();
      // A 403 with {"message":"no access"} reads "the server answered HTTP 403: no access".
      std::string text = fmt::format("the server answered HTTP {}", status);
      if (!refused.message.empty()) text += ": " + refused.message;
      return core::fail(core::Error(std::move(text)).withPayload(refused));
    }
    return core::fail(
        core::errorf("WebSocket handshake with {}: {}", peer, lowerFirst(ec.message())));
  }
  // A missing field reads as empty, which means the server chose none.
  conn->setSubprotocol(std::string(answer[http::field::sec_websocket_protocol]));
  return std::unique_ptr<WebSocket>(std::move(conn));
}

}  // namespace jelbo::net
