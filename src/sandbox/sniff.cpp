/*
 * Works out the intended host from the buffered start of a connection: a first byte of 22 leads to
 * the TLS parser, anything else to the HTTP header parser. No state is kept between calls, so
 * after NeedMore the caller passes the whole buffer again with more bytes and parsing starts over.
 * A read error counts only when the bytes at hand do not settle the answer.
 */
#include "sandbox/sniff.hpp"

#include <algorithm>
#include <cstdint>

#include "core/strings.hpp"

namespace jelbo::sandbox {

namespace {

constexpr unsigned char kHandshakeRecord = 22;
// The 5-byte record header and the body must fit the buffer together: 16384 - 5 = 16379. A longer
// record could never be completed.
constexpr size_t kMaxHelloRecord = kSniffBufferSize - 5;

SniffResult failed(core::Error e) {
  SniffResult r;
  r.state = SniffResult::State::Failed;
  r.error = std::move(e);
  return r;
}

SniffResult done(std::string name) {
  SniffResult r;
  r.state = SniffResult::State::Done;
  r.name = std::move(name);
  return r;
}

// NeedMore, or the read failure under `step` when no more bytes will come.
SniffResult needMore(const std::optional<core::Error>& readError, std::string_view step) {
  if (readError) return failed(core::wrapw(*readError, "{}: %w", step));
  // A default result has the state NeedMore.
  return {};
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The host of "host:port" or "[host]:port"; nothing when the text is not of that form.
std::optional<std::string_view> splitHost(std::string_view hp) {
  // "[::1]:443" gives "::1", while "[::1]" without a port gives nothing.
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return std::nullopt;
    std::string_view host = hp.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    if (hp.substr(close + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return host;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hp.substr(0, colon);
  // A second colon means a bare IPv6 address such as "::1", whose last group must not be taken for
  // a port.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  if (hp.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

SniffResult sniffHello(std::string_view data, const std::optional<core::Error>& readError) {
  if (data.size() < 5) return needMore(readError, "read the TLS record");
  // The length is big-endian: bytes 2 and 0 mean 512, so 517 bytes are needed in all. The casts
  // keep bytes above 127 from becoming negative.
  size_t length = (static_cast<unsigned char>(data[3]) << 8) | static_cast<unsigned char>(data[4]);
  if (length > kMaxHelloRecord) return failed(core::Error("the TLS hello is too large"));
  if (data.size() < 5 + length) return needMore(readError, "read the TLS hello");
  // A malformed hello or one without a name ends as Done with an empty name, not as Failed.
  return done(serverNameFromHello(data.substr(5, length)));
}

SniffResult sniffRequest(std::string_view data, const std::optional<core::Error>& readError) {
  size_t kept = 0;
  while (kept < kSniffBufferSize) {
    // Only complete lines are judged, so a Host value cut short by a partial read is not taken for
    // the full name.
    auto nl = data.find('\n', kept);
    if (nl == std::string_view::npos) {
      // The buffer cannot grow past its size, so a full one without the header is a refusal.
      if (data.size() >= kSniffBufferSize) break;
      return needMore(readError, "read the request");
    }
    std::string_view line = data.substr(kept, nl + 1 - kept);
    kept = nl + 1;
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\r' || bare.back() == '\n')) bare.remove_suffix(1);
    // A blank line ends the headers, so text in the request body is not searched.
    if (bare.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !core::equalFold(line.substr(0, colon), "host"))
      continue;
    return done(hostFromHeaderValue(line.substr(colon + 1)));
  }
  return failed(core::Error("the request names no host"));
}

uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                               static_cast<unsigned char>(s[at + 1]));
}

}  // namespace

std::string hostFromHeaderValue(std::string_view value) {
  std::string_view host = trimSpace(value);
  // "example.com:80" becomes "example.com". "[::1]" has no port and fails the split, so the loops
  // below take off its brackets.
  if (auto h = splitHost(host)) host = *h;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

SniffResult sniffName(std::string_view data, const std::optional<core::Error>& readError) {
  if (data.empty()) return needMore(readError, "read the connection");
  if (static_cast<unsigned char>(data[0]) == kHandshakeRecord) return sniffHello(data, readError);
  return sniffRequest(data, readError);
}

std::string serverNameFromHello(std::string_view body) {
  // Handshake type 1 (client hello), 4 bytes of header, 2 of version and 32 of random.
  if (body.size() < 38 || static_cast<unsigned char>(body[0]) != 1) return {};
  size_t pos = 38;
  // Session identifier (1-byte length), cipher suites (2), compression methods (1).
  for (size_t width : {1, 2, 1}) {
    if (pos + width > body.size()) return {};
    // With pos at 38 and a session identifier of 32 bytes, pos moves to 38 + 1 + 32 = 71.
    size_t len = width == 1 ? static_cast<unsigned char>(body[pos]) : be16(body, pos);
    pos += width + len;
    if (pos > body.size()) return {};
  }
  if (body.size() - pos < 2) return {};
  size_t extLen = be16(body, pos);
  pos += 2;
  // An extension list that claims more bytes than the body holds is read up to the body's end.
  size_t end = pos + std::min(extLen, body.size() - pos);
  // Each extension starts with 2 bytes of type and 2 of length. The check on dataLen keeps pos
  // from passing end, so the subtraction cannot wrap.
  while (end - pos > 3) {
    uint16_t type = be16(body, pos);
    size_t dataLen = be16(body, pos + 2);
    pos += 4;
    if (dataLen > end - pos) return {};
    if (type == 0) {
      // Type 0 is the server name: 2 bytes of list length, 1 of name type and 2 of name length
      // come before the name. An 11-byte name therefore needs dataLen of at least 16.
      if (dataLen < 5) return {};
      size_t nameLen = be16(body, pos + 3);
      if (dataLen < 5 + nameLen) return {};
      return std::string(body.substr(pos + 5, nameLen));
    }
    pos += dataLen;
  }
  return {};
}

}  // namespace jelbo::sandbox
