// A token issuer for the real test registry with token authentication: it answers the token
// requests of the distribution protocol with JWTs signed by the key the registry trusts (ES256,
// the certificate in the x5c header). Logins are checked against one user and password;
// anonymous requests get pull access only when allowed. Every request's scopes are recorded.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace httplib {
class Server;
}

namespace jelbo::testing {

class TokenIssuer {
 public:
  struct Config {
    std::string keyPemPath;
    std::string certPemPath;
    std::string issuer;
    std::string service;
    std::string user, password;
    bool anonymousPull = true;
    std::string bindHost = "127.0.0.1";
    int port = 0;  // zero: any free port
  };
  struct Request {
    std::string authorization;
    std::vector<std::string> scopes;
    bool granted = false;
  };

  // Starts serving; fails when the key cannot be read or the port stays taken.
  static core::Result<std::unique_ptr<TokenIssuer>> start(Config config);
  ~TokenIssuer();

  int port() const { return port_; }
  std::vector<Request> requests() const;

 private:
  TokenIssuer() = default;
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace jelbo::testing
