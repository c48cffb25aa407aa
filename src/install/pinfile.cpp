/*
 * Sorts a file of PEM public keys into two PEM texts, one for snapshots and one for commands.
 * splitPinFile asks nextBlock for one block after another, lets classify decide from the decoded
 * key what it is for, and appends the block, re-encoded by encodePem, to the matching text. The
 * first key that classify refuses ends the whole split with an error, so no partial result comes
 * back. readPinFile adds the file reading, the flag's name in messages and the check that snapshot
 * keys come with a command key.
 */
#include <map>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/files.hpp"
#include "install/install.hpp"
#include "kube/config.hpp"

namespace jelbo::install {

namespace {

struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
};

// One line without its newline and trailing blanks, and what follows it.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  size_t nl = data.find('\n');
  std::string_view line = data, rest;
  if (nl != std::string_view::npos) {
    line = data.substr(0, nl);
    rest = data.substr(nl + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return {line, rest};
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next PEM block in `data` and the bytes after it; text before a block is skipped, and a
// malformed block is passed over like any other text.
std::optional<PemBlock> nextBlock(std::string_view data, std::string_view& restOut) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  // The leading newline makes the END marker count only at the start of a line.
  constexpr std::string_view kEnd = "\n-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = data;
  while (true) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else if (size_t at = rest.find("\n-----BEGIN "); at != std::string_view::npos) {
      rest.remove_prefix(at + 1 + kBegin.size());
    } else {
      return std::nullopt;
    }
    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    // rest is already past the BEGIN line, so each continue from here on resumes the search
    // further along and the loop ends.
    if (!typeLine.ends_with(kDashes)) continue;
    typeLine.remove_suffix(kDashes.size());
    PemBlock block;
    block.type = std::string(typeLine);

    bool truncated = false;
    while (true) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = getLine(rest);
      size_t colon = line.find(':');
      // The first line without a colon belongs to the body, so rest stays in front of it.
      if (colon == std::string_view::npos) break;
      block.headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                                 std::string(trimBlanks(line.substr(colon + 1))));
      rest = next;
    }
    if (truncated) return std::nullopt;

    size_t endIndex, trailerIndex;
    // An empty body puts the END line directly after the BEGIN line, where the newline that kEnd
    // starts with is already consumed. Matching kEnd without it gives a trailerIndex of 9, against
    // endIndex plus 10 below.
    if (block.headers.empty() && rest.starts_with(kEnd.substr(1))) {
      endIndex = 0;
      trailerIndex = kEnd.size() - 1;
    } else {
      endIndex = rest.find(kEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailerIndex);
    size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    // trailer is exactly as long as the type plus five dashes, 15 characters for "PUBLIC KEY", so
    // these two tests together demand the same type as on the BEGIN line.
    if (!trailer.starts_with(typeLine) || !trailer.ends_with(kDashes)) continue;
    if (!getLine(restOfEndLine).first.empty()) continue;

    std::string b64;
    for (char c : rest.substr(0, endIndex))
      if (c != ' ' && c != '\t') b64 += c;
    auto decoded = kube::decodeBase64(b64);
    if (!decoded) continue;
    block.bytes = std::move(*decoded);
    // With a body, endIndex plus 9 lands on the last character of kEnd; with an empty one it lands
    // just past the marker. Either way getLine drops the remainder of the END line.
    restOut = getLine(rest.substr(endIndex + kEnd.size() - 1)).second;
    return block;
  }
}

std::string encodePem(const PemBlock& b) {
  std::string out = "-----BEGIN " + b.type + "-----\n";
  if (!b.headers.empty()) {
    // Proc-Type first, then the rest in sorted order, then a blank line.
    std::map<std::string, std::string> sorted;
    // A repeated header other than Proc-Type keeps its last value, since the map holds one entry
    // per name.
    for (const auto& [k, v] : b.headers) {
      if (k == "Proc-Type")
        out += k + ": " + v + "\n";
      else
        sorted[k] = v;
    }
    for (const auto& [k, v] : sorted) out += k + ": " + v + "\n";
    out += "\n";
  }
  std::string b64 = kube::encodeBase64(b.bytes);
  // Body lines hold up to 64 characters: the 124 of a usual 91-byte P-256 key make lines of 64 and
  // 60.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + b.type + "-----\n";
  return out;
}

enum class KeyClass { Snapshot, Command };

// The PEM label is not looked at: the DER content alone decides the class.
core::Result<KeyClass> classify(const std::string& der) {
  auto parseError = [](std::string_view why) {
    return core::fail(core::Error::wrapping(fmt::format("{}: {}", ErrPinFile.text, why),
                                            {core::Error(ErrPinFile)}));
  };
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  // d2i_PUBKEY moves p past the bytes it parsed, which lets the check below find data after the
  // key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  if (!key) return parseError("x509: failed to parse public key");
  if (p != end) return parseError("x509: trailing data after ASN.1 of public-key");
  int id = EVP_PKEY_get_base_id(key.get());
  switch (id) {
    case EVP_PKEY_ED25519:
      return KeyClass::Command;
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1)
        return parseError("x509: unsupported elliptic curve");
      std::string_view name(group, len);
      // prime256v1 is OpenSSL's name for P-256.
      if (name == "prime256v1") return KeyClass::Snapshot;
      if (name == "secp224r1" || name == "secp384r1" || name == "secp521r1")
        return core::fail(core::wrapw(ErrPinFile, "%w: a key is of another curve"));
      return parseError("x509: unsupported elliptic curve");
    }
    case EVP_PKEY_RSA:
    case EVP_PKEY_DSA:
    case EVP_PKEY_X25519:
      return core::fail(core::wrapw(ErrPinFile, "%w: a key is of another type"));
    default:
      return parseError("x509: unknown public key algorithm");
  }
}

bool onlyWhiteSpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

}  // namespace

core::Result<PinKeys> splitPinFile(std::string_view data) {
  PinKeys keys;
  int taken = 0;
  std::string_view rest = data;
  while (true) {
    std::string_view after;
    auto block = nextBlock(rest, after);
    if (!block) break;
    rest = after;
    KeyClass cls = TRY(classify(block->bytes));
    (cls == KeyClass::Command ? keys.commandKeys : keys.snapshotKeys) += encodePem(*block);
    ++taken;
  }
  // taken catches a file without a block, the empty file included. What follows the last good
  // block must be white space; a malformed block there is still in rest and fails too.
  if (taken == 0 || !onlyWhiteSpace(rest)) return core::fail(ErrPinFile);
  return keys;
}

core::Result<PinKeys> readPinFile(const std::string& path, bool allowUnpinned) {
  auto data = core::readFile(path);
  if (!data) return core::fail(core::wrapw(data.error(), "read --snapshot-keys-file: %w"));
  auto keys = splitPinFile(*data);
  if (!keys) return core::fail(core::wrapw(keys.error(), "--snapshot-keys-file: %w"));
  // A file with command keys alone passes.
  if (!keys->snapshotKeys.empty() && keys->commandKeys.empty() && !allowUnpinned)
    return core::fail(core::Error(
        "--snapshot-keys-file holds snapshot keys and no command key, which leaves commands "
        "(exec, restarts, scales) trusted to whatever key the server announces; use the file "
        "`jelbo snapshot-keys public` writes (it has both), or pass --allow-unpinned-commands "
        "to accept that"));
  return keys;
}

}  // namespace jelbo::install
