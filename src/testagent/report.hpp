// The run callback client (start, cancel poll, results, artifacts, finish, uploads) and the log
// shipper that cuts output into ordered chunks and ships them every second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http.hpp"
#include "testagent/config.hpp"
#include "testagent/mask.hpp"
#include "testagent/results.hpp"

namespace jelbo::testagent {

inline const core::Sentinel ErrServerRejected{"server rejected the request"};

// A test file sent with the start reply.
struct File {
  std::string path;
  std::string content;
};

struct StartInfo {
  std::vector<File> files;
  bool runInTestsDir = false;
};

// A file offered as an artifact.
struct ArtifactFile {
  std::string path;
  std::string contentType;
  std::int64_t size = 0;
  bool operator==(const ArtifactFile&) const = default;
};

// Where the platform wants one offered file.
struct Upload {
  std::string path;
  std::string url;
};

// The finish report.
struct Finish {
  std::optional<int> exitCode;  // nothing when the command never started
  std::string error;
  bool timedOut = false;
  bool cancelled = false;
  std::string note;
};

// One cut piece of log output.
struct Chunk {
  std::int64_t seq = 0;
  std::string stream;
  std::string text;
  std::string at;
};

// Retry pacing of the client's calls; tests shorten it.
struct ClientOptions {
  int attempts = 5;
  std::chrono::milliseconds firstWait{500};
  std::chrono::milliseconds maxWait{8000};
  std::chrono::milliseconds requestTimeout{20000};
  std::chrono::milliseconds uploadTimeout{600000};
};

// The run callback client for one run.
class Client {
 public:
  // base is the run base URL (callback URL, /api/v1/test-agent/runs/, run id).
  Client(std::string base, std::string token, std::shared_ptr<net::HttpClient> http,
         ClientOptions opts = {});

  // One JSON call with retries; the reply body (when wanted and the call succeeded) goes to
  // *reply.
  core::Status post(const core::Context& ctx, const std::string& path, std::string body,
                    std::string* reply = nullptr);

  core::Result<StartInfo> Start(const core::Context& ctx, const std::string& version,
                                const std::string& host);
  // Whether the platform asks to cancel the run.
  core::Result<bool> Heartbeat(const core::Context& ctx);
  core::Status SendLogs(const core::Context& ctx, const std::vector<Chunk>& chunks);
  core::Status SendLogs(const core::Context& ctx, const std::vector<const Chunk*>& chunks);
  // The same, building the request in `scratch` so that its memory serves call after call.
  core::Status SendLogs(const core::Context& ctx, const std::vector<const Chunk*>& chunks,
                        std::string& scratch);
  // Sends the cases in slices of 1000, stopping at the first failure.
  core::Status Results(const core::Context& ctx, const std::vector<Case>& cases);
  core::Result<std::vector<Upload>> Artifacts(const core::Context& ctx,
                                              const std::vector<ArtifactFile>& files);
  core::Status SendFinish(const core::Context& ctx, const Finish& f);
  // PUT of the file at `path` to an absolute URL, without the run token; no retry.
  core::Status Put(const core::Context& ctx, const std::string& url, const std::string& contentType,
                   const std::string& path, std::int64_t size);

 private:
  // post with a body that is only lent: it is back in `body` when the call returns.
  core::Status postLent(const core::Context& ctx, const std::string& path, std::string& body,
                        std::string* reply = nullptr);

  std::string base_;
  std::string token_;
  std::shared_ptr<net::HttpClient> http_;
  ClientOptions opts_;
};

// The RFC 3339 UTC time with up to nine fraction digits, trailing zeros dropped.
std::string rfc3339Nano(std::chrono::system_clock::time_point t);

// Where a chunk of at most `limit` bytes at the front of `text` ends without splitting a UTF-8
// character.
std::size_t chunkCut(std::string_view text, std::size_t limit);

// Appends `s` as a JSON string, quotes included, exactly as the JSON library writes it without
// escaping non-ASCII characters: invalid UTF-8 becomes U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

// The body of a logs request.
std::string logsBody(const std::vector<const Chunk*>& chunks);
void appendLogsBody(std::string& out, const std::vector<const Chunk*>& chunks);

// The log shipper. Writes are masked and buffered per stream; a loop ships every second, or at
// once when a stream holds a whole chunk; Close ships what is left. The output not yet taken
// by the platform is bounded for those that wait for room before they read more (awaitRoom):
// writes themselves never wait.
class Logs {
 public:
  static constexpr std::size_t kChunkBytes = 49152;
  static constexpr std::size_t kChunksPerRequest = 100;
  // How much written output may wait for the platform before readers wait for room.
  static constexpr std::size_t kMaxUnshipped = 16 << 20;

  Logs(const core::Context& ctx, Client& c, Mask redact,
       std::chrono::milliseconds every = std::chrono::seconds(1));
  // Masks with `masker` (none: no masking); text without secrets is never copied for it.
  Logs(const core::Context& ctx, Client& c, std::shared_ptr<const Masker> masker,
       std::chrono::milliseconds every = std::chrono::seconds(1));
  ~Logs();
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  // Called with every masked text as it is written.
  std::function<void(const std::string& stream, std::string_view text)> Echo;

  void Write(const std::string& stream, std::string_view text);
  // Where to cut a piece of a line whose rest is still to come, so that its secrets are
  // masked as in the whole line (Masker::cutBeforeMore); without a masker, at its end.
  Masker::Cut cutBeforeMore(std::string_view text) const;
  // Masker::cutRoom; 0 without a masker.
  std::size_t cutRoom() const { return masker_ ? masker_->cutRoom() : 0; }
  // Stops the loop and ships everything still buffered or pending.
  void Close(const core::Context& ctx);

  // Waits while more than the bound (kMaxUnshipped, unless set otherwise) of written output is
  // not yet taken by the platform; at once after release or Close.
  void awaitRoom();
  // Ends every wait for room, for good: the output is given up.
  void release();
  void setMaxUnshipped(std::size_t bytes);

  // For tests: the number of chunks not yet accepted.
  std::size_t pendingCount();

 private:
  void start(const core::Context& ctx, std::chrono::milliseconds every);
  void cut();
  void ship(const core::Context& ctx);
  void loop(core::Context ctx, std::chrono::milliseconds every);

  Client& c_;
  Mask redact_;
  std::shared_ptr<const Masker> masker_;
  std::mutex mu_;
  // The text of one stream written since the last cut: the chunks it makes so far, then the
  // start of the next one.
  struct StreamBuffer {
    std::vector<std::string> whole;
    std::string open;
    std::size_t bytes = 0;
  };
  std::map<std::string, StreamBuffer> buf_;
  // Cut and removed only by the one shipping task at a time, so a batch being sent can be read
  // in place; accepted chunks leave from the front.
  std::deque<Chunk> pending_;
  std::int64_t seq_ = 0;
  std::string body_;  // the request being sent; only the shipping task uses it
  std::condition_variable cv_;
  bool kick_ = false;
  bool done_ = false;
  // Written and not yet taken by the platform (under mu_).
  std::size_t unshipped_ = 0;
  std::size_t maxUnshipped_ = kMaxUnshipped;
  bool released_ = false;
  std::condition_variable room_;
  std::thread loop_;
};

}  // namespace jelbo::testagent
