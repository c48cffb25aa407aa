// The only translation unit of the doubles that sees Boost.Beast: its headers are slow to
// compile.
#include "platform/exec_stream.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

namespace jelbo::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

// Puts a loopback HTTP and WebSocket front before the platform double. The accept thread gives
// each connection a thread of its own, which passes ordinary requests on until an upgrade arrives
// or a side closes. An accepted upgrade becomes a Session: the connection's thread runs its I/O
// loop while the script runs on a second thread and posts output to that loop. What the stream saw
// collects in a record guarded by the server's mutex, and changes to it wake waiters through one
// condition variable. stop() shuts the sockets down so that blocked threads return and can be
// joined.
enum Channel : unsigned char { kStdin = 0, kStdout = 1, kStderr = 2, kStatus = 3, kResize = 4 };

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Trims each item and drops empty ones, so "v5, ,v4," gives {"v5", "v4"}.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string item = trim(s.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Channel 0 is a NUL byte, which a C string would lose, hence the count constructor.
// framed(kStdout, "hi") is 3 bytes: 1, 'h', 'i'.
std::string framed(Channel c, std::string_view payload) {
  std::string m(1, static_cast<char>(c));
  m.append(payload);
  return m;
}

}  // namespace

struct ExecStreamServer::Impl {
  // Held by reference, so the double must outlive the server and its connection threads.
  PlatformDouble& platform;
  // Null means plain HTTP; serve() and url() both go by it.
  std::unique_ptr<ssl::context> tls;
  asio::io_context acceptIo;
  std::optional<tcp::acceptor> acceptor;
  std::thread acceptThread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  ExecScript script;
  std::vector<std::shared_ptr<ExecStreamRecord>> records;            // guarded by mu
  std::map<std::uint64_t, tcp::socket::native_handle_type> liveFds;  // guarded by mu, by connection
  std::uint64_t nextConnection = 0;                                  // guarded by mu
  std::vector<std::thread> connections;                              // guarded by mu
  bool stopping = false;

  explicit Impl(PlatformDouble& p) : platform(p) {}

  void acceptLoop();
  void serve(std::uint64_t id, tcp::socket::native_handle_type fd);
  template <class Stream>
  void serveHttp(Stream stream, asio::io_context& io);
  template <class Stream>
  void upgrade(Stream stream, http::request<http::string_body> req, asio::io_context& io);

  // Changes a record under the lock and wakes every waiter.
  template <class F>
  void update(ExecStreamRecord& r, F f) {
    {
      std::lock_guard lock(mu);
      f(r);
    }
    // Waiters for different connections and conditions share this variable, so notify_one could
    // wake the wrong one.
    cv.notify_all();
  }
};

namespace {

// One accepted stream: reads on the connection's I/O thread, a script on its own thread.
template <class WS>
class Session final : public ExecSessionIO {
 public:
  Session(ExecStreamServer::Impl& server, WS& w, asio::io_context& io,
          std::shared_ptr<ExecStreamRecord> rec)
      : server_(server), w_(w), io_(io), rec_(std::move(rec)) {}

  void start() { doRead(); }
  bool finished() const { return finished_.load(); }

  void out(std::string_view bytes) override { send(framed(kStdout, bytes)); }
  void err(std::string_view bytes) override { send(framed(kStderr, bytes)); }
  void raw(std::string message) override { send(std::move(message)); }
  void echo(bool on) override { echo_.store(on); }
  void exit(int code) override {
    status(nlohmann::json{{"reason", "exited"}, {"exitCode", code}, {"message", ""}}.dump());
  }
  void end(std::string reason, std::string message, std::optional<int> exitCode) override {
    nlohmann::json j{{"reason", reason}, {"exitCode", nullptr}, {"message", message}};
    if (exitCode) j["exitCode"] = *exitCode;
    status(j.dump());
  }
  void status(std::string payload) override {
    // Set here and not in the posted handler, so that the runner in upgrade() sees it as soon as
    // the script returns and does not drop the connection before the status is out.
    finished_.store(true);
    std::string m = framed(kStatus, payload);
    asio::post(io_, [this, m = std::move(m)] {
      // Queued before closing_ is set, because enqueue() discards messages after that. This
      // normally leaves a write running, and its handler closes the stream once the queue is
      // empty.
      enqueue(m);
      closing_ = true;
      if (!writing_) doClose();
    });
  }
  void drop() override {
    finished_.store(true);
    // The socket belongs to the I/O thread, so the work is posted there. Closing it makes the
    // pending read fail, which ends the loop.
    asio::post(io_, [this] {
      error_code ignored;
      auto& sock = beast::get_lowest_layer(w_);
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    });
  }

  bool waitForInput(std::string_view text, std::chrono::milliseconds limit) override {
    // Searches the joined input, so "ex" followed by "it" in two messages satisfies a wait for
    // "exit".
    return waitFor(
        limit, [&](const ExecStreamRecord& r) { return r.input.find(text) != std::string::npos; });
  }
  bool waitForSizes(std::size_t count, std::chrono::milliseconds limit) override {
    return waitFor(limit, [&](const ExecStreamRecord& r) { return r.sizes.size() >= count; });
  }
  bool waitForClose(std::chrono::milliseconds limit) override {
    return waitFor(limit, [](const ExecStreamRecord& r) { return r.clientClosed || r.ended; });
  }
  ExecStreamRecord record() const override {
    std::lock_guard lock(server_.mu);
    return *rec_;
  }

 private:
  template <class Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(server_.mu);
    // The end of the connection also stops the wait, so the predicate is asked again below: ending
    // alone is not success.
    bool ok = server_.cv.wait_for(lock, limit, [&] { return pred(*rec_) || rec_->ended; });
    return ok && pred(*rec_);
  }

  void send(std::string m) {
    // Only the I/O thread touches the queue and its flags, so they need no lock. Posting keeps the
    // script's messages in order.
    asio::post(io_, [this, m = std::move(m)] { enqueue(m); });
  }

  // On the I/O thread from here on.
  void enqueue(std::string m) {
    if (closing_ || gone_) return;
    queue_.push_back(std::move(m));
    // Beast allows one write at a time on a stream; a message that comes during a write waits for
    // that write's handler.
    if (!writing_) doWrite();
  }

  void doWrite() {
    writing_ = true;
    // The buffer points into the front string, which therefore stays queued until the write is
    // done. Adding to the back of a deque does not move it.
    w_.async_write(asio::buffer(queue_.front()), [this](const error_code& ec, std::size_t) {
      queue_.pop_front();
      if (ec) {
        writing_ = false;
        queue_.clear();
        return;
      }
      if (!queue_.empty()) return doWrite();
      writing_ = false;
      if (closing_) doClose();
    });
  }

  void doClose() {
    // Nothing to do on completion: the close makes the pending read fail, and doRead()'s handler
    // winds up.
    w_.async_close(ws::close_code::normal, [](const error_code&) {});
  }

  void doRead() {
    // Each handler starts the next read, so one stays pending while the connection lives. Beast
    // also handles pings and close frames inside it.
    w_.async_read(buf_, [this](const error_code& ec, std::size_t) {
      if (ec) {
        gone_ = true;
        server_.update(*rec_, [](ExecStreamRecord& r) {
          r.clientClosed = true;
          r.ended = true;
        });
        // Nothing more can happen on this connection; the stream's keep-alive timer must not
        // hold the thread.
        io_.stop();
        return;
      }
      std::string m = beast::buffers_to_string(buf_.data());
      // Reads append to the buffer; unconsumed, this message would reappear at the start of the
      // next.
      buf_.consume(buf_.size());
      handle(m);
      doRead();
    });
  }

  void handle(const std::string& m) {
    if (m.empty()) {
      // -1 stands for a message without a channel byte. Real bytes are stored as 0 to 255, so the
      // two cannot clash.
      server_.update(*rec_, [](ExecStreamRecord& r) { r.otherChannels.push_back(-1); });
      return;
    }
    auto channel = static_cast<unsigned char>(m[0]);
    std::string payload = m.substr(1);
    if (channel == kStdin) {
      server_.update(*rec_, [&](ExecStreamRecord& r) {
        r.inputMessages.push_back(payload);
        r.input += payload;
      });
      // The record is updated first, so input that a client sees echoed is already in it.
      if (echo_.load()) enqueue(framed(kStdout, payload));
    } else if (channel == kResize) {
      // With exceptions off, bad JSON gives a discarded value that is not an object.
      // {"cols":80,"rows":24} is stored as (80, 24); a third key, or "80" as a string, sends the
      // payload to badSizes.
      auto j = nlohmann::json::parse(payload, nullptr, false);
      bool ok = j.is_object() && j.size() == 2 && j.contains("cols") && j.contains("rows") &&
                j["cols"].is_number_integer() && j["rows"].is_number_integer();
      server_.update(*rec_, [&](ExecStreamRecord& r) {
        if (ok)
          r.sizes.emplace_back(j["cols"].get<int>(), j["rows"].get<int>());
        else
          r.badSizes.push_back(payload);
      });
    } else {
      server_.update(*rec_, [&](ExecStreamRecord& r) { r.otherChannels.push_back(channel); });
    }
  }

  ExecStreamServer::Impl& server_;
  WS& w_;
  asio::io_context& io_;
  std::shared_ptr<ExecStreamRecord> rec_;
  // Atomic because the script's thread sets it while the I/O thread reads it.
  std::atomic<bool> echo_{true};
  std::atomic<bool> finished_{false};
  // I/O thread only.
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool gone_ = false;
};

template <class Stream>
void refuse(Stream& stream, http::status status, std::string_view code, std::string_view message) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::connection, "close");
  res.body() = nlohmann::json{{"code", code}, {"message", message}}.dump();
  // Sets Content-Length from the body, so it must come after the body is assigned.
  res.prepare_payload();
  error_code ignored;
  http::write(stream, res, ignored);
}

}  // namespace

void ExecStreamServer::Impl::acceptLoop() {
  while (true) {
    error_code ec;
    tcp::socket sock(acceptIo);
    acceptor->accept(sock, ec);
    std::lock_guard lock(mu);
    if (ec || stopping) return;
    tcp::socket::native_handle_type fd = sock.release(ec);
    if (ec) continue;
    std::uint64_t id = nextConnection++;
    liveFds.insert_or_assign(id, fd);
    connections.emplace_back([this, id, fd] { serve(id, fd); });
  }
}

void ExecStreamServer::Impl::serve(std::uint64_t id, tcp::socket::native_handle_type fd) {
  asio::io_context io;
  tcp::socket sock(io);
  error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (!ec) {
    if (tls) {
      beast::ssl_stream<tcp::socket> s(std::move(sock), *tls);
      s.handshake(ssl::stream_base::server, ec);
      if (!ec) serveHttp(std::move(s), io);
    } else {
      serveHttp(std::move(sock), io);
    }
  }
  std::lock_guard lock(mu);
  liveFds.erase(id);
}

template <class Stream>
void ExecStreamServer::Impl::serveHttp(Stream stream, asio::io_context& io) {
  // Kept across requests, because one read can already take in the first bytes of the next
  // message.
  beast::flat_buffer buf, backendBuf;
  std::optional<tcp::socket> backend;
  while (true) {
    error_code ec;
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    // Reads the header alone, since upgrades and "Expect" must be dealt with before a body is
    // read.
    http::read_header(stream, buf, parser, ec);
    if (ec) return;
    if (ws::is_upgrade(parser.get())) return upgrade(std::move(stream), parser.release(), io);
    // Such a client may hold its body back until told to continue. The field is then erased so
    // that the double does not send a 100 of its own, which would be taken for the answer.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go{http::status::continue_, 11};
      http::write(stream, go, ec);
      parser.get().erase(http::field::expect);
    }
    http::read(stream, buf, parser, ec);
    if (ec) return;
    http::request<http::string_body> req = parser.release();

    // Everything that is not a stream goes to the double as it came.
    if (!backend) {
      // Opened at the first ordinary request and reused for the later ones on this connection. The
      // double must be listening by then, or the client gets a 502.
      backend.emplace(io);
      backend->connect(
          {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(platform.port())}, ec);
      if (ec) return refuse(stream, http::status::bad_gateway, "bad_gateway", ec.message());
    }
    http::write(*backend, req, ec);
    if (ec) return;
    http::response_parser<http::string_body> answer;
    answer.body_limit(boost::none);
    // An answer to HEAD can carry a Content-Length without a body; the read would otherwise wait
    // for bytes that never come.
    if (req.method() == http::verb::head) answer.skip(true);
    http::read(*backend, backendBuf, answer, ec);
    if (ec) return;  // the double dropped the connection: so does the front
    http::response<http::string_body> res = answer.release();
    bool keep = res.keep_alive() && req.keep_alive();
    http::write(stream, res, ec);
    if (ec || !keep) return;
  }
}

template <class Stream>
void ExecStreamServer::Impl::upgrade(Stream stream, http::request<http::string_body> req,
                                     asio::io_context& io) {
  auto rec = std::make_shared<ExecStreamRecord>();
  rec->authorization = std::string(req[http::field::authorization]);
  rec->offeredProtocols = splitList(req[http::field::sec_websocket_protocol]);
  std::string target(req.target());
  target = target.substr(0, target.find('?'));
  static const std::regex path("^/api/v1/exec-sessions/([^/]+)/stream$");
  std::smatch m;
  bool known = std::regex_match(target, m, path);
  if (known) rec->sessionId = m[1];

  // One snapshot, so that the checks below judge the same state even if the double changes
  // meanwhile.
  PlatformState st = platform.state();
  std::string token = rec->authorization.starts_with("Bearer ")
                          ? rec->authorization.substr(std::string_view("Bearer ").size())
                          : "";
  bool sessionExists =
      std::any_of(st.execSessions.begin(), st.execSessions.end(),
                  [&](const Json& s) { return s.value("id", "") == rec->sessionId; });
  // The client's order decides: with "x, b, a" offered and {a, b} supported, "b" is chosen.
  for (const auto& p : rec->offeredProtocols)
    if (rec->chosenProtocol.empty() &&
        std::find(st.execSubprotocols.begin(), st.execSubprotocols.end(), p) !=
            st.execSubprotocols.end())
      rec->chosenProtocol = p;

  {
    // Published before the checks, so refused upgrades show up in sessions() too. From here on,
    // changes to the record go through update().
    std::lock_guard lock(mu);
    records.push_back(rec);
  }
  auto refused = [&](http::status s, std::string_view code, std::string_view msg) {
    refuse(stream, s, code, msg);
    update(*rec, [&](ExecStreamRecord& r) {
      r.refused = static_cast<int>(s);
      r.ended = true;
    });
  };
  // The order of the checks sets the status: a bad token answers 401 whether or not the session
  // exists.
  if (!known) return refused(http::status::not_found, "not_found", "no such stream");
  if (!st.tokens.contains(token))
    return refused(http::status::unauthorized, "unauthorized", "missing or invalid token");
  if (!sessionExists) return refused(http::status::not_found, "not_found", "no such exec session");
  if (rec->chosenProtocol.empty())
    return refused(http::status::bad_request, "bad_request", "no supported subprotocol offered");

  ws::stream<Stream> w(std::move(stream));
  // Beast does not pick a subprotocol itself, so the choice is added to the response, and this
  // must be set before accept().
  w.set_option(ws::stream_base::decorator([p = rec->chosenProtocol](ws::response_type& res) {
    res.set(http::field::sec_websocket_protocol, p);
  }));
  ws::stream_base::timeout limits = ws::stream_base::timeout::suggested(beast::role_type::server);
  // Also bounds the closing handshake, so a client that never answers it cannot hold the thread
  // for long.
  limits.handshake_timeout = std::chrono::seconds(5);
  w.set_option(limits);
  w.read_message_max(64 * 1024 * 1024);
  w.auto_fragment(false);
  w.binary(true);
  error_code ec;
  w.accept(req, ec);
  if (ec) {
    update(*rec, [](ExecStreamRecord& r) { r.ended = true; });
    return;
  }

  ExecScript script;
  {
    std::lock_guard lock(mu);
    // Copied under the lock; a later onSession() does not affect this session.
    script = this->script ? this->script : ExecScript(shellLikeScript);
  }
  Session<ws::stream<Stream>> session(*this, w, io, rec);
  // Must come before run(), which returns at once when the context has no work.
  session.start();
  std::thread runner([&] {
    script(session);
    // Without this, a script that returns with no status would leave the stream open until the
    // client went away.
    if (!session.finished()) session.drop();
  });
  io.run();
  // The script uses the session on this stack, so it must finish first. A script that ignores the
  // end of its connection would block here, and stop() with it.
  runner.join();
  update(*rec, [](ExecStreamRecord& r) { r.ended = true; });
}

// ---------------------------------------------------------------------------------------------

ExecStreamServer::ExecStreamServer(PlatformDouble& platform)
    : impl_(std::make_unique<Impl>(platform)) {}

ExecStreamServer::~ExecStreamServer() {
  stop();
}

void ExecStreamServer::start(const std::string& certPem, const std::string& keyPem, int port) {
  if (!certPem.empty()) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certPem));
    impl_->tls->use_private_key(asio::buffer(keyPem), ssl::context::pem);
  }
  impl_->acceptor.emplace(impl_->acceptIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                         static_cast<unsigned short>(port)));
  // Read back from the socket because port 0 lets the system choose.
  impl_->port = impl_->acceptor->local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

void ExecStreamServer::stop() {
  if (!impl_->acceptThread.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
#ifdef _WIN32
    // There a blocking accept ends when its socket is closed, not when it is shut down.
    error_code ignored;
    impl_->acceptor->close(ignored);
#else
    ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
#endif
  }
  impl_->acceptThread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mu);
#ifdef _WIN32
    for (const auto& [id, fd] : impl_->liveFds) ::shutdown(fd, SD_BOTH);
#else
    for (const auto& [id, fd] : impl_->liveFds) ::shutdown(fd, SHUT_RDWR);
#endif
    connections.swap(impl_->connections);
  }
  impl_->cv.notify_all();
  for (auto& t : connections) t.join();
  error_code ignored;
  impl_->acceptor->close(ignored);
}

int ExecStreamServer::port() const {
  return impl_->port;
}

std::string ExecStreamServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}

void ExecStreamServer::onSession(ExecScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<ExecStreamRecord> ExecStreamServer::sessions() const {
  std::lock_guard lock(impl_->mu);
  std::vector<ExecStreamRecord> out;
  for (const auto& r : impl_->records) out.push_back(*r);
  return out;
}

bool ExecStreamServer::waitUntil(
    const std::function<bool(const std::vector<ExecStreamRecord>&)>& done,
    std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(impl_->mu);
  while (true) {
    std::vector<ExecStreamRecord> copy;
    for (const auto& r : impl_->records) copy.push_back(*r);
    // Called with mu held, so it must judge by the copy alone: calling sessions() from it would
    // deadlock.
    if (done(copy)) return true;
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The records may have changed just as time ran out, so they get one last look.
      copy.clear();
      for (const auto& r : impl_->records) copy.push_back(*r);
      return done(copy);
    }
  }
}

void shellLikeScript(ExecSessionIO& io) {
  while (true) {
    ExecStreamRecord r = io.record();
    // Matches anywhere in the joined input, so "exiting" ends the session as well. The echo itself
    // comes from the Session.
    if (r.input.find("exit") != std::string::npos || r.input.find('\x04') != std::string::npos)
      return io.exit(0);
    if (r.ended) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ExecScript podLikeScript(PlatformDouble& platform) {
  // Keeps a reference, so the double must outlive the script.
  return [&platform](ExecSessionIO& io) {
    std::string id = io.record().sessionId;
    std::vector<std::string> command;
    bool tty = false;
    for (const Json& s : platform.state().execSessions) {
      if (s.value("id", "") != id) continue;
      const Json& input = s["input"];
      tty = input.value("tty", false);
      if (input.contains("command") && input["command"].is_array())
        for (const Json& w : input["command"])
          if (w.is_string()) command.push_back(w.get<std::string>());
    }
    if (command.empty()) return shellLikeScript(io);
    // A terminal turns each newline into a carriage return and a newline.
    std::string newline = tty ? "\r\n" : "\n";
    if (command[0] == "echo") {
      std::string line;
      // {"echo", "a", "b"} gives "a b"; "echo" alone prints just the newline.
      for (std::size_t i = 1; i < command.size(); i++) line += (i > 1 ? " " : "") + command[i];
      io.out(line + newline);
      return io.exit(0);
    }
    // {"ls"} gives "sh: ls: not found" and 127, the shell's exit code for an unknown command.
    io.err(fmt::format("sh: {}: not found{}", command[0], newline));
    io.exit(127);
  };
}

}  // namespace jelbo::testing
