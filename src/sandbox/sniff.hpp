// Finding the host a connection is meant for from its first bytes: the server name of a TLS
// client hello, or the Host header of an HTTP request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::sandbox {

// At most this many bytes of a connection are read while sniffing, so a TLS hello record larger
// than 16,379 bytes, or HTTP headers with the Host line past 16 KiB, are refused.
inline constexpr size_t kSniffBufferSize = 16384;

struct SniffResult {
  enum class State { NeedMore, Done, Failed };
  State state = State::NeedMore;
  std::string name;                  // Done: the sniffed name, possibly empty
  std::optional<core::Error> error;  // Failed: why
};

// Looks at everything read from a connection so far (`data`, at most kSniffBufferSize bytes).
// `readError` is set once the connection can give no more bytes (end of stream, time-out); with
// it the result is never NeedMore.
SniffResult sniffName(std::string_view data, const std::optional<core::Error>& readError);

// The server name of a TLS client hello, given the handshake record's body (the bytes after its
// 5-byte record header); empty when there is none or the hello is malformed.
std::string serverNameFromHello(std::string_view body);

// The name of an HTTP Host header value: surrounding blanks removed, a port dropped, brackets
// around an IPv6 address removed.
std::string hostFromHeaderValue(std::string_view value);

}  // namespace jelbo::sandbox
