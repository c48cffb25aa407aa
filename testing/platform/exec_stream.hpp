// The platform's exec stream, in front of a PlatformDouble.
//
// It listens on a port of its own (plain or TLS) and is used as the API address by tests of the
// exec stream: WebSocket upgrades of "/api/v1/exec-sessions/{id}/stream" are served here, every
// other request is passed on to the double unchanged, so tickets handed out by the double lead
// back here. A stream checks the bearer token against the double's tokens, the session id
// against the double's exec sessions and the offered subprotocols against its list, then runs
// the session script the test set.
//
// Framing: each binary message is one channel byte and a payload. 0 carries standard input
// (echoed to 1 unless the script turns echo off), 1 standard output, 2 standard error, 3 the
// final status JSON {reason, exitCode, message}, 4 terminal sizes JSON {cols, rows}.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_double.hpp"

namespace jelbo::testing {

// What one stream connection saw.
struct ExecStreamRecord {
  std::string sessionId;
  std::string authorization;                  // the Authorization header as sent
  std::vector<std::string> offeredProtocols;  // Sec-WebSocket-Protocol, split at ","
  std::string chosenProtocol;
  std::vector<std::string> inputMessages;  // payloads of channel 0, in order
  std::string input;                       // the same, joined
  std::vector<std::pair<int, int>> sizes;  // (cols, rows) of channel 4, in order
  std::vector<std::string> badSizes;       // channel 4 payloads that were not a size
  std::vector<int> otherChannels;          // channel bytes of anything else received
  int refused = 0;                         // the HTTP status answered instead of an upgrade
  bool clientClosed = false;               // the client said goodbye or went away
  bool ended = false;                      // the connection is over
};

// The session as its script sees it. Methods may be called from the script's thread only;
// every wait gives up when the connection ends or the time runs out.
class ExecSessionIO {
 public:
  virtual ~ExecSessionIO() = default;
  virtual void out(std::string_view bytes) = 0;  // channel 1
  virtual void err(std::string_view bytes) = 0;  // channel 2
  // Any message, channel byte included (other channels, empty messages).
  virtual void raw(std::string message) = 0;
  // Echo of channel 0 to channel 1; on by default.
  virtual void echo(bool on) = 0;
  // Ends with status "exited" and this code, then closes.
  virtual void exit(int code) = 0;
  // Ends with another status, then closes.
  virtual void end(std::string reason, std::string message,
                   std::optional<int> exitCode = std::nullopt) = 0;
  // Sends this channel-3 payload as it is, then closes.
  virtual void status(std::string payload) = 0;
  // Drops the connection without a status.
  virtual void drop() = 0;
  // Waits until the input received so far contains `text`.
  virtual bool waitForInput(std::string_view text,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) = 0;
  // Waits until this many size messages have arrived.
  virtual bool waitForSizes(std::size_t count,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) = 0;
  // Waits until the client closes or the connection ends.
  virtual bool waitForClose(std::chrono::milliseconds limit = std::chrono::seconds(10)) = 0;
  // This connection's record so far.
  virtual ExecStreamRecord record() const = 0;
};

using ExecScript = std::function<void(ExecSessionIO&)>;

class ExecStreamServer {
 public:
  explicit ExecStreamServer(PlatformDouble& platform);
  ~ExecStreamServer();
  ExecStreamServer(const ExecStreamServer&) = delete;
  ExecStreamServer& operator=(const ExecStreamServer&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port); with a certificate and key (PEM), speaks TLS
  // only.
  void start(const std::string& certPem = "", const std::string& keyPem = "", int port = 0);
  void stop();
  int port() const;
  // "http://127.0.0.1:PORT", or "https://..." with TLS: the API address to give the client.
  std::string url() const;

  // The script of every following session. Without one, a session echoes its input and ends
  // with exit code 0 once the input holds "exit" or Ctrl-D.
  void onSession(ExecScript script);

  std::vector<ExecStreamRecord> sessions() const;
  // Waits until `done(sessions())` holds; false when the time ran out.
  bool waitUntil(const std::function<bool(const std::vector<ExecStreamRecord>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The default script: echo, and exit 0 on "exit" or Ctrl-D.
void shellLikeScript(ExecSessionIO& io);

// A script that plays a pod for the commands of the exec sessions `platform` handed out, without
// running anything: `echo WORDS...` prints the words and exits 0, any other command says it is
// not found and exits 127, and no command (or a session it does not know) is shellLikeScript.
ExecScript podLikeScript(PlatformDouble& platform);

}  // namespace jelbo::testing
