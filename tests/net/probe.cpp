// A program over the HTTP client that links like the real executables. With no arguments it
// does nothing, which measures what linking the client costs at start-up; with a URL it fetches
// it with the default settings and prints the status and the body.
#include <cstdio>

#include "net/http.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  jelbo::net::Request req;
  req.url = argv[1];
  auto resp = jelbo::net::newHttpClient()->send(req);
  if (!resp) {
    std::fprintf(stderr, "error: %s\n", resp.error().text().c_str());
    return 1;
  }
  std::printf("%d %s\n", resp->status, resp->body.c_str());
  return 0;
}
