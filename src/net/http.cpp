// The HTTP client over libcurl. Each send runs its own easy handle in its own multi handle, so
// concurrent sends share nothing but the process-wide trust anchors; the multi loop is what
// notices a cancelled context between transfer steps. Requests with the default TLS settings
// take their handles from a small pool of idle ones, whose connections stay open between sends.
#include "net/http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/duration.hpp"
#include "core/env.hpp"
#include "core/files.hpp"
#include "core/fspath.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "net/proxy.hpp"
#include "net/trust.hpp"

namespace jelbo::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr std::size_t kDefaultUploadBuffer = 64 * 1024;
constexpr std::size_t kMaxUploadBuffer = 2 * 1024 * 1024;
// Streamed bodies (large downloads and uploads through the caller's functions) move through a
// buffer this large rather than libcurl's 16 KiB and 64 KiB, which saves most socket calls.
constexpr std::size_t kStreamBuffer = 512 * 1024;
// How often the transfer loop looks at the context while the network is quiet.
constexpr int kPollMs = 25;

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return core::equalFold(h.first, name); });
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// --- process-wide state, made on first use ---

core::Status globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK)
    return core::fail(core::errorf("initialise libcurl: {}", curl_easy_strerror(rc)));
  return {};
}

// The system's trust anchors, parsed once and then only read: each TLS connection gets its own
// store that references these certificates.
struct SystemTrust {
  std::string bundle;  // the file they came from, or empty
  std::vector<X509*> certs;
  std::vector<std::string> dirs;
};

const SystemTrust& systemTrust() {
  static std::once_flag once;
  static SystemTrust* trust = nullptr;
  std::call_once(once, [] {
    auto* t = new SystemTrust;  // lives as long as the process; handshakes may still run at exit
    core::Env env = core::processEnv();
    t->bundle = findCaBundle(env);
    t->dirs = findCaDirs(env);
    if (!t->bundle.empty()) {
      if (BIO* bio = BIO_new_file(t->bundle.c_str(), "r")) {
        if (STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr)) {
          for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 && X509_up_ref(info->x509)) t->certs.push_back(info->x509);
          }
          sk_X509_INFO_pop_free(infos, X509_INFO_free);
        }
        BIO_free(bio);
      }
      ERR_clear_error();
    }
    trust = t;
  });
  return *trust;
}

CURLcode installSystemTrust(CURL*, void* sslCtx, void*) {
  const SystemTrust& trust = systemTrust();
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  for (X509* cert : trust.certs) X509_STORE_add_cert(store, cert);
  for (const std::string& dir : trust.dirs) {
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
      X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
  }
  ERR_clear_error();  // duplicates in the bundle are not errors
  return CURLE_OK;
}

// --- one transfer ---

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileDeleter {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown) {
    (void)list.release();
    list.reset(grown);
  }
}

// What the callbacks see of one transfer.
struct Sink {
  const core::Context* ctx = nullptr;
  std::size_t maxBody = 0;
  bool truncated = false;
  std::string body;
  Headers headers;
  // Streaming: the caller's consumer of 2xx bodies, and the error it returned.
  CURL* handle = nullptr;
  const std::function<core::Status(std::string_view)>* stream = nullptr;
  const std::function<core::Status(int, const Headers&)>* streamStart = nullptr;
  bool streamStarted = false;
  std::optional<core::Error> streamError;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->stream && *sink->stream) {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      if (!sink->streamStarted) {
        sink->streamStarted = true;
        if (sink->streamStart && *sink->streamStart) {
          if (auto st = (*sink->streamStart)(static_cast<int>(status), sink->headers); !st) {
            sink->streamError = st.error();
            return CURL_WRITEFUNC_ERROR;
          }
        }
      }
      if (auto st = (*sink->stream)(std::string_view(data, n)); !st) {
        sink->streamError = st.error();
        return CURL_WRITEFUNC_ERROR;
      }
      return n;
    }
  }
  size_t room = sink->maxBody - sink->body.size();
  if (n > room) {
    // Enough is kept: stop reading here. The caller turns the resulting write error back into
    // a normal response.
    sink->body.append(data, room);
    sink->truncated = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    sink->headers.clear();  // a new response begins: an interim one or the next redirect hop
  } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    if (!sink->headers.empty()) sink->headers.back().second += " " + core::trimSpace(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    sink->headers.emplace_back(std::string(line.substr(0, colon)),
                               core::trimSpace(line.substr(colon + 1)));
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(user)->ctx->done() ? 1 : 0;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  size_t n = std::fread(buffer, size, count, static_cast<FILE*>(user));
  if (n == 0 && std::ferror(static_cast<FILE*>(user))) return CURL_READFUNC_ABORT;
  return n;
}

// A body read from the caller's reader; its error is kept for the message.
struct ReaderBody {
  const std::function<core::Result<std::size_t>(char*, std::size_t)>* read = nullptr;
  std::optional<core::Error> error;
};

size_t onReaderRead(char* buffer, size_t size, size_t count, void* user) {
  auto* body = static_cast<ReaderBody*>(user);
  auto n = (*body->read)(buffer, size * count);
  if (!n) {
    body->error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// One request on the wire: a single hop of a possibly redirected exchange.
struct Hop {
  std::string method;
  core::Url url;
  Headers headers;
  bool sendBody = true;
};

struct HopResult {
  CURLcode code = CURLE_OK;
  bool canceled = false;
  long status = 0;
  std::string redirectUrl;
  std::string errorText;  // curl's error buffer
  long osErrno = 0;
  std::string proxy;
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string unbracket(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::string defaultPort(const core::Url& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

// A header line as libcurl takes it; an empty value needs the "Name;" form to be sent at all.
core::Result<std::string> headerLine(const std::string& name, const std::string& value) {
  if (name.empty()) return core::fail(core::Error("invalid header field name \"\""));
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f || c == ':')
      return core::fail(core::errorf("invalid header field name {}", core::quote(name)));
  for (unsigned char c : value)
    if ((c < ' ' && c != '\t') || c == 0x7f)
      return core::fail(core::errorf("invalid header field value for {}", core::quote(name)));
  if (value.empty()) return name + ";";
  return name + ": " + value;
}

// An easy handle and the multi handle it runs in; the multi handle holds the open connections.
struct Handles {
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
};

// Whether a request may run on a connection another request opened. libcurl tells connections
// apart by host, port and proxy, but not by every TLS setting we use (trust installed by callback,
// client certificates given in memory), so only requests with the defaults share connections.
// A file body is left out too: it cannot be rewound for a retry on a connection that went stale.
bool sharesConnections(const Request& req) {
  const TlsOptions& t = req.tls;
  return t.caPem.empty() && t.clientCertPem.empty() && t.clientKeyPem.empty() &&
         t.serverName.empty() && !t.insecureSkipVerify && req.proxy.empty() &&
         req.bodyFile.empty() && !req.bodyReader;
}

// Whether the connection is fit to carry another request after this answer. An answer that
// must not have a body may still come with one from a careless server, and those bytes would be
// read as the next answer; the connection is closed instead.
bool reusableAfter(const std::string& method, long status) {
  return method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

class CurlClient final : public HttpClient {
 public:
  core::Result<Response> send(const Request& req) override;

 private:
  core::Result<Response> run(const Request& req, Handles& handles, bool& reusable,
                             Clock::time_point deadline, bool hasDeadline);

  // Idle handles of requests that share connections.
  static constexpr std::size_t kIdleHandles = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handles>> idle_;
};

core::Error contextError(const core::Context& ctx) {
  auto err = ctx.err();
  return core::wrapw(err ? *err : core::Error(core::ErrCanceled), "request canceled: %w");
}

core::Result<Response> CurlClient::send(const Request& req) {
  if (req.ctx.done()) return core::fail(contextError(req.ctx));
  TRY(globalInit());
  bool hasDeadline = req.timeout.count() > 0;
  auto deadline = hasDeadline ? Clock::now() + req.timeout : Clock::time_point::max();

  const bool shared = sharesConnections(req);
  std::unique_ptr<Handles> handles;
  if (shared) {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      handles = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!handles) handles = std::make_unique<Handles>();
  if (!handles->easy || !handles->multi)
    return core::fail(core::Error("initialise libcurl: out of memory"));
  bool reusable = false;
  auto resp = run(req, *handles, reusable, deadline, hasDeadline);
  if (shared && reusable) {
    // Nothing of this request may stay reachable from the idle handle.
    curl_easy_reset(handles->easy.get());
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdleHandles) idle_.push_back(std::move(handles));
  }
  return resp;
}

core::Result<Response> CurlClient::run(const Request& req, Handles& handles, bool& reusable,
                                       Clock::time_point deadline, bool hasDeadline) {
  auto first = core::parseUrl(req.url);
  if (!first) return core::fail(first.error());
  if (first->scheme != "http" && first->scheme != "https")
    return core::fail(core::errorf("unsupported protocol scheme {}", core::quote(first->scheme)));
  if (first->host.empty()) return core::fail(core::Error("no Host in request URL"));
  for (const auto& [name, value] : req.headers) TRY(headerLine(name, value));

  Sink sink;
  sink.ctx = &req.ctx;
  sink.handle = handles.easy.get();
  sink.stream = &req.onBody;
  sink.streamStart = &req.onBodyStart;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* const easy = handles.easy.get();
  CURLM* const multi = handles.multi.get();
  // Whatever happens below, the handles must not keep pointing at this frame.
  struct Detach {
    CURL* easy;
    ~Detach() {
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
    }
  } detach{easy};

  const std::string origHost = core::toLower(unbracket(first->host));
  const std::string origPort = defaultPort(*first);
  const bool autoGzip = !hasHeader(req.headers, "Accept-Encoding") &&
                        !hasHeader(req.headers, "Range") && req.method != "HEAD";
  ProxyEnv proxyEnv = proxyEnvFrom(core::processEnv());

  Hop hop{req.method, *first, req.headers};
  for (int hops = 0;; hops++) {
    curl_easy_reset(easy);
    CURL* h = easy;
    errorBuffer[0] = '\0';
    sink.body.clear();
    sink.headers.clear();
    sink.truncated = false;
    sink.maxBody = req.maxBody;

    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (hasDeadline && remaining.count() <= 0)
      return core::fail(
          core::errorf("request timed out after {}", core::formatDuration(req.timeout)));

    // Where to connect, and which name to send and verify.
    core::Url wire = hop.url;
    const std::string hopHost = core::toLower(unbracket(hop.url.host));
    const bool sameOrigin = hopHost == origHost && defaultPort(hop.url) == origPort;
    Slist connectTo, headerList;
    Headers headers = hop.headers;
    if (!req.tls.serverName.empty() && sameOrigin && hop.url.scheme == "https") {
      // Connect to the URL's host, but name serverName in SNI and in certificate checks; the
      // Host header still names the URL's host.
      wire.host = req.tls.serverName;
      append(connectTo,
             fmt::format("{}:{}:{}:{}", req.tls.serverName, origPort, hop.url.host, origPort));
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
      if (!hasHeader(headers, "Host")) headers.emplace_back("Host", hop.url.hostPort());
    }
    std::string wireUrl = wire.toString();
    curl_easy_setopt(h, CURLOPT_URL, wireUrl.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);  // a cancelled lookup must not hold up the return
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    if (hasDeadline)
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<long>(1, remaining.count())));

    // Proxy: the explicit one, else the environment's; libcurl must not read the environment
    // itself, as its rules differ.
    std::string proxy =
        !req.proxy.empty() ? normalizeProxyUrl(req.proxy) : proxyFor(proxyEnv, hop.url);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // TLS.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_blob caBlob{}, certBlob{}, keyBlob{};
    if (req.tls.insecureSkipVerify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!req.tls.caPem.empty()) {
      caBlob = {const_cast<char*>(req.tls.caPem.data()), req.tls.caPem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &caBlob);
      // A TLS proxy is still checked against the system's anchors.
      const std::string& bundle =
          proxy.starts_with("https://") ? systemTrust().bundle : std::string();
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, bundle.empty() ? nullptr : bundle.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, installSystemTrust);
    }
    if (!req.tls.clientCertPem.empty()) {
      certBlob = {const_cast<char*>(req.tls.clientCertPem.data()), req.tls.clientCertPem.size(),
                  CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &certBlob);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!req.tls.clientKeyPem.empty()) {
      keyBlob = {const_cast<char*>(req.tls.clientKeyPem.data()), req.tls.clientKeyPem.size(),
                 CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &keyBlob);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }

    // Method and body.
    std::unique_ptr<FILE, FileDeleter> upload;
    ReaderBody readerBody{&req.bodyReader, std::nullopt};
    const bool readerUpload = hop.sendBody && static_cast<bool>(req.bodyReader);
    const bool fileBody = hop.sendBody && !req.bodyFile.empty() && !readerUpload;
    const bool memoryBody =
        hop.sendBody && req.bodyFile.empty() && !readerUpload &&
        (!req.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH");
    if (readerUpload) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onReaderRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &readerBody);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
      if (req.bodySize > kDefaultUploadBuffer)
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE,
                         static_cast<long>(std::min<std::uint64_t>(req.bodySize, kStreamBuffer)));
      if (hop.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      if (!hasHeader(headers, "Content-Type")) append(headerList, "Content-Type:");
    } else if (fileBody) {
      upload.reset(core::openRead(req.bodyFile));
      if (!upload)
        return core::fail(core::errorf("open {}: {}", req.bodyFile,
                                       lowerFirst(std::generic_category().message(errno))));
      std::error_code ec;
      auto size = std::filesystem::file_size(core::fsPath(req.bodyFile), ec);
      if (ec)
        return core::fail(core::errorf("stat {}: {}", req.bodyFile, lowerFirst(ec.message())));
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, upload.get());
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
      if (hop.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (memoryBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // A body of several pieces of libcurl's buffer goes out in as many writes; room for the
      // whole of a large one saves the socket calls (libcurl's limit is 2 MiB).
      if (req.body.size() > kDefaultUploadBuffer)
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE,
                         static_cast<long>(std::min(req.body.size(), kMaxUploadBuffer)));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      if (!hasHeader(headers, "Content-Type")) append(headerList, "Content-Type:");
    } else if (hop.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    // Headers: the caller's, in order, and none of libcurl's own defaults.
    for (const auto& [name, value] : headers) append(headerList, TRY(headerLine(name, value)));
    if (!hasHeader(headers, "Accept")) append(headerList, "Accept:");
    if (!hasHeader(headers, "Expect")) append(headerList, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    if (autoGzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

    if (req.onBody) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamBuffer));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);

    // Run it, looking at the context between steps.
    HopResult res;
    res.proxy = proxy;
    curl_multi_add_handle(multi, h);
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        res.code = CURLE_FAILED_INIT;
        std::snprintf(errorBuffer, sizeof errorBuffer, "%s", curl_multi_strerror(mc));
        break;
      }
      if (req.ctx.done()) {
        res.canceled = true;
        break;
      }
      if (!running) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
          if (msg->msg == CURLMSG_DONE) res.code = msg->data.result;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }
    curl_multi_remove_handle(multi, h);
    if (!res.canceled && readerBody.error &&
        (res.code == CURLE_ABORTED_BY_CALLBACK || res.code == CURLE_READ_ERROR))
      return core::fail(*readerBody.error);
    if (res.canceled || res.code == CURLE_ABORTED_BY_CALLBACK)
      return core::fail(contextError(req.ctx));

    if (res.code == CURLE_WRITE_ERROR && sink.streamError) return core::fail(*sink.streamError);
    if (res.code == CURLE_WRITE_ERROR && sink.truncated) res.code = CURLE_OK;
    if (res.code != CURLE_OK) {
      res.errorText = errorBuffer[0] ? errorBuffer : curl_easy_strerror(res.code);
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &res.osErrno);
      // Describe the failure in a few words, naming the peer that failed.
      std::string peer = hop.url.hostPort();
      if (hop.url.port.empty()) peer += ":" + origPort;
      if (!proxy.empty()) {
        // libcurl's default proxy port is 1080, except for TLS proxies.
        if (auto p = core::parseUrl(proxy))
          peer = "proxy " + p->host + ":" +
                 (!p->port.empty()       ? p->port
                  : p->scheme == "https" ? "443"
                                         : "1080");
      }
      switch (res.code) {
        case CURLE_OPERATION_TIMEDOUT:
          return core::fail(
              core::errorf("request timed out after {}", core::formatDuration(req.timeout)));
        case CURLE_COULDNT_RESOLVE_HOST:
          return core::fail(core::errorf("could not resolve host {}", unbracket(hop.url.host)));
        case CURLE_COULDNT_RESOLVE_PROXY:
          return core::fail(core::errorf("could not resolve {}", peer.substr(0, peer.rfind(':'))));
        case CURLE_COULDNT_CONNECT:
          if (hasDeadline && Clock::now() >= deadline)
            return core::fail(
                core::errorf("request timed out after {}", core::formatDuration(req.timeout)));
          if (res.osErrno != 0)
            return core::fail(core::errorf(
                "connect to {}: {}", peer,
                lowerFirst(std::generic_category().message(static_cast<int>(res.osErrno)))));
          return core::fail(core::errorf("connect to {}: {}", peer, lowerFirst(res.errorText)));
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE: {
          // OpenSSL's word for a first answer that is no TLS record at all.
          if (res.errorText.find("wrong version number") != std::string::npos)
            return core::fail(
                core::wrapw(core::Error(ErrPlainHTTPAnswer), "TLS handshake with {}: %w", peer));
          std::string text = fmt::format("TLS handshake with {}: {}", peer, res.errorText);
          if (req.tls.caPem.empty() && !req.tls.insecureSkipVerify && systemTrust().certs.empty() &&
              systemTrust().dirs.empty())
            text += " (no CA certificates were found on this system; set SSL_CERT_FILE)";
          else if (res.code == CURLE_PEER_FAILED_VERIFICATION && req.tls.caPem.empty())
            text +=
                " (to trust the authority that signed it, set SSL_CERT_FILE to a PEM file that "
                "holds it)";
          return core::fail(core::Error(std::move(text)));
        }
        case CURLE_SSL_CERTPROBLEM:
          return core::fail(core::errorf("load the client certificate: {}", res.errorText));
        case CURLE_READ_ERROR:
          return core::fail(core::errorf("read {}: {}", req.bodyFile, lowerFirst(res.errorText)));
        default:
          return core::fail(core::Error(lowerFirst(res.errorText)));
      }
    }

    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
    char* location = nullptr;
    if (isRedirect(res.status)) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // A file body cannot be sent again, so a redirect that keeps the body ends the exchange.
    bool keepsBody = res.status == 307 || res.status == 308;
    if (!location || (keepsBody && (fileBody || readerUpload) && hop.sendBody)) {
      reusable = !sink.truncated && reusableAfter(hop.method, res.status);
      Response resp;
      resp.status = static_cast<int>(res.status);
      resp.headers = std::move(sink.headers);
      resp.body = std::move(sink.body);
      if (autoGzip && core::equalFold(resp.header("Content-Encoding"), "gzip")) {
        // The body arrives decoded, so these describe something the caller never sees.
        std::erase_if(resp.headers, [](const auto& hd) {
          return core::equalFold(hd.first, "Content-Encoding") ||
                 core::equalFold(hd.first, "Content-Length");
        });
      }
      return resp;
    }

    if (hops + 1 >= kMaxRedirects) return core::fail(core::Error("stopped after 10 redirects"));
    auto next = core::parseUrl(location);
    if (!next) return core::fail(core::wrap(next.error(), "follow redirect"));
    // libcurl resolved a relative Location against the URL it was given, which names the
    // server name rather than the host to connect to.
    if (wire.host != hop.url.host && next->host == wire.host && next->scheme == hop.url.scheme &&
        defaultPort(*next) == defaultPort(hop.url))
      next->host = hop.url.host;
    if (next->scheme != "http" && next->scheme != "https")
      return core::fail(core::errorf("follow redirect: unsupported protocol scheme {}",
                                     core::quote(next->scheme)));

    Hop following{hop.method, *next, {}};
    if (!keepsBody) {
      if (hop.method != "GET" && hop.method != "HEAD") following.method = "GET";
      following.sendBody = false;
    } else {
      following.sendBody = hop.sendBody;
    }
    // Credentials go only to the same host or its subdomains.
    const std::string nextHost = core::toLower(unbracket(next->host));
    const bool trusted = nextHost == origHost || nextHost.ends_with("." + origHost);
    for (const auto& [name, value] : req.headers) {
      bool sensitive = core::equalFold(name, "Authorization") ||
                       core::equalFold(name, "Www-Authenticate") ||
                       core::equalFold(name, "Cookie") || core::equalFold(name, "Cookie2");
      if (sensitive && !trusted) continue;
      if (core::equalFold(name, "Referer")) continue;
      following.headers.emplace_back(name, value);
    }
    if (!(hop.url.scheme == "https" && next->scheme == "http")) {
      core::Url ref = hop.url;
      ref.userinfo.clear();
      ref.fragment.clear();
      ref.hasFragment = false;
      following.headers.emplace_back("Referer", ref.toString());
    }
    hop = std::move(following);
  }
}

}  // namespace

std::string headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (core::equalFold(key, name)) return value;
  return {};
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  std::string s(core::trimSpace(text));
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month[4] = {}, zone[4] = "GMT";
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = -1;
  std::size_t start = 0;
  auto comma = s.find(',');
  if (comma == 3) {  // Sun, 06 Nov 1994 08:49:37 GMT
    start = 4;
    if (std::sscanf(s.c_str() + start, " %2d %3c %4d %2d:%2d:%2d %3c%n", &day, month, &year, &hour,
                    &minute, &second, zone, &used) != 7)
      return std::nullopt;
  } else if (comma != std::string::npos) {  // Sunday, 06-Nov-94 08:49:37 GMT
    start = comma + 1;
    if (std::sscanf(s.c_str() + start, " %2d-%3c-%2d %2d:%2d:%2d %3c%n", &day, month, &year, &hour,
                    &minute, &second, zone, &used) != 7)
      return std::nullopt;
    // A two-digit year more than 50 years ahead is one of the past century.
    int thisYear =
        static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(
                                                         std::chrono::system_clock::now()))
                             .year());
    year += thisYear / 100 * 100;
    if (year > thisYear + 50) year -= 100;
  } else if (s.size() > 3) {  // Sun Nov  6 08:49:37 1994
    start = 3;
    if (std::sscanf(s.c_str() + start, " %3c %2d %2d:%2d:%2d %4d%n", month, &day, &hour, &minute,
                    &second, &year, &used) != 6)
      return std::nullopt;
  }
  if (used < 0 || start + static_cast<std::size_t>(used) != s.size() ||
      std::string_view(zone) != "GMT" || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return std::nullopt;
  unsigned m = 0;
  while (m < 12 && kMonths[m] != std::string_view(month)) ++m;
  if (m == 12 || day < 1) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(m + 1),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

std::optional<std::chrono::seconds> retryAfter(const Response& resp,
                                               std::chrono::system_clock::time_point now) {
  std::string v = core::trimSpace(resp.header("Retry-After"));
  if (v.empty()) return std::nullopt;
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    // Beyond a day is as good as forever to a caller that caps its waits.
    if (v.size() > 6) return std::chrono::seconds(86400);
    return std::chrono::seconds(std::stol(v));
  }
  auto at = parseHttpDate(v);
  if (!at) return std::nullopt;
  if (auto date = parseHttpDate(resp.header("Date"))) now = *date;
  if (*at <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(*at - now);
}

std::string statusLine(int code) {
  // The reason phrases of the registered status codes.
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(code);
  for (const auto& [known, reason] : kReasons) {
    if (known != code) continue;
    out += ' ';
    out += reason;
    break;
  }
  return out;
}

std::shared_ptr<HttpClient> newHttpClient() {
  return std::make_shared<CurlClient>();
}

}  // namespace jelbo::net
