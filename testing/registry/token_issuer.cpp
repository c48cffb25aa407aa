#include "registry/token_issuer.hpp"

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace jelbo::testing {

namespace {

using nlohmann::json;

std::string b64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string b64url(const std::string& in) {
  std::string s = b64(in);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

std::string b64decode(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

struct TokenIssuer::State {
  Config config;
  EVP_PKEY* key = nullptr;
  std::string certDer;
  mutable std::mutex mu;
  std::vector<Request> requests;

  ~State() { EVP_PKEY_free(key); }

  // ES256 over header.payload: the signature is r and s, 32 bytes each.
  std::string sign(const std::string& input) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string der(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }

  std::string token(const json& access) const {
    json header{{"typ", "JWT"}, {"alg", "ES256"}, {"x5c", json::array({b64(certDer)})}};
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    unsigned char id[12];
    RAND_bytes(id, sizeof id);
    json claims{{"iss", config.issuer},
                {"sub", config.user},
                {"aud", config.service},
                {"exp", now + 300},
                {"nbf", now - 10},
                {"iat", now},
                {"jti", b64url(std::string(reinterpret_cast<char*>(id), sizeof id))},
                {"access", access}};
    std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    return input + "." + b64url(sign(input));
  }
};

core::Result<std::unique_ptr<TokenIssuer>> TokenIssuer::start(Config config) {
  auto st = std::make_shared<State>();
  st->config = std::move(config);
  FILE* f = std::fopen(st->config.keyPemPath.c_str(), "r");
  if (!f) return core::fail(core::errorf("open {}", st->config.keyPemPath));
  st->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(st->config.certPemPath.c_str(), "r");
  if (!f) return core::fail(core::errorf("open {}", st->config.certPemPath));
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!st->key || !cert) {
    X509_free(cert);
    return core::fail(core::Error("the token key or certificate is unreadable"));
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  st->certDer.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  X509_free(cert);

  std::unique_ptr<TokenIssuer> t(new TokenIssuer);
  t->state_ = st;
  t->server_ = std::make_unique<httplib::Server>();
  t->server_->Get("/token", [st](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.authorization = req.get_header_value("Authorization");
    auto n = req.get_param_value_count("scope");
    for (std::size_t i = 0; i < n; ++i) r.scopes.push_back(req.get_param_value("scope", i));
    bool login = false;
    if (r.authorization.rfind("Basic ", 0) == 0)
      login = b64decode(r.authorization.substr(6)) == st->config.user + ":" + st->config.password;
    bool anonymous = r.authorization.empty() && st->config.anonymousPull;
    if (!login && !anonymous) {
      std::lock_guard lock(st->mu);
      st->requests.push_back(r);
      res.status = 401;
      res.set_content(R"({"details":"unauthorized"})", "application/json");
      return;
    }
    json access = json::array();
    for (const auto& scope : r.scopes) {
      // repository:<name>:<actions>
      auto first = scope.find(':'), last = scope.rfind(':');
      if (first == std::string::npos || last == first) continue;
      json actions = json::array();
      std::stringstream in(scope.substr(last + 1));
      for (std::string a; std::getline(in, a, ',');)
        if (login || a == "pull") actions.push_back(a);
      access.push_back({{"type", scope.substr(0, first)},
                        {"name", scope.substr(first + 1, last - first - 1)},
                        {"actions", actions}});
    }
    r.granted = true;
    {
      std::lock_guard lock(st->mu);
      st->requests.push_back(r);
    }
    auto token = st->token(access);
    res.set_content(json{{"token", token}, {"access_token", token}, {"expires_in", 300}}.dump(),
                    "application/json");
  });
  auto& s = *t->server_;
  if (st->config.port == 0) {
    t->port_ = s.bind_to_any_port(st->config.bindHost);
  } else {
    // Another test may hold the fixed port for a moment.
    for (int i = 0; i < 100; ++i) {
      if (s.bind_to_port(st->config.bindHost, st->config.port)) {
        t->port_ = st->config.port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (t->port_ <= 0)
    return core::fail(core::errorf("the token issuer cannot listen on port {}", st->config.port));
  TokenIssuer* raw = t.get();
  t->thread_ = std::thread([raw] { raw->server_->listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

TokenIssuer::~TokenIssuer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<TokenIssuer::Request> TokenIssuer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace jelbo::testing
