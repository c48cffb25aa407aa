#include "kube/client.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/files.hpp"
#include "kube/exec.hpp"
#include "net/http.hpp"

namespace jelbo::kube {

bool isNotFound(const core::Error& err) {
  return core::is(err, ErrNotFound);
}

namespace {

// Percent-encodes each byte outside letters, digits and "-._~", so a "/" in a name cannot start a
// new path segment: "a/b" becomes "a%2Fb". The apply query uses it for its value too.
std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0..15. Byte 0xC3 gives indexes 12 and 3, hence "%C3"; as
  // a negative char it would index before the table.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The generic phrase for a status without a Status object in the body.
std::string phraseFor(int code) {
  switch (code) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      return "the server does not allow access to the requested resource";
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 409:
      return "the server reported a conflict";
    case 422:
      return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 500:
      return "an error on the server has prevented the request from succeeding";
    case 503:
      return "the server is currently unable to handle the request";
    default:
      return fmt::format("the server responded with the status code {}", code);
  }
}

core::Error statusError(const net::Response& resp) {
  APIStatus st;
  st.code = resp.status;
  if (auto j = parseObject(resp.body); j && stringAt(*j, {"kind"}) == "Status") {
    st.reason = stringAt(*j, {"reason"});
    st.message = stringAt(*j, {"message"});
    st.detailsKind = stringAt(*j, {"details", "kind"});
    if (j->contains("code") && (*j)["code"].is_number_integer()) st.code = (*j)["code"].get<int>();
  }
  if (st.message.empty()) st.message = phraseFor(resp.status);
  core::Error err = core::Error(st.message);
  bool notFound = st.reason == "NotFound" || (st.reason.empty() && resp.status == 404);
  if (notFound) err = err.withSentinel(ErrNotFound);
  return err.withPayload(st);
}

class RestClient : public Client {
 public:
  RestClient(RestConfig cfg, ClientDeps deps, net::TlsOptions tls)
      : cfg_(std::move(cfg)), deps_(std::move(deps)), tls_(std::move(tls)) {
    // A token, token file or user name in the configuration takes precedence over the credential
    // plugin. The test reads the members because the parameters have already been moved from.
    if (cfg_.exec && cfg_.bearerToken.empty() && cfg_.bearerTokenFile.empty() &&
        cfg_.username.empty())
      exec_ = std::make_unique<ExecProvider>(cfg_, deps_.runner, deps_.now);
  }

  core::Result<Object> get(const core::Context& ctx, const GroupVersionResource& gvr,
                           std::string_view ns, std::string_view name) override {
    net::Request req;
    req.method = "GET";
    req.url = cfg_.host + resourcePath(gvr, ns, name);
    auto resp = TRY(send(ctx, std::move(req)));
    return decode(resp);
  }

  core::Status del(const core::Context& ctx, const GroupVersionResource& gvr, std::string_view ns,
                   std::string_view name) override {
    net::Request req;
    req.method = "DELETE";
    req.url = cfg_.host + resourcePath(gvr, ns, name);
    // The answer's body is dropped. Deleting an absent object comes back as an error that
    // isNotFound recognizes, so the caller decides whether that matters.
    TRY(send(ctx, std::move(req)));
    return {};
  }

  core::Result<Object> apply(const core::Context& ctx, const GroupVersionResource& gvr,
                             std::string_view ns, std::string_view name, std::string_view body,
                             const ApplyOptions& opts) override {
    net::Request req;
    req.method = "PATCH";
    req.url = cfg_.host + resourcePath(gvr, ns, name) +
              "?fieldManager=" + escapeSegment(opts.fieldManager);
    if (opts.force) req.url += "&force=true";
    if (opts.dryRun) req.url += "&dryRun=All";
    req.headers.emplace_back("Content-Type", "application/apply-patch+yaml");
    req.body = std::string(body);
    auto resp = TRY(send(ctx, std::move(req)));
    return decode(resp);
  }

  core::Result<Object> create(const core::Context& ctx, const GroupVersionResource& gvr,
                              std::string_view ns, std::string_view body) override {
    net::Request req;
    req.method = "POST";
    req.url = cfg_.host + resourcePath(gvr, ns, {});
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::string(body);
    auto resp = TRY(send(ctx, std::move(req)));
    return decode(resp);
  }

 private:
  static core::Result<Object> decode(const net::Response& resp) {
    // An empty body is a valid success and yields an empty JSON object; the parser would reject
    // it.
    if (resp.body.empty()) return Object::object();
    try {
      return Object::parse(resp.body);
    } catch (const std::exception& e) {
      return core::fail(core::Error("decode the server's answer: " + jsonErrorText(e)));
    }
  }

  // Sends with the cluster's TLS settings and credentials; any status outside 2xx is an error.
  core::Result<net::Response> send(const core::Context& ctx, net::Request req) {
    req.headers.emplace_back("Accept", "application/json");
    req.headers.emplace_back("User-Agent", "jelbo/" JELBO_VERSION);
    // Each request gets its own copy of the TLS options, so a certificate from the plugin below
    // replaces the one in this request and leaves tls_ as it was.
    req.tls = tls_;
    req.proxy = cfg_.proxyURL;
    req.ctx = ctx;
    req.timeout = deps_.requestTimeout;
    if (exec_) {
      // If the plugin fails, the request ends here and nothing is sent.
      ExecCredential cred = TRY(exec_->get(ctx));
      if (!cred.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + cred.token);
      if (!cred.clientCertificateData.empty()) {
        req.tls.clientCertPem = cred.clientCertificateData;
        req.tls.clientKeyPem = cred.clientKeyData;
      }
    } else if (std::string token = bearerToken(); !token.empty()) {
      req.headers.emplace_back("Authorization", "Bearer " + token);
    } else if (!cfg_.username.empty() || !cfg_.password.empty()) {
      req.headers.emplace_back("Authorization",
                               "Basic " + encodeBase64(cfg_.username + ":" + cfg_.password));
    }
    auto resp = deps_.http->send(req);
    if (!resp) return core::fail(resp.error());
    // The request that got the 401 still fails, as nothing is resent here; dropping the credential
    // matters for later requests.
    if (resp->status == 401 && exec_) exec_->invalidate();
    // A 204 passes and reaches decode with an empty body, while a redirect status such as 302 that
    // arrives here is an error.
    if (resp->status < 200 || resp->status > 299) return core::fail(statusError(*resp));
    return resp;
  }

  // The token file is read on every request, so a rotated service-account token is picked up.
  std::string bearerToken() const {
    // An unreadable or blank token file is not an error: the fixed token is used instead, and if
    // that is empty too, send goes on to basic credentials.
    if (!cfg_.bearerTokenFile.empty()) {
      if (auto t = core::readFile(cfg_.bearerTokenFile)) {
        std::string s = *t;
        auto notSpace = [](unsigned char c) { return !std::isspace(c); };
        s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
        // base() of the reverse match points just past the last non-space character, so "abc\n"
        // loses its newline. A blank file is already empty after the erase above.
        s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
        if (!s.empty()) return s;
      }
    }
    return cfg_.bearerToken;
  }

  RestConfig cfg_;
  ClientDeps deps_;
  net::TlsOptions tls_;
  std::unique_ptr<ExecProvider> exec_;
};

// Inline data wins over the file, which is then not opened. With neither set the result is an
// empty string, not a failure, since these settings are optional.
core::Result<std::string> fileOrData(const std::string& file, const std::string& data,
                                     std::string_view what) {
  if (!data.empty()) return data;
  if (file.empty()) return std::string();
  auto text = core::readFile(file);
  if (!text) return core::fail(core::wrapw(text.error(), "read the {}: %w", what));
  return text;
}

// Fails when the first certificate in `pem` is no longer valid at `now`; text that holds no
// certificate is left to the TLS layer to refuse.
core::Status checkNotExpired(const std::string& pem, std::chrono::system_clock::time_point now) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return {};
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
  std::time_t at = std::chrono::system_clock::to_time_t(now);
  bool expired = X509_cmp_time(notAfter, &at) < 0;
  std::tm end{};
  bool known = ASN1_TIME_to_tm(notAfter, &end) == 1;
  X509_free(cert);
  if (!expired) return {};
  if (!known) return core::fail(core::Error("the client certificate has expired"));
  return core::fail(
      core::errorf("the client certificate expired at {:04}-{:02}-{:02} {:02}:{:02} UTC",
                   end.tm_year + 1900, end.tm_mon + 1, end.tm_mday, end.tm_hour, end.tm_min));
}

}  // namespace

// Group "apps", version "v1", namespace "dev", resource "deployments" and name "web" give
// "/apis/apps/v1/namespaces/dev/deployments/web". An empty name leaves the path of the collection.
// Group, version and resource go in unescaped.
std::string resourcePath(const GroupVersionResource& gvr, std::string_view ns,
                         std::string_view name) {
  std::string p =
      gvr.group.empty() ? "/api/" + gvr.version : "/apis/" + gvr.group + "/" + gvr.version;
  if (!ns.empty()) p += "/namespaces/" + escapeSegment(ns);
  p += "/" + gvr.resource;
  if (!name.empty()) p += "/" + escapeSegment(name);
  return p;
}

core::Result<std::shared_ptr<Client>> newClient(const RestConfig& cfg, ClientDeps deps) {
  if (!deps.http) return core::fail(core::Error("no HTTP client"));
  net::TlsOptions tls;
  tls.caPem = TRY(fileOrData(cfg.caFile, cfg.caData, "certificate authority"));
  tls.clientCertPem = TRY(fileOrData(cfg.certFile, cfg.certData, "client certificate"));
  tls.clientKeyPem = TRY(fileOrData(cfg.keyFile, cfg.keyData, "client key"));
  if (!tls.clientCertPem.empty()) TRY(checkNotExpired(tls.clientCertPem, deps.now()));
  tls.serverName = cfg.tlsServerName;
  tls.insecureSkipVerify = cfg.insecureSkipTLSVerify;
  return std::shared_ptr<Client>(std::make_shared<RestClient>(cfg, std::move(deps), tls));
}

core::Result<std::shared_ptr<Client>> buildClient(const LoadOptions& opts, ClientDeps deps) {
  auto cfg = loadRestConfig(opts);
  if (!cfg) return core::fail(core::wrap(cfg.error(), "kubeconfig"));
  auto client = newClient(*cfg, std::move(deps));
  if (!client) return core::fail(core::wrap(client.error(), "kubernetes client"));
  return client;
}

ClientFactory clientFactory(ClientDeps deps, EnvLookup getenv, std::string home) {
  // The captured values are const inside the lambda, so each call copies them and can be repeated.
  // The clients it makes share one HTTP transport and one process runner.
  return [deps = std::move(deps), getenv = std::move(getenv), home = std::move(home)](
             const std::string& kubeconfig, const std::string& context) {
    LoadOptions opts;
    opts.explicitPath = kubeconfig;
    opts.context = context;
    opts.getenv = getenv;
    opts.home = home;
    return buildClient(opts, deps);
  };
}

}  // namespace jelbo::kube
