#include "registry/registry_double.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace jelbo::testing {

namespace {

using nlohmann::json;

// Builds the registry error shape, an object whose "errors" array holds one entry:
// {"errors":[{"code":...,"message":...}]}.
std::string errorBody(const std::string& code, const std::string& message) {
  return json{{"errors", json::array({json{{"code", code}, {"message", message}}})}}.dump();
}

// Sizes the buffer for the padded output plus the terminating NUL that EVP_EncodeBlock writes,
// then trims to the returned length, which excludes that NUL. For 5 input bytes: 4 * ((5 + 2) / 3)
// + 1 = 9 bytes allocated, 8 kept.
std::string b64encode(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Everything the handlers and the public methods share. The member functions here don't lock, so
// the caller must already hold mu; the mutex isn't recursive, and locking again inside them would
// deadlock.
struct RegistryDouble::State {
  Config config;
  mutable std::mutex mu;
  struct Stored {
    std::string mediaType;
    std::string bytes;
  };
  // repo -> digest -> manifest; repo -> tag -> digest; repo -> digest -> blob bytes
  std::map<std::string, std::map<std::string, Stored>> manifests;
  std::map<std::string, std::map<std::string, std::string>> tags;
  std::map<std::string, std::map<std::string, std::string>> blobs;
  // Digest to the bytes served in place of the real ones. The key has no repository, so an entry
  // affects that digest in every repository.
  std::map<std::string, std::string> corrupt;
  struct Upload {
    std::string repo;
    std::string data;
  };
  // Keyed by upload id. Each entry remembers its repository, so an id can't be continued or
  // finished under another one.
  std::map<std::string, Upload> uploads;
  int nextUpload = 0;
  int nextToken = 0;
  // The strings must be built exactly as allowed() looks them up, for example "team/app:pull".
  std::map<std::string, std::set<std::string>> tokens;  // token -> "repo:action"
  bool redirect = false;
  bool chunksOnly = false;
  // The second number counts down as requests are failed; an entry stays in the map at 0 and then
  // has no effect.
  std::map<std::string, std::pair<int, int>> failures;  // method -> status, times
  // Written by the constructor before the server threads start; handlers use them to build the
  // token and storage URLs.
  int port = 0, storagePort = 0;
  std::vector<Request> requests, storageRequests;
  std::vector<std::string> scopes;

  // Rebuilds the query from the parsed parameters, so r.query holds decoded values and may differ
  // from the text sent. An absent header is stored as an empty string.
  void record(std::vector<Request>& into, const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query += (r.query.empty() ? "" : "&") + k + "=" + v;
    r.authorization = req.get_header_value("Authorization");
    r.contentRange = req.get_header_value("Content-Range");
    r.bodySize = req.body.size();
    into.push_back(std::move(r));
  }

  // Produces the WWW-Authenticate value. The Bearer form points the client at this server's own
  // /token route and names the scope to request, which is left out when empty; Basic carries no
  // scope.
  std::string challenge(const std::string& scope) const {
    if (config.auth == Auth::Basic) return "Basic realm=\"double\"";
    std::string c =
        fmt::format("Bearer realm=\"http://127.0.0.1:{}/token\",service=\"double\"", port);
    if (!scope.empty()) c += ",scope=\"" + scope + "\"";
    return c;
  }

  // Compares the whole header with the one expected for the configured user and password, so the
  // scheme's case and spacing must match exactly.
  bool basicOk(const std::string& header) const {
    return header == "Basic " + b64encode(config.user + ":" + config.password);
  }

  // Whether the request may do `action` on `repo`; otherwise answers 401 with a challenge.
  bool allowed(const httplib::Request& req, httplib::Response& res, const std::string& repo,
               const std::string& action) {
    if (config.auth == Auth::None) return true;
    auto header = req.get_header_value("Authorization");
    bool ok = false;
    if (config.auth == Auth::Basic) {
      ok = basicOk(header);
    } else if (header.rfind("Bearer ", 0) == 0) {
      auto it = tokens.find(header.substr(7));
      // An empty repo asks only for a token issued here, whatever it grants; otherwise the token
      // must hold this exact repository and action pair.
      ok = it != tokens.end() && (repo.empty() || it->second.count(repo + ":" + action));
    }
    if (ok) return true;
    res.status = 401;
    res.set_header("WWW-Authenticate",
                   challenge(repo.empty() ? "" : "repository:" + repo + ":" + action));
    res.set_content(errorBody("UNAUTHORIZED", "authentication required"), "application/json");
    return false;
  }

  // Resolves a tag to its digest first, while a "sha256:" reference goes straight to the manifest
  // map. Returns null for an unknown repository, tag or digest. The pointer refers into the map,
  // so use it only while mu is held.
  const Stored* findManifest(const std::string& repo, const std::string& ref) const {
    auto r = manifests.find(repo);
    if (r == manifests.end()) return nullptr;
    std::string digest = ref;
    if (ref.rfind("sha256:", 0) != 0) {
      auto t = tags.find(repo);
      if (t == tags.end()) return nullptr;
      auto d = t->second.find(ref);
      if (d == t->second.end()) return nullptr;
      digest = d->second;
    }
    auto m = r->second.find(digest);
    return m == r->second.end() ? nullptr : &m->second;
  }
};

std::string RegistryDouble::sha256(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out = "sha256:";
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// Registers the routes, binds both ports, then starts the threads, and returns only once both
// servers run. Handlers capture the shared pointer to the state rather than this.
RegistryDouble::RegistryDouble(Config config) : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  server_ = std::make_unique<httplib::Server>();
  storage_ = std::make_unique<httplib::Server>();
  auto st = state_;
  auto& s = *server_;

  // Runs ahead of routing, so failed requests and unknown paths are recorded too. Its lock is
  // released on return, before the route handler takes the same mutex.
  s.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    st->record(st->requests, req);
    auto f = st->failures.find(req.method);
    // With failNext("PUT", 503, 2) the next two PUTs get 503 as the count goes 2, 1, 0, and the
    // third is routed normally. Matching is by method alone, so a queued "GET" failure can also
    // hit /token.
    if (f != st->failures.end() && f->second.second > 0) {
      --f->second.second;
      res.status = f->second.first;
      res.set_content(errorBody("UNAVAILABLE", "try again"), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Get("/token", [st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    bool login = st->basicOk(req.get_header_value("Authorization"));
    // Only a request with no Authorization header counts as anonymous; wrong credentials are
    // refused even when anonymous pull is on.
    if (!login && !(st->config.anonymousPull && req.get_header_value("Authorization").empty())) {
      res.status = 401;
      res.set_content(R"({"details":"bad login"})", "application/json");
      return;
    }
    std::set<std::string> granted;
    // The scope parameter may be repeated, and one token then covers all the scopes granted.
    auto n = req.get_param_value_count("scope");
    for (std::size_t i = 0; i < n; ++i) {
      auto scope = req.get_param_value("scope", i);
      // Recorded as received, before parsing, so tokenScopes() also shows malformed scopes and
      // actions that weren't granted.
      st->scopes.push_back(scope);
      // repository:<name>:<actions>
      auto first = scope.find(':'), last = scope.rfind(':');
      // Cutting at the first and last colon keeps a colon inside the name:
      // "repository:host:5000/app:pull" gives repo "host:5000/app" and actions "pull". A scope
      // with fewer than two colons grants nothing.
      if (first == std::string::npos || last == first) continue;
      std::string repo = scope.substr(first + 1, last - first - 1);
      std::string actions = scope.substr(last + 1);
      // Splits on commas. For "pull,push" (size 9) the first pass takes "pull" and sets p to 5,
      // the second takes "push" and sets p to 10, which ends the loop.
      for (std::size_t p = 0; p <= actions.size();) {
        auto comma = actions.find(',', p);
        if (comma == std::string::npos) comma = actions.size();
        std::string a = actions.substr(p, comma - p);
        // A logged-in client gets every action it asks for, an anonymous one only pull. Refused
        // actions are dropped silently and the token is still issued, so the refusal shows up
        // later as a 401 from allowed().
        if (login || a == "pull") granted.insert(repo + ":" + a);
        p = comma + 1;
      }
    }
    std::string token = "tok-" + std::to_string(++st->nextToken);
    st->tokens[token] = granted;
    // The lifetime is only reported to the client; tokens stay valid here as long as the state
    // lives.
    res.set_content(json{{"token", token}, {"expires_in", 300}}.dump(), "application/json");
  });

  s.Get("/v2/", [st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    // No repository is involved, so any issued token passes and the challenge carries no scope.
    if (!st->allowed(req, res, "", "")) return;
    res.set_content("{}", "application/json");
  });

  // Manifests: GET/HEAD by tag or digest, PUT.
  auto getManifest = [st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    std::string repo = req.matches[1], ref = req.matches[2];
    if (!st->allowed(req, res, repo, "pull")) return;
    const auto* m = st->findManifest(repo, ref);
    if (!m) {
      res.status = 404;
      res.set_content(errorBody("MANIFEST_UNKNOWN", "manifest unknown"), "application/json");
      return;
    }
    res.set_header("Docker-Content-Digest", sha256(m->bytes));
    res.set_content(m->bytes, m->mediaType.c_str());
  };
  // The greedy first group lets repository names contain slashes: /v2/a/b/manifests/v1 gives repo
  // "a/b" and ref "v1". httplib also sends HEAD requests to Get handlers.
  s.Get(R"(/v2/(.+)/manifests/([^/]+))", getManifest);
  s.Put(R"(/v2/(.+)/manifests/([^/]+))", [st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    std::string repo = req.matches[1], ref = req.matches[2];
    if (!st->allowed(req, res, repo, "push")) return;
    std::string digest = sha256(req.body);
    // A push by digest must match the body's own hash; a push by tag has nothing to compare with.
    if (ref.rfind("sha256:", 0) == 0 && ref != digest) {
      res.status = 400;
      res.set_content(errorBody("DIGEST_INVALID", "digest mismatch"), "application/json");
      return;
    }
    // Stored under the digest whatever the reference was. Pushing an existing tag again only moves
    // the tag, so the earlier manifest stays reachable by digest. Blobs the manifest refers to
    // aren't checked.
    st->manifests[repo][digest] = {req.get_header_value("Content-Type"), req.body};
    if (ref.rfind("sha256:", 0) != 0) st->tags[repo][ref] = digest;
    res.status = 201;
    res.set_header("Docker-Content-Digest", digest);
    res.set_header("Location", "/v2/" + repo + "/manifests/" + digest);
  });

  // Blobs.
  s.Get(R"(/v2/(.+)/blobs/(sha256:[0-9a-f]+))",
        [st](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(st->mu);
          std::string repo = req.matches[1], digest = req.matches[2];
          if (!st->allowed(req, res, repo, "pull")) return;
          auto r = st->blobs.find(repo);
          if (r == st->blobs.end() || !r->second.count(digest)) {
            res.status = 404;
            res.set_content(errorBody("BLOB_UNKNOWN", "blob unknown"), "application/json");
            return;
          }
          // Comes after the existence check, so a missing blob is a 404 rather than a redirect.
          // HEAD is answered here even with redirects on.
          if (st->redirect && req.method == "GET") {
            res.status = 307;
            res.set_header("Location", fmt::format("http://localhost:{}/storage/{}?sig=x",
                                                   st->storagePort, digest));
            return;
          }
          auto c = st->corrupt.find(digest);
          // Names the requested digest even when replaced bytes follow, so a client notices the
          // corruption only by hashing the body.
          res.set_header("Docker-Content-Digest", digest);
          res.set_content(c != st->corrupt.end() ? c->second : r->second.at(digest),
                          "application/octet-stream");
        });

  // Uploads: POST starts one (or mounts), PATCH appends a chunk, PUT ends it.
  s.Post(R"(/v2/(.+)/blobs/uploads/)", [st](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    std::string repo = req.matches[1];
    if (!st->allowed(req, res, repo, "push")) return;
    if (req.has_param("mount") && st->config.mounts) {
      std::string digest = req.get_param_value("mount"), from = req.get_param_value("from");
      auto f = st->blobs.find(from);
      bool fromOk = true;
      if (st->config.auth == Auth::Bearer) {
        // Cutting 7 characters is within bounds because allowed() has just accepted a header
        // starting with "Bearer ".
        auto t = st->tokens.find(req.get_header_value("Authorization").substr(7));
        // A mount also needs pull rights on the source repository, beyond the push rights on the
        // target checked above.
        fromOk = t != st->tokens.end() && t->second.count(from + ":pull");
      }
      // When the mount can't be done, control falls through to an ordinary upload session with
      // 202, so the client must be ready to send the data.
      if (fromOk && f != st->blobs.end() && f->second.count(digest)) {
        st->blobs[repo][digest] = f->second.at(digest);
        res.status = 201;
        res.set_header("Location", "/v2/" + repo + "/blobs/" + digest);
        res.set_header("Docker-Content-Digest", digest);
        return;
      }
    }
    std::string id = "u" + std::to_string(++st->nextUpload);
    st->uploads[id] = {repo, {}};
    res.status = 202;
    res.set_header("Location", "/v2/" + repo + "/blobs/uploads/" + id);
    res.set_header("Range", "0-0");
  });
  s.Patch(R"(/v2/(.+)/blobs/uploads/([^/]+))", [st](const httplib::Request& req,
                                                    httplib::Response& res) {
    std::lock_guard lock(st->mu);
    std::string repo = req.matches[1], id = req.matches[2];
    if (!st->allowed(req, res, repo, "push")) return;
    auto u = st->uploads.find(id);
    if (u == st->uploads.end() || u->second.repo != repo) {
      res.status = 404;
      res.set_content(errorBody("BLOB_UPLOAD_UNKNOWN", "upload unknown"), "application/json");
      return;
    }
    auto range = req.get_header_value("Content-Range");
    // A chunk must start where the stored data ends: after 10 bytes "10-19" is accepted, while
    // "0-9" gets 416 and leaves the session unchanged. Without Content-Range the body is simply
    // appended.
    if (!range.empty() && std::stoull(range.substr(0, range.find('-'))) != u->second.data.size()) {
      res.status = 416;
      return;
    }
    u->second.data += req.body;
    res.status = 202;
    res.set_header("Location", "/v2/" + repo + "/blobs/uploads/" + id);
    res.set_header("Range", fmt::format("0-{}", u->second.data.size() - 1));
  });
  s.Put(R"(/v2/(.+)/blobs/uploads/([^/]+))",
        [st](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(st->mu);
          std::string repo = req.matches[1], id = req.matches[2];
          if (!st->allowed(req, res, repo, "push")) return;
          auto u = st->uploads.find(id);
          if (u == st->uploads.end() || u->second.repo != repo) {
            res.status = 404;
            res.set_content(errorBody("BLOB_UPLOAD_UNKNOWN", "upload unknown"), "application/json");
            return;
          }
          // In chunks-only mode the closing PUT must have an empty body, with all data sent by
          // PATCH before it. The session survives this refusal.
          if (st->chunksOnly && !req.body.empty()) {
            res.status = 400;
            res.set_content(errorBody("BLOB_UPLOAD_INVALID", "send chunks"), "application/json");
            return;
          }
          // Joins into a copy, so a digest mismatch below leaves the session's data as it was and
          // the client can try again. Outside chunks-only mode the whole blob may arrive in this
          // body.
          std::string data = u->second.data + req.body;
          std::string digest = req.get_param_value("digest");
          if (sha256(data) != digest) {
            res.status = 400;
            res.set_content(errorBody("DIGEST_INVALID", "digest mismatch"), "application/json");
            return;
          }
          st->blobs[repo][digest] = std::move(data);
          // Ends the session only after success; a repeated PUT with the same id then gets 404.
          st->uploads.erase(u);
          res.status = 201;
          res.set_header("Location", "/v2/" + repo + "/blobs/" + digest);
          res.set_header("Docker-Content-Digest", digest);
        });

  // The referrers listing: every manifest of the repository whose subject is the digest.
  s.Get(R"(/v2/(.+)/referrers/(sha256:[0-9a-f]+))",
        [st](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(st->mu);
          std::string repo = req.matches[1], digest = req.matches[2];
          // Checked before access, so a registry without this endpoint answers a plain 404 instead
          // of an authentication challenge.
          if (!st->config.referrersApi) {
            res.status = 404;
            res.set_content("404 page not found\n", "text/plain");
            return;
          }
          if (!st->allowed(req, res, repo, "pull")) return;
          std::string filter = req.get_param_value("artifactType");
          json list = json::array();
          // Indexing creates an empty entry for an unknown repository, so such a request gets 200
          // with an empty list.
          for (const auto& [d, m] : st->manifests[repo]) {
            // With exceptions turned off, invalid JSON yields a discarded value, which the
            // is_object() test below then skips.
            auto doc = json::parse(m.bytes, nullptr, false);
            if (!doc.is_object() || !doc.contains("subject") ||
                doc["subject"].value("digest", "") != digest)
              continue;
            std::string type = doc.value("artifactType", "");
            // A manifest without its own artifactType is classed by its config's media type, and
            // the filter below compares against that result.
            if (type.empty() && doc.contains("config")) type = doc["config"].value("mediaType", "");
            if (!filter.empty() && type != filter) continue;
            json e{{"mediaType", m.mediaType}, {"digest", d}, {"size", m.bytes.size()}};
            if (!type.empty()) e["artifactType"] = type;
            if (doc.contains("annotations")) e["annotations"] = doc["annotations"];
            list.push_back(e);
          }
          // Tells the client that the list is already filtered, and is sent even when nothing
          // matched.
          if (!filter.empty()) res.set_header("OCI-Filters-Applied", "artifactType");
          json index{{"schemaVersion", 2},
                     {"mediaType", "application/vnd.oci.image.index.v1+json"},
                     {"manifests", list}};
          res.set_content(index.dump(), "application/vnd.oci.image.index.v1+json");
        });

  // Makes no access check, but records the request with its Authorization header, so a test can
  // see whether credentials followed the redirect. The failure hook is installed only on the main
  // server, so failNext() doesn't affect this route.
  storage_->Get(R"(/storage/(sha256:[0-9a-f]+))", [st](const httplib::Request& req,
                                                       httplib::Response& res) {
    std::lock_guard lock(st->mu);
    st->record(st->storageRequests, req);
    std::string digest = req.matches[1];
    // The URL carries no repository, so the first one holding the digest supplies the blob.
    for (const auto& [repo, blobs] : st->blobs) {
      auto b = blobs.find(digest);
      if (b == blobs.end()) continue;
      auto c = st->corrupt.find(digest);
      res.set_content(c != st->corrupt.end() ? c->second : b->second, "application/octet-stream");
      return;
    }
    res.status = 404;
  });

  // Binding before listening makes the system-chosen ports known, and stored in the state, before
  // a request can be handled.
  port_ = server_->bind_to_any_port("127.0.0.1");
  storagePort_ = storage_->bind_to_any_port("127.0.0.1");
  state_->port = port_;
  state_->storagePort = storagePort_;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  storageThread_ = std::thread([this] { storage_->listen_after_bind(); });
  // Waits for both servers to run, so host() can be used as soon as construction ends and the
  // destructor stops servers that have really started.
  while (!server_->is_running() || !storage_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes the listen calls return, which lets the joins finish. Both joins are needed because
// destroying a joinable std::thread terminates the program.
RegistryDouble::~RegistryDouble() {
  server_->stop();
  storage_->stop();
  thread_.join();
  storageThread_.join();
}

std::string RegistryDouble::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// Stores directly, without access checks, an upload session or a recorded request, and returns the
// digest to fetch it by.
std::string RegistryDouble::addBlob(const std::string& repo, const std::string& bytes) {
  std::lock_guard lock(state_->mu);
  auto d = sha256(bytes);
  state_->blobs[repo][d] = bytes;
  return d;
}

// With an empty tag the manifest can be reached only by the returned digest. An existing tag is
// moved to the new manifest.
std::string RegistryDouble::addManifest(const std::string& repo, const std::string& tag,
                                        const std::string& mediaType, const std::string& bytes) {
  std::lock_guard lock(state_->mu);
  auto d = sha256(bytes);
  state_->manifests[repo][d] = {mediaType, bytes};
  if (!tag.empty()) state_->tags[repo][tag] = d;
  return d;
}

bool RegistryDouble::hasBlob(const std::string& repo, const std::string& digest) const {
  std::lock_guard lock(state_->mu);
  auto r = state_->blobs.find(repo);
  return r != state_->blobs.end() && r->second.count(digest);
}

// Accepts a tag or a digest. Returns a copy because the pointer from findManifest() may not be
// used once the lock is released.
std::optional<std::string> RegistryDouble::manifest(const std::string& repo,
                                                    const std::string& ref) const {
  std::lock_guard lock(state_->mu);
  const auto* m = state_->findManifest(repo, ref);
  if (!m) return std::nullopt;
  return m->bytes;
}

// Affects only what downloads return: the stored blob is kept, hasBlob() is unchanged, and a
// digest no repository holds still gives 404.
void RegistryDouble::corruptBlob(const std::string& digest, const std::string& bytes) {
  std::lock_guard lock(state_->mu);
  state_->corrupt[digest] = bytes;
}

void RegistryDouble::redirectBlobs(bool on) {
  std::lock_guard lock(state_->mu);
  state_->redirect = on;
}

void RegistryDouble::requireChunks(bool on) {
  std::lock_guard lock(state_->mu);
  state_->chunksOnly = on;
}

// Replaces whatever count was left for the method instead of adding to it, so passing 0 for times
// cancels pending failures.
void RegistryDouble::failNext(const std::string& method, int status, int times) {
  std::lock_guard lock(state_->mu);
  state_->failures[method] = {status, times};
}

// Copies under the lock, so the result is a snapshot that later requests don't change.
std::vector<RegistryDouble::Request> RegistryDouble::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<RegistryDouble::Request> RegistryDouble::storageRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->storageRequests;
}

std::vector<std::string> RegistryDouble::tokenScopes() const {
  std::lock_guard lock(state_->mu);
  return state_->scopes;
}

// Forgets only the recorded traffic. Stored content, issued tokens, open uploads, pending failures
// and the switches remain in force.
void RegistryDouble::clearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
  state_->storageRequests.clear();
  state_->scopes.clear();
}

}  // namespace jelbo::testing
