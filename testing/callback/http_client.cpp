/*
 * Sends one request at a time over a new cpp-httplib client and turns the reply into a
 * net::Response. A context that has already ended, a URL that is not http, an unreadable body file
 * or a transport failure gives an error result, while an HTTP error status such as 404 is still a
 * normal response.
 */
#include "callback/http_client.hpp"

#include <httplib.h>

#include <fstream>
#include <sstream>

namespace jelbo::testing {

namespace {

class PlainClient final : public net::HttpClient {
 public:
  core::Result<net::Response> send(const net::Request& req) override {
    if (auto e = req.ctx.err()) return core::fail(*e);
    // http://host:port/path
    const std::string& u = req.url;
    if (!u.starts_with("http://")) return core::fail(core::errorf("unsupported URL {}", u));
    auto slash = u.find('/', 7);
    std::string origin = u.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : u.substr(slash);
    httplib::Client cli(origin);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(req.timeout).count();
    if (secs <= 0) secs = 3600;
    cli.set_connection_timeout(secs);
    cli.set_read_timeout(secs);
    cli.set_write_timeout(secs);
    httplib::Headers headers;
    std::string contentType;
    for (auto& [k, v] : req.headers) {
      // Post and Put take the content type as their own argument, so it is kept out of the header
      // list; a GET drops it.
      if (k == "Content-Type")
        contentType = v;
      else
        headers.emplace(k, v);
    }
    std::string body = req.body;
    // A body file, when named, wins over req.body.
    if (!req.bodyFile.empty()) {
      std::ifstream in(req.bodyFile, std::ios::binary);
      if (!in) return core::fail(core::errorf("open {}", req.bodyFile));
      std::ostringstream ss;
      ss << in.rdbuf();
      body = ss.str();
    }
    httplib::Result r = req.method == "POST"  ? cli.Post(path, headers, body, contentType)
                        : req.method == "PUT" ? cli.Put(path, headers, body, contentType)
                                              : cli.Get(path, headers);
    if (!r)
      return core::fail(core::errorf("{} {}: {}", req.method, u, httplib::to_string(r.error())));
    net::Response resp;
    resp.status = r->status;
    for (auto& [k, v] : r->headers) resp.headers.emplace_back(k, v);
    resp.body = r->body.substr(0, std::min(r->body.size(), req.maxBody));
    return resp;
  }
};

}  // namespace

std::shared_ptr<net::HttpClient> newPlainHttpClient() {
  return std::make_shared<PlainClient>();
}

}  // namespace jelbo::testing
