/*
 * Answers Kubernetes REST calls from an in-memory map of JSON objects, behind a TLS server that
 * runs on its own thread. Each routed request enters Impl::handle, which matches it against the
 * scripted faults, sleeps if one asks for a delay, authenticates it, refuses or serves it, and
 * logs it. serve turns the path into a store key and reads, deletes or applies the object there.
 * One mutex guards tokens, objects, faults, log and counters: handle and the public accessors take
 * it, and the Impl methods that handle calls expect it to be held. Port, certificates and
 * configuration are set during construction and read without it.
 */
#include "kube/kube_double.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace jelbo::testing {

using Json = nlohmann::json;

namespace {

struct ResourceInfo {
  std::string group;
  std::string version;
  std::string kind;
  // True demands a namespace in the URL and false forbids one; address() compares this with the
  // path it parsed.
  bool namespaced;
};

// The resources this server serves, as a real one lists them in discovery.
const std::map<std::string, ResourceInfo>& resources() {
  // Keyed by resource name alone, as the object store is, so a name can belong to one group only.
  // address() checks afterwards that the group and version in the URL are the ones listed here.
  static const std::map<std::string, ResourceInfo> table = {
      {"namespaces", {"", "v1", "Namespace", false}},
      {"nodes", {"", "v1", "Node", false}},
      {"serviceaccounts", {"", "v1", "ServiceAccount", true}},
      {"secrets", {"", "v1", "Secret", true}},
      {"configmaps", {"", "v1", "ConfigMap", true}},
      {"services", {"", "v1", "Service", true}},
      {"pods", {"", "v1", "Pod", true}},
      {"clusterroles", {"rbac.authorization.k8s.io", "v1", "ClusterRole", false}},
      {"clusterrolebindings", {"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding", false}},
      {"roles", {"rbac.authorization.k8s.io", "v1", "Role", true}},
      {"rolebindings", {"rbac.authorization.k8s.io", "v1", "RoleBinding", true}},
      {"deployments", {"apps", "v1", "Deployment", true}},
      {"networkpolicies", {"networking.k8s.io", "v1", "NetworkPolicy", true}},
  };
  return table;
}

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for digits that have no
// input byte behind them. "a" (0x61) gives the digits 24 and 16 and so "YQ=="; empty input gives
// an empty string.
std::string b64(std::string_view in) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to unsigned char keeps bytes above 0x7F from being sign-extended over the
    // neighbouring bits of v.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlpha[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlpha[v & 63] : '=';
  }
  return out;
}

// Turns %XX into one byte and copies everything else, including a '%' with fewer than two
// characters after it. A plus sign stays a plus sign.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Cuts a path at its slashes, skipping the leading one, and decodes each piece only after the cut,
// so an escaped slash does not start a new segment. A trailing slash yields a last empty segment:
// "/api/v1/nodes/" gives "api", "v1", "nodes", "", which address() then rejects for its empty
// name.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    out.push_back(
        unescape(path.substr(pos, slash == std::string_view::npos ? slash : slash - pos)));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Builds the failure body that fail() sends; `code` repeats the HTTP status inside the JSON.
Json status(int code, std::string_view reason, std::string_view message) {
  return {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", Json::object()},
          {"status", "Failure"}, {"message", message}, {"reason", reason},
          {"code", code}};
}

// The qualified resource name messages use: "secrets" or "deployments.apps".
std::string qualified(const std::string& resource, const ResourceInfo& info) {
  return info.group.empty() ? resource : resource + "." + info.group;
}

// What a URL path names. `ns` is empty for cluster-wide resources; once address() returns one,
// `name` is not empty and `ns` agrees with info.namespaced.
struct Address {
  std::string resource;
  ResourceInfo info;
  std::string ns;
  std::string name;
};

// Cluster-wide objects keep an empty middle part: "nodes//n1" beside "secrets/demo/db". Lookups,
// writes and seed() must all build keys here to meet the same entry.
std::string storeKey(const std::string& resource, const std::string& ns, const std::string& name) {
  return resource + "/" + ns + "/" + name;
}

// Reads at most 255 bytes of the subject's common name. A certificate without one leaves the
// zeroed buffer untouched and gives an empty string, which authenticate() never accepts.
std::string commonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// Leaves out what the server itself keeps, so two versions can be compared by content.
Json content(Json obj) {
  // Works on its own copy, so the stored object keeps these fields. The check matters because
  // operator[] would otherwise add a null "metadata", and erasing a key from null throws.
  if (obj.contains("metadata")) {
    for (const char* k : {"uid", "resourceVersion", "creationTimestamp", "managedFields"})
      obj["metadata"].erase(k);
  }
  return obj;
}

// A list that server-side apply merges by key: the kind that has it, the path to it from the
// object's root ("*" for every element of a list on the way), its keys, and the keys the server
// fills in when left out.
struct ListMap {
  std::string kind;
  std::vector<std::string> path;
  std::vector<std::string> keys;
  std::vector<std::string> defaulted;
};

const std::vector<ListMap>& listMaps() {
  // Paths here start at the pod spec; the table below puts the Deployment's own prefix in front of
  // them.
  static const std::vector<ListMap> podSpec = {
      {"Deployment", {"containers"}, {"name"}, {}},
      {"Deployment", {"containers", "*", "ports"}, {"containerPort", "protocol"}, {"protocol"}},
      {"Deployment", {"containers", "*", "env"}, {"name"}, {}},
      {"Deployment", {"containers", "*", "volumeMounts"}, {"mountPath"}, {}},
      {"Deployment", {"volumes"}, {"name"}, {}},
  };
  static const std::vector<ListMap> table = [] {
    // Nothing is defaulted for a Service port, so leaving out "protocol" is refused here, while a
    // container port in a Deployment may omit it.
    std::vector<ListMap> t = {{"Service", {"spec", "ports"}, {"port", "protocol"}, {}}};
    // Taken by value because podSpec is const and the path is about to be changed. {"volumes"}
    // becomes {"spec", "template", "spec", "volumes"}.
    for (ListMap m : podSpec) {
      m.path.insert(m.path.begin(), {"spec", "template", "spec"});
      t.push_back(std::move(m));
    }
    return t;
  }();
  return table;
}

// The first element of a keyed list in `obj` that lacks a key the server does not default, in
// the words of the server's refusal; empty when there is none.
std::string missingListKey(const Json& obj, const ListMap& m, size_t depth = 0,
                           const std::string& where = "") {
  // The whole path has been walked, so `obj` is the keyed list itself. A value of another type is
  // not reported.
  if (depth == m.path.size()) {
    if (!obj.is_array()) return {};
    for (size_t i = 0; i < obj.size(); ++i) {
      for (const std::string& key : m.keys) {
        if (!obj[i].is_object() || obj[i].contains(key)) continue;
        // A missing key is tolerated only if the server would fill it in.
        if (std::find(m.defaulted.begin(), m.defaulted.end(), key) != m.defaulted.end()) continue;
        // `where` has grown by one piece per step. A second port without containerPort in the
        // first container reads ".spec.template.spec.containers[0].ports: element 1: ...".
        return where + ": element " + std::to_string(i) +
               ": associative list with keys has an element that omits key field \"" + key +
               "\" (and doesn't have default value)";
      }
    }
    return {};
  }
  const std::string& step = m.path[depth];
  // Fans out over the elements and stops at the first complaint, so the lowest index is the one
  // reported.
  if (step == "*") {
    if (!obj.is_array()) return {};
    for (size_t i = 0; i < obj.size(); ++i) {
      std::string found =
          missingListKey(obj[i], m, depth + 1, where + "[" + std::to_string(i) + "]");
      if (!found.empty()) return found;
    }
    return {};
  }
  // An absent optional list, such as a container without "env", has nothing to check.
  if (!obj.is_object() || !obj.contains(step)) return {};
  return missingListKey(obj[step], m, depth + 1, where + "." + step);
}

}  // namespace

struct KubeApiDouble::Impl {
  Config cfg;
  TestCA ca;
  CertKey serverCert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::vector<std::string> tokens;
  std::map<std::string, Json> objects;  // storeKey -> object
  // Kept in the order added, which decides whose refusal is sent when several faults match.
  std::vector<KubeFault> faults;
  std::vector<KubeRequest> log;
  // One counter for all objects: each stored write, seeded or applied, takes the next number, so
  // versions are unique across the store.
  long nextVersion = 1;
  long nextUid = 1;

  // The CA must exist before the server certificate can be issued from it; `ca` is therefore an
  // initialised member and the issuing happens in the body.
  explicit Impl(Config c) : cfg(std::move(c)), ca("jelbo kube double CA") {
    serverCert = ca.issueServer("kube-apiserver", cfg.serverNames);
    tokens.push_back(cfg.token);
  }

  // Loads the server's certificate and key into the context and adds the CA to its trust store, so
  // client certificates issued by the same CA verify. Returns false if any step fails.
  bool setupTls(SSL_CTX& ctx) {
    // The memory BIO reads straight from the string without copying, so the string has to outlive
    // it; here both are used and the BIO freed at once.
    BIO* cb =
        BIO_new_mem_buf(serverCert.certPem.data(), static_cast<int>(serverCert.certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(serverCert.keyPem.data(), static_cast<int>(serverCert.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    BIO* ab = BIO_new_mem_buf(ca.certPem().data(), static_cast<int>(ca.certPem().size()));
    X509* caCert = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
    BIO_free(ab);
    // The && chain stops at the first null, so OpenSSL is not handed a certificate or key that
    // failed to parse. The certificate goes in before the key, which OpenSSL then checks against
    // it.
    bool ok = cert && key && caCert && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
              X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), caCert) == 1;
    // Ask for a client certificate but let token clients in without one.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
    // The context and its store hold their own references by now, so these calls drop only the
    // local ones. Null is accepted, which covers a failed parse.
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(caCert);
    return ok;
  }

  void reply(httplib::Response& res, int code, const Json& body) {
    res.status = code;
    res.set_content(body.dump(), "application/json");
  }

  void fail(httplib::Response& res, int code, std::string_view reason, std::string_view message) {
    reply(res, code, status(code, reason, message));
  }

  // Resolves the path; answers 404 itself when it names nothing this server serves.
  std::optional<Address> address(const std::vector<std::string>& segs, httplib::Response& res) {
    // /api/v1/... or /apis/<group>/<version>/...
    size_t i;
    std::string group, version;
    // `i` ends up as the index of the first segment after the version: 2 for the core group, whose
    // name stays empty, and 3 for named groups.
    if (segs.size() >= 2 && segs[0] == "api") {
      version = segs[1];
      i = 2;
    } else if (segs.size() >= 3 && segs[0] == "apis") {
      group = segs[1];
      version = segs[2];
      i = 3;
    } else {
      fail(res, 404, "NotFound", "the server could not find the requested resource");
      return std::nullopt;
    }
    std::vector<std::string> rest(segs.begin() + static_cast<long>(i), segs.end());
    Address a;
    // The segment count settles what "namespaces" means: /api/v1/namespaces/demo/secrets/db has
    // four parts left and addresses a Secret, while /api/v1/namespaces/demo has two and addresses
    // the namespace itself. Collection paths, with one or three parts, get 404.
    if (rest.size() == 4 && rest[0] == "namespaces") {
      a.ns = rest[1];
      a.resource = rest[2];
      a.name = rest[3];
    } else if (rest.size() == 2) {
      a.resource = rest[0];
      a.name = rest[1];
    } else {
      fail(res, 404, "NotFound", "the server could not find the requested resource");
      return std::nullopt;
    }
    auto it = resources().find(a.resource);
    // The namespaced test is an equality of two booleans, so it rejects both a Secret without a
    // namespace and a Node inside one.
    if (it == resources().end() || it->second.group != group || it->second.version != version ||
        it->second.namespaced != !a.ns.empty() || a.name.empty()) {
      fail(res, 404, "NotFound", "the server could not find the requested resource");
      return std::nullopt;
    }
    a.info = it->second;
    return a;
  }

  // Accepts a matching client certificate or, failing that, a known bearer token. It fills `rec`
  // with the certificate's name and the TLS server name even when it returns false, so the log
  // shows who was turned away. Reads `tokens`, so `mu` must be held.
  bool authenticate(const httplib::Request& req, KubeRequest& rec) {
    if (req.ssl) {
      // This call returns an owned reference, hence the free below. Presence has to be tested
      // first, because the verify result is also X509_V_OK when the client sent no certificate.
      X509* peer = SSL_get1_peer_certificate(req.ssl);
      if (peer) {
        if (SSL_get_verify_result(req.ssl) == X509_V_OK) rec.clientCN = commonName(peer);
        X509_free(peer);
      }
      if (const char* sni = SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name))
        rec.serverName = sni;
    }
    // The empty check stops a request without a certificate from matching an empty configured
    // name. A certificate with another name does not end the matter: a valid token still gets in.
    if (!rec.clientCN.empty() && rec.clientCN == cfg.clientCN) return true;
    if (rec.authorization.starts_with("Bearer ")) {
      std::string tok = rec.authorization.substr(7);
      for (const auto& t : tokens)
        if (t == tok) return true;
    }
    return false;
  }

  // Takes the lock twice, once to pick faults and once to answer, and sleeps in between without
  // it, so a delayed request does not hold up others or the test's own calls.
  void handle(const httplib::Request& req, httplib::Response& res) {
    KubeRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.contentType = req.get_header_value("Content-Type");
    rec.authorization = req.get_header_value("Authorization");
    rec.body = req.body;

    std::chrono::milliseconds delay{0};
    std::optional<KubeFault> refusal;
    {
      std::lock_guard lock(mu);
      // Each matching fault is used up independently: the longest delay wins and the first refusal
      // wins, but later matches still spend their counts. With after=2 and count=1, requests one
      // and two lower `after` to 0, the third is refused and lowers `count` to 0, and the fourth
      // passes.
      for (KubeFault& f : faults) {
        if (f.count == 0) continue;
        if (!f.method.empty() && f.method != req.method) continue;
        if (!req.path.starts_with(f.pathPrefix)) continue;
        if (f.after > 0) {
          --f.after;
          continue;
        }
        // A negative count is left alone and so never runs out.
        if (f.count > 0) --f.count;
        delay = std::max(delay, f.delay);
        // Copied, so clearFaults() during the sleep does not change how this request ends.
        if (f.status != 0 && !refusal) refusal = f;
      }
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);

    std::lock_guard lock(mu);
    // Failed authentication takes precedence over a scripted refusal, although the fault's count
    // has already been spent above.
    if (!authenticate(req, rec)) {
      fail(res, 401, "Unauthorized", "Unauthorized");
    } else if (refusal) {
      fail(res, refusal->status, refusal->reason, refusal->message);
    } else {
      serve(req, rec, res);
    }
    // Logged before the handler returns, so a client that has its answer will find the request in
    // requests().
    rec.status = res.status;
    log.push_back(std::move(rec));
  }

  // Whether a refusing fault covers `method` on `path`, as a review of the right sees it.
  bool refused(std::string_view method, const std::string& path) const {
    // Only looks: unlike handle, it does not lower `after` or `count`, so asking about a right
    // does not use up a fault. A fault still letting requests through does not count as a refusal.
    for (const KubeFault& f : faults)
      if (f.count != 0 && f.after == 0 && f.status == 403 &&
          (f.method.empty() || f.method == method) && path.starts_with(f.pathPrefix))
        return true;
    return false;
  }

  // A SelfSubjectAccessReview: allowed unless a 403 fault covers what a request of that verb
  // to that object would be.
  void review(const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("spec"))
      return fail(res, 400, "BadRequest", "the body is not a review");
    Json attrs = body["spec"].value("resourceAttributes", Json::object());
    std::string group = attrs.value("group", ""), ns = attrs.value("namespace", "");
    std::string verb = attrs.value("verb", "");
    // Rebuilds the URL the reviewed request would use. "create" on deployments of group "apps" in
    // "demo" becomes POST /apis/apps/v1/namespaces/demo/deployments, which is then compared with
    // the faults' prefixes.
    std::string path = group.empty() ? "/api/v1" : "/apis/" + group + "/v1";
    if (!ns.empty()) path += "/namespaces/" + ns;
    path += "/" + attrs.value("resource", "");
    if (std::string name = attrs.value("name", ""); !name.empty()) path += "/" + name;
    // Verbs without a case of their own, such as "update", are judged as PATCH.
    std::string method = verb == "get" || verb == "list" ? "GET"
                         : verb == "delete"              ? "DELETE"
                         : verb == "create"              ? "POST"
                                                         : "PATCH";
    // Server-side apply makes objects with a PATCH, so a refused PATCH refuses "create" too.
    bool denied = refused(method, path) || (verb == "create" && refused("PATCH", path));
    body["status"] = {{"allowed", !denied}};
    reply(res, 201, body);
  }

  // Runs with `mu` held by handle, so nothing called from here may lock it again: std::mutex is
  // not recursive. The address is resolved before the method is looked at, so an unknown path gets
  // 404 rather than 405.
  void serve(const httplib::Request& req, const KubeRequest& rec, httplib::Response& res) {
    if (req.method == "POST" &&
        req.path == "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews")
      return review(req, res);
    auto addr = address(split(req.path), res);
    if (!addr) return;
    std::string key = storeKey(addr->resource, addr->ns, addr->name);
    std::string notFound = fmt_not_found(qualified(addr->resource, addr->info), addr->name);
    if (req.method == "GET") {
      auto it = objects.find(key);
      if (it == objects.end()) return fail(res, 404, "NotFound", notFound);
      return reply(res, 200, it->second);
    }
    if (req.method == "DELETE") {
      auto it = objects.find(key);
      if (it == objects.end()) return fail(res, 404, "NotFound", notFound);
      // Copied first because erase destroys the object that the answer has to carry.
      Json gone = it->second;
      objects.erase(it);
      // A namespace takes what it holds with it (at once here; a real one takes a while).
      if (addr->resource == "namespaces") {
        // Goes by metadata.namespace, which apply sets on each namespaced object. erase returns
        // the next iterator, so the loop steps forward itself only when it keeps an entry.
        for (auto o = objects.begin(); o != objects.end();) {
          if (o->second["metadata"].value("namespace", "") == addr->name)
            o = objects.erase(o);
          else
            ++o;
        }
      }
      return reply(res, 200, gone);
    }
    if (req.method == "PATCH") return apply(req, rec, *addr, key, res);
    fail(res, 405, "MethodNotAllowed",
         "the server does not allow this method on the requested resource");
  }

  static std::string fmt_not_found(const std::string& qualifiedName, const std::string& name) {
    return qualifiedName + " \"" + name + "\" not found";
  }

  // Server-side apply: validates, normalises, then creates or replaces. Every refusal comes before
  // the store and its counters are touched, so a failed apply leaves no trace beyond the log.
  // Answers 201 for a new object and 200 for an existing one.
  void apply(const httplib::Request& req, const KubeRequest& rec, const Address& a,
             const std::string& key, httplib::Response& res) {
    if (rec.contentType != "application/apply-patch+yaml")
      return fail(res, 415, "UnsupportedMediaType",
                  "the body of the request was in an unknown format");
    if (!req.has_param("fieldManager") || req.get_param_value("fieldManager").empty())
      return fail(res, 422, "Invalid",
                  "PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: "
                  "Required value: is required for apply patch");
    Json body;
    try {
      // The body is parsed as JSON despite the YAML content type, so YAML that is not also JSON
      // gets 400.
      body = Json::parse(req.body);
    } catch (const std::exception& e) {
      return fail(res, 400, "BadRequest", std::string("error decoding the body: ") + e.what());
    }
    if (!body.is_object()) return fail(res, 400, "BadRequest", "the body is not an object");
    // "v1" for the core group, "apps/v1" for a named one.
    std::string apiVersion =
        a.info.group.empty() ? a.info.version : a.info.group + "/" + a.info.version;
    if (body.value("apiVersion", "") != apiVersion || body.value("kind", "") != a.info.kind)
      return fail(res, 400, "BadRequest",
                  "the apiVersion or kind of the object does not match the resource");
    // operator[] adds a null when "metadata" is absent, and the next check turns that into the
    // 422.
    Json& meta = body["metadata"];
    if (!meta.is_object()) return fail(res, 422, "Invalid", "metadata is required");
    if (meta.value("name", "") != a.name)
      return fail(res, 400, "BadRequest",
                  "the name of the object (" + meta.value("name", "") +
                      ") does not match the name on the URL (" + a.name + ")");
    if (meta.contains("namespace") && meta.value("namespace", "") != a.ns)
      return fail(res, 400, "BadRequest",
                  "the namespace of the provided object does not match the namespace sent on "
                  "the request");
    // Unlike the plain not-found answer from serve, this one carries `details` naming the
    // namespace, so a client can tell which of the two is missing.
    if (!a.ns.empty() && !objects.contains(storeKey("namespaces", "", a.ns))) {
      Json st = status(404, "NotFound", "namespaces \"" + a.ns + "\" not found");
      st["details"] = {{"name", a.ns}, {"kind", "namespaces"}};
      return reply(res, 404, st);
    }
    // Fills in the namespace when the body left it to the URL; deleting a namespace finds its
    // objects by this field.
    if (a.info.namespaced) meta["namespace"] = a.ns;
    for (const ListMap& m : listMaps()) {
      if (m.kind != a.info.kind) continue;
      if (std::string missing = missingListKey(body, m); !missing.empty())
        return fail(res, 500, "InternalError", "failed to create typed patch object: " + missing);
    }

    // A Secret's stringData is written into data, as the server does on every write.
    if (a.info.kind == "Secret" && body.contains("stringData")) {
      // A key present in both maps ends up with the stringData value: {"user": "a"} is stored as
      // data {"user": "YQ=="}. This has to happen before the comparison below, since the stored
      // object has no stringData and would otherwise never compare equal.
      for (auto& [k, v] : body["stringData"].items())
        body["data"][k] = b64(v.is_string() ? v.get<std::string>() : v.dump());
      body.erase("stringData");
    }

    // Looked up after all checks, so a dry run meets the same refusals as a real write.
    auto it = objects.find(key);
    // A dry run answers as the write would and keeps nothing.
    if (req.has_param("dryRun") && req.get_param_value("dryRun") == "All")
      return reply(res, it == objects.end() ? 201 : 200, body);
    if (it != objects.end()) {
      // One field manager applies here, so the applied configuration is the whole object:
      // what it no longer sets is gone. Unchanged content keeps the resource version.
      if (content(it->second) == content(body)) return reply(res, 200, it->second);
      // Replacing the content keeps the object's identity, so uid and creation time carry over
      // from the stored one and only the version moves on.
      body["metadata"]["uid"] = it->second["metadata"]["uid"];
      body["metadata"]["creationTimestamp"] = it->second["metadata"]["creationTimestamp"];
      body["metadata"]["resourceVersion"] = std::to_string(nextVersion++);
      it->second = body;
      return reply(res, 200, body);
    }
    // In a fresh double the first create gets uid-1 and version "1". A changed apply keeps uid-1
    // with version "2", an identical one stays at "2", and deleting and creating again gives uid-2
    // with version "3".
    body["metadata"]["uid"] = "uid-" + std::to_string(nextUid++);
    // A constant, so answers do not depend on the clock.
    body["metadata"]["creationTimestamp"] = "2024-01-01T00:00:00Z";
    body["metadata"]["resourceVersion"] = std::to_string(nextVersion++);
    objects[key] = body;
    reply(res, 201, body);
  }
};

KubeApiDouble::KubeApiDouble() : KubeApiDouble(Config{}) {}

KubeApiDouble::KubeApiDouble(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {
  // The lambdas capture this raw pointer. Impl lives on the heap and is freed only after the
  // destructor has joined the server thread, so it stays valid for them.
  Impl* impl = impl_.get();
  impl->server =
      std::make_unique<httplib::SSLServer>([impl](SSL_CTX& ctx) { return impl->setupTls(ctx); });
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  impl->server->set_tcp_nodelay(true);
  // The patterns match every path, and methods that serve does not support are routed as well, so
  // such requests are still logged and get a Status instead of the library's own error.
  impl->server->Get(R"(/.*)", handler);
  impl->server->Delete(R"(/.*)", handler);
  impl->server->Patch(R"(/.*)", handler);
  impl->server->Post(R"(/.*)", handler);
  impl->server->Put(R"(/.*)", handler);
  // Binding before the thread starts means the port is known when the constructor returns.
  // Throwing here is possible because no thread is running yet that would need joining.
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("kube double: cannot listen on 127.0.0.1");
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // Waits for the listen loop, for up to 5000 sleeps of 1 ms, because stop() acts on a running
  // server.
  for (int i = 0; i < 5000 && !impl->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind return and so lets the join finish; the join must come before
// Impl goes, since handlers use its members.
KubeApiDouble::~KubeApiDouble() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string KubeApiDouble::url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}
int KubeApiDouble::port() const {
  return impl_->port;
}
const std::string& KubeApiDouble::caPem() const {
  return impl_->ca.certPem();
}
const TestCA& KubeApiDouble::ca() const {
  return impl_->ca;
}
// Each call issues a new key and certificate with the configured name; earlier ones stay accepted.
CertKey KubeApiDouble::clientCert() const {
  return impl_->ca.issueClient(impl_->cfg.clientCN);
}
const std::string& KubeApiDouble::token() const {
  return impl_->cfg.token;
}

// Adds to the accepted tokens without replacing any; token() keeps returning the configured one.
void KubeApiDouble::addToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.push_back(std::move(token));
}

// The group is ignored because resource names are unique in the table. Returns a copy, which stays
// usable after the lock is released.
std::optional<Json> KubeApiDouble::object(std::string_view, std::string_view resource,
                                          std::string_view ns, std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  auto it =
      impl_->objects.find(storeKey(std::string(resource), std::string(ns), std::string(name)));
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

// Overwrites an object under the same key and skips the checks that apply makes. `obj` needs a
// "metadata" object, because value() throws on null. No uid is assigned.
void KubeApiDouble::seed(std::string_view, std::string_view resource, Json obj) {
  std::lock_guard lock(impl_->mu);
  std::string ns = obj["metadata"].value("namespace", "");
  std::string name = obj["metadata"].value("name", "");
  obj["metadata"]["resourceVersion"] = std::to_string(impl_->nextVersion++);
  impl_->objects[storeKey(std::string(resource), ns, name)] = std::move(obj);
}

std::size_t KubeApiDouble::objectCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->objects.size();
}

// The order is that of the std::map, sorted by the whole key.
std::vector<std::string> KubeApiDouble::objectKeys() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> keys;
  for (const auto& [k, v] : impl_->objects) keys.push_back(k);
  return keys;
}

// Appended last, so an earlier matching fault keeps its say over the refusal.
void KubeApiDouble::addFault(KubeFault f) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

void KubeApiDouble::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// A snapshot: requests that finish later do not show up in it.
std::vector<KubeRequest> KubeApiDouble::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void KubeApiDouble::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace jelbo::testing
