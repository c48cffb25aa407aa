// Signing this machine in through the browser with a device code.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "net/http.hpp"

namespace jelbo::devicelogin {

inline const core::Sentinel ErrNotOffered{
    "the server does not offer sign-in from the command line"};
inline const core::Sentinel ErrDenied{"the sign-in was refused in the browser"};
inline const core::Sentinel ErrExpired{
    "the sign-in expired before it was approved; run the command again"};

struct Options {
  std::string Server;      // normalised server address
  std::string ClientName;  // what the approval page calls this machine
  std::ostream* Out = nullptr;
  bool Browser = false;
  std::function<core::Status(const std::string& url)> Open;  // default: OpenBrowser
  std::shared_ptr<net::HttpClient> HTTP;                     // default: 30-second limit
  std::function<core::Status(const core::Context&, std::chrono::nanoseconds)> Sleep;
  std::function<core::SysTime()> Now;
};

struct Result {
  std::string token, orgId, tokenId, web;
};

core::Result<Result> Login(const core::Context& ctx, Options opts);

// Starts the system's handler for a web address without waiting for it (it is reaped in the
// background); fails only when the handler cannot be started.
core::Status OpenBrowser(const std::string& url);
// The command line that opens `url` in the browser on this system.
std::vector<std::string> browserCommand(const std::string& url);

}  // namespace jelbo::devicelogin
