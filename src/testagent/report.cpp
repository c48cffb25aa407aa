#include "testagent/report.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "core/strings.hpp"

namespace jelbo::testagent {

using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxReply = 8 << 20;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Invalid UTF-8 in command output becomes U+FFFD rather than failing the encoding.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json caseJson(const Case& c) {
  json j = {{"testId", c.testId},  {"suite", c.suite},           {"name", c.name},
            {"status", c.status},  {"durationMs", c.durationMs}, {"message", c.message},
            {"failure", c.failure}};
  if (c.flaky) j["flaky"] = true;
  if (c.retries != 0) j["retries"] = c.retries;
  return j;
}

std::optional<json> parseReply(const std::string& body) {
  if (body.empty()) return std::nullopt;
  try {
    json j = json::parse(body);
    if (j.is_object()) return j;
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

std::string stringMember(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Client::Client(std::string base, std::string token, std::shared_ptr<net::HttpClient> http,
               ClientOptions opts)
    : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)), opts_(opts) {}

core::Status Client::post(const core::Context& ctx, const std::string& path, std::string body,
                          std::string* reply) {
  return postLent(ctx, path, body, reply);
}

core::Status Client::postLent(const core::Context& ctx, const std::string& path, std::string& body,
                              std::string* reply) {
  net::Request req;
  req.method = "POST";
  req.url = base_ + path;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
  req.body = std::move(body);
  struct GiveBack {
    std::string& to;
    std::string& from;
    ~GiveBack() { to = std::move(from); }
  } giveBack{body, req.body};
  req.timeout = opts_.requestTimeout;
  req.maxBody = kMaxReply;
  req.ctx = ctx;
  std::chrono::milliseconds wait = opts_.firstWait;
  core::Error last(std::string("no attempt made"));
  for (int attempt = 1; attempt <= opts_.attempts; ++attempt) {
    if (attempt > 1) {
      if (!ctx.sleepFor(wait)) return core::fail(core::wrapw(*ctx.err(), "{}: %w", path));
      wait = std::min(wait * 2, opts_.maxWait);
    }
    auto resp = http_->send(req);
    if (!resp) {
      last = resp.error();
      if (ctx.done()) break;
      continue;
    }
    if (resp->status < 300) {
      if (reply) *reply = std::move(resp->body);
      return {};
    }
    std::string text(trimSpace(resp->body));
    core::Error err =
        core::wrapw(core::Error(ErrServerRejected), "%w: {}: {} {}", path, resp->status, text);
    if (resp->status != 429 && resp->status < 500) return core::fail(err);
    last = err;
  }
  return core::fail(last);
}

core::Result<StartInfo> Client::Start(const core::Context& ctx, const std::string& version,
                                      const std::string& host) {
  std::string reply;
  TRY(post(ctx, "/start", dump({{"agentVersion", version}, {"host", host}}), &reply));
  StartInfo info;
  if (auto j = parseReply(reply)) {
    if (auto f = j->find("files"); f != j->end() && f->is_array()) {
      for (const auto& e : *f) {
        if (!e.is_object()) continue;
        info.files.push_back({stringMember(e, "path"), stringMember(e, "content")});
      }
    }
    if (auto r = j->find("runInTestsDir"); r != j->end() && r->is_boolean())
      info.runInTestsDir = r->get<bool>();
  }
  return info;
}

core::Result<bool> Client::Heartbeat(const core::Context& ctx) {
  std::string reply;
  TRY(post(ctx, "/heartbeat", "{}", &reply));
  if (auto j = parseReply(reply))
    if (auto c = j->find("cancel"); c != j->end() && c->is_boolean()) return c->get<bool>();
  return false;
}

core::Status Client::SendLogs(const core::Context& ctx, const std::vector<Chunk>& chunks) {
  std::vector<const Chunk*> refs;
  refs.reserve(chunks.size());
  for (const auto& c : chunks) refs.push_back(&c);
  return SendLogs(ctx, refs);
}

core::Status Client::SendLogs(const core::Context& ctx, const std::vector<const Chunk*>& chunks) {
  return post(ctx, "/logs", logsBody(chunks));
}

core::Status Client::SendLogs(const core::Context& ctx, const std::vector<const Chunk*>& chunks,
                              std::string& scratch) {
  scratch.clear();
  appendLogsBody(scratch, chunks);
  return postLent(ctx, "/logs", scratch);
}

core::Status Client::Results(const core::Context& ctx, const std::vector<Case>& cases) {
  constexpr std::size_t kSlice = 1000;
  for (std::size_t i = 0; i < cases.size(); i += kSlice) {
    json arr = json::array();
    for (std::size_t k = i; k < std::min(cases.size(), i + kSlice); ++k)
      arr.push_back(caseJson(cases[k]));
    TRY(post(ctx, "/results", dump({{"results", std::move(arr)}})));
  }
  return {};
}

core::Result<std::vector<Upload>> Client::Artifacts(const core::Context& ctx,
                                                    const std::vector<ArtifactFile>& files) {
  json arr = json::array();
  for (const auto& f : files) {
    json e = {{"path", f.path}, {"size", f.size}};
    if (!f.contentType.empty()) e["contentType"] = f.contentType;
    arr.push_back(std::move(e));
  }
  std::string reply;
  TRY(post(ctx, "/artifacts", dump({{"files", std::move(arr)}}), &reply));
  std::vector<Upload> uploads;
  if (auto j = parseReply(reply)) {
    if (auto u = j->find("uploads"); u != j->end() && u->is_array())
      for (const auto& e : *u)
        if (e.is_object()) uploads.push_back({stringMember(e, "path"), stringMember(e, "url")});
  }
  return uploads;
}

core::Status Client::SendFinish(const core::Context& ctx, const Finish& f) {
  json j = {{"exitCode", f.exitCode ? json(*f.exitCode) : json(nullptr)}};
  if (!f.error.empty()) j["error"] = f.error;
  if (f.timedOut) j["timedOut"] = true;
  if (f.cancelled) j["cancelled"] = true;
  if (!f.note.empty()) j["note"] = f.note;
  return post(ctx, "/finish", dump(j));
}

core::Status Client::Put(const core::Context& ctx, const std::string& url,
                         const std::string& contentType, const std::string& path,
                         std::int64_t size) {
  // The platform was told the size when the file was offered; a file that has changed since
  // (a log still being written) is not sent as something else. The upload sends the size
  // the file has when it is opened, so the size is looked at on both sides of it.
  auto sizeNow = [&]() -> core::Result<std::int64_t> {
    struct stat sb;
    if (::stat(path.c_str(), &sb) != 0)
      return core::fail(
          core::errorf("upload: stat {}: {}", path, lowerFirst(std::strerror(errno))));
    return static_cast<std::int64_t>(sb.st_size);
  };
  auto changed = [&](std::int64_t now) {
    return core::fail(core::errorf(
        "upload: the file changed since it was offered: {} bytes offered, {} bytes now", size,
        now));
  };
  std::int64_t before = TRY(sizeNow());
  if (before != size) return changed(before);
  net::Request req;
  req.method = "PUT";
  req.url = url;
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  req.bodyFile = path;
  req.timeout = opts_.uploadTimeout;
  req.maxBody = 512;
  req.ctx = ctx;
  auto resp = http_->send(req);
  if (!resp) return core::fail(core::wrapw(resp.error(), "upload: %w"));
  if (resp->status >= 300) {
    std::string text(trimSpace(std::string_view(resp->body).substr(0, 512)));
    return core::fail(
        core::wrapw(core::Error(ErrServerRejected), "%w: upload: {} {}", resp->status, text));
  }
  if (auto after = sizeNow(); after && *after != size) return changed(*after);
  return {};
}

std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::size_t chunkCut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut == 0 ? limit : cut;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t zeroBytes(std::uint64_t x) {
  return (x - kOnes) & ~x & kHighs;
}

// Whether any of 8 bytes needs more than copying: a control character, a quote, a backslash
// or a byte of a multi-byte character.
inline bool needsCare(std::uint64_t x) {
  std::uint64_t below20 = (x - kOnes * 0x20) & ~x & kHighs;
  return ((x & kHighs) | below20 | zeroBytes(x ^ (kOnes * '"')) | zeroBytes(x ^ (kOnes * '\\'))) !=
         0;
}

inline bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The escaped form of each byte below 0x80, as the JSON library writes it.
struct Escape {
  std::uint8_t size;
  char text[7];
};

constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  constexpr char hex[] = "0123456789abcdef";
  for (int c = 0; c < 128; ++c) {
    Escape& e = t[static_cast<std::size_t>(c)];
    auto set = [&e](std::string_view v) {
      e.size = static_cast<std::uint8_t>(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) e.text[i] = v[i];
    };
    switch (c) {
      case '"':
        set("\\\"");
        break;
      case '\\':
        set("\\\\");
        break;
      case '\b':
        set("\\b");
        break;
      case '\t':
        set("\\t");
        break;
      case '\n':
        set("\\n");
        break;
      case '\f':
        set("\\f");
        break;
      case '\r':
        set("\\r");
        break;
      default:
        if (c < 0x20) {
          const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          set(std::string_view(u, 6));
        } else {
          const char plain[] = {static_cast<char>(c)};
          set(std::string_view(plain, 1));
        }
    }
  }
  return t;
}();

#if defined(__SSE2__)
// One bit per byte of the 16 in `x` that needs more than copying: a control character, a quote,
// a backslash or a byte of a multi-byte character (as signed bytes, those are below 0x20 too).
inline unsigned careMask(__m128i x) {
  const __m128i care = _mm_or_si128(
      _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(care));
}

// Appends the escaped body of a JSON string in one pass: each block of 16 bytes is stored whole,
// and the output then steps on to the block's first byte that needs more than copying. False
// (with `out` partly written) when `s` is not well-formed UTF-8.
bool appendEscapedBlocks(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // The most one step writes: a whole block stored at once, then an escape or a character
  // where the block's first byte that needs care lies, up to 15 bytes into it.
  constexpr std::size_t kStep = 32;
  std::size_t i = 0;
  bool valid = true;
  while (i < n && valid) {
    // Room for the rest as it is and a little to spare for escapes; more when that runs out.
    const std::size_t at = out.size();
    const std::size_t want = at + (n - i) + (n - i) / 8 + 4 * kStep;
    // The new size is returned from what is known here: the library given to us passes the
    // buffer's capacity rather than the size asked for.
    out.resize_and_overwrite(want, [&](char* base, std::size_t) {
      char* d = base + at;
      char* const limit = base + want - kStep;
      while (i < n && d <= limit) {
        if (i + 16 <= n) {
          const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
          const unsigned m = careMask(x);
          if (m == 0) {
            d += 16;
            i += 16;
            continue;
          }
          const auto k = static_cast<unsigned>(__builtin_ctz(m));
          d += k;
          i += k;
        } else if (plainByte(p[i])) {
          *d++ = static_cast<char>(p[i++]);
          continue;
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
          const Escape& e = kEscapes[c];
          std::memcpy(d, e.text, sizeof e.text);
          d += e.size;
          ++i;
          continue;
        }
        const std::size_t len = core::utf8Length(s, i);
        if (len == 0) {
          valid = false;
          break;
        }
        std::memcpy(d, p + i, len);
        d += len;
        i += len;
      }
      return static_cast<std::size_t>(d - base);
    });
  }
  return valid;
}
#endif

#if !defined(__SSE2__)
// Appends the escaped body of a JSON string; false (with `out` partly written) when `s` is
// not well-formed UTF-8.
bool appendEscaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    for (std::uint64_t x; j + 8 <= n; j += 8) {
      std::memcpy(&x, p + j, 8);
      if (needsCare(x)) break;
    }
    while (j < n && plainByte(p[j])) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i == n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t len = core::utf8Length(s, i);
      if (len == 0) return false;
      out.append(s.data() + i, len);
      i += len;
      continue;
    }
    const Escape& e = kEscapes[c];
    out.append(e.text, e.size);
    ++i;
  }
  return true;
}
#endif

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  std::size_t mark = out.size();
  out.push_back('"');
#if defined(__SSE2__)
  if (appendEscapedBlocks(out, s)) {
#else
  if (appendEscaped(out, s)) {
#endif
    out.push_back('"');
    return;
  }
  // Invalid UTF-8 is rare enough to leave to the library's own replacement rules.
  out.resize(mark);
  out += dump(json(std::string(s)));
}

std::string logsBody(const std::vector<const Chunk*>& chunks) {
  std::string out;
  appendLogsBody(out, chunks);
  return out;
}

void appendLogsBody(std::string& out, const std::vector<const Chunk*>& chunks) {
  std::size_t size = out.size() + 16;
  for (const Chunk* c : chunks) size += c->text.size() + c->stream.size() + c->at.size() + 48;
  out.reserve(size);
  // Members in sorted order, as the JSON library writes objects.
  out += "{\"chunks\":[";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = *chunks[i];
    out += i == 0 ? "{\"at\":" : ",{\"at\":";
    appendJsonString(out, c.at);
    out += ",\"seq\":";
    appendInt(out, c.seq);
    out += ",\"stream\":";
    appendJsonString(out, c.stream);
    out += ",\"text\":";
    appendJsonString(out, c.text);
    out += '}';
  }
  out += "]}";
}

Logs::Logs(const core::Context& ctx, Client& c, Mask redact, std::chrono::milliseconds every)
    : c_(c), redact_(std::move(redact)) {
  start(ctx, every);
}

Logs::Logs(const core::Context& ctx, Client& c, std::shared_ptr<const Masker> masker,
           std::chrono::milliseconds every)
    : c_(c), masker_(std::move(masker)) {
  start(ctx, every);
}

void Logs::start(const core::Context& ctx, std::chrono::milliseconds every) {
  loop_ = std::thread([this, ctx, every] { loop(ctx, every); });
}

Logs::~Logs() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  room_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void Logs::Write(const std::string& stream, std::string_view text) {
  if (text.empty()) return;
  std::optional<std::string> masked;
  if (masker_)
    masked = masker_->changed(text);
  else if (redact_)
    masked = redact_(text);
  if (masked) text = *masked;
  if (Echo) Echo(stream, text);
  bool full;
  {
    std::lock_guard lock(mu_);
    StreamBuffer& b = buf_[stream];
    b.bytes += text.size();
    unshipped_ += text.size();
    // Chunk boundaries depend only on the bytes since the last cut, so whole chunks are set
    // aside as soon as the byte after the limit is known; the cut then only hands them over.
    while (!text.empty()) {
      if (b.open.capacity() < kChunkBytes + 1) b.open.reserve(kChunkBytes + 1);
      std::size_t take = std::min(kChunkBytes + 1 - b.open.size(), text.size());
      b.open.append(text.substr(0, take));
      text.remove_prefix(take);
      if (b.open.size() <= kChunkBytes) break;
      std::size_t n = chunkCut(b.open, kChunkBytes);
      std::string rest = b.open.substr(n);
      b.open.resize(n);
      b.whole.push_back(std::exchange(b.open, std::move(rest)));
    }
    // One signal is enough: a kick already there has woken the loop or waits for it.
    full = b.bytes > kChunkBytes - 1 && !kick_;
    if (full) kick_ = true;
  }
  if (full) cv_.notify_all();
}

Masker::Cut Logs::cutBeforeMore(std::string_view text) const {
  if (masker_) return masker_->cutBeforeMore(text);
  return {text.size(), text.size()};
}

void Logs::cut() {
  std::string at = rfc3339Nano(std::chrono::system_clock::now());
  for (const char* stream : {"agent", "stdout", "stderr"}) {
    auto it = buf_.find(stream);
    if (it == buf_.end() || it->second.bytes == 0) continue;
    StreamBuffer& b = it->second;
    for (std::string& text : b.whole) pending_.push_back({++seq_, stream, std::move(text), at});
    b.whole.clear();
    if (!b.open.empty()) pending_.push_back({++seq_, stream, std::exchange(b.open, {}), at});
    b.bytes = 0;
  }
}

void Logs::ship(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    cut();
  }
  for (;;) {
    std::vector<const Chunk*> batch;
    {
      std::lock_guard lock(mu_);
      std::size_t n = std::min(pending_.size(), kChunksPerRequest);
      if (n == 0) return;
      for (std::size_t i = 0; i < n; ++i) batch.push_back(&pending_[i]);
    }
    if (!c_.SendLogs(ctx, batch, body_)) return;
    std::size_t bytes = 0;
    for (const Chunk* c : batch) bytes += c->text.size();
    {
      std::lock_guard lock(mu_);
      pending_.erase(pending_.begin(),
                     pending_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
      unshipped_ -= std::min(unshipped_, bytes);
    }
    room_.notify_all();
  }
}

void Logs::awaitRoom() {
  std::unique_lock lock(mu_);
  if (unshipped_ <= maxUnshipped_ || released_ || done_) return;
  // The loop may sit out its second: a full queue is worth shipping now.
  if (!kick_) {
    kick_ = true;
    cv_.notify_all();
  }
  room_.wait(lock, [&] { return unshipped_ <= maxUnshipped_ || released_ || done_; });
}

void Logs::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  room_.notify_all();
}

void Logs::setMaxUnshipped(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    maxUnshipped_ = bytes;
  }
  room_.notify_all();
}

void Logs::loop(core::Context ctx, std::chrono::milliseconds every) {
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, next, [&] { return kick_ || done_; });
      if (done_) return;
      kick_ = false;
      if (std::chrono::steady_clock::now() >= next) next += every;
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + every;
    }
    ship(ctx);
  }
}

void Logs::Close(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  room_.notify_all();
  if (loop_.joinable()) loop_.join();
  ship(ctx);
}

std::size_t Logs::pendingCount() {
  std::lock_guard lock(mu_);
  std::size_t n = pending_.size();
  return n;
}

}  // namespace jelbo::testagent
