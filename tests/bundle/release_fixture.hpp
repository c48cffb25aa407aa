// A release published in a registry in memory, and helpers that write and open bundles of it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bundle/bundle.hpp"
#include "bundle/fake_registry.hpp"

namespace jelbo::bundle::testing {

inline const char* kNS = "src.test/jelbo";

class BundleDir {
 public:
  BundleDir() {
    char tmpl[] = "/tmp/jelbo-bundle-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~BundleDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A base64 DSSE envelope whose in-toto statement carries `predicate` under `predicateType`.
inline std::string envelope(const std::string& predicateType, const std::string& predicate) {
  std::string statement = R"({"_type":"https://in-toto.io/Statement/v1","predicateType":")" +
                          predicateType + R"(","predicate":)" + predicate + "}";
  // Standard base64 by hand (tests must not trust the decoder they test).
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  std::size_t i = 0;
  for (; i + 2 < statement.size(); i += 3) {
    unsigned v = (unsigned char)statement[i] << 16 | (unsigned char)statement[i + 1] << 8 |
                 (unsigned char)statement[i + 2];
    for (int k = 18; k >= 0; k -= 6) b64 += tbl[(v >> k) & 63];
  }
  if (statement.size() - i == 1) {
    unsigned v = (unsigned char)statement[i] << 16;
    b64 += tbl[(v >> 18) & 63];
    b64 += tbl[(v >> 12) & 63];
    b64 += "==";
  } else if (statement.size() - i == 2) {
    unsigned v = (unsigned char)statement[i] << 16 | (unsigned char)statement[i + 1] << 8;
    b64 += tbl[(v >> 18) & 63];
    b64 += tbl[(v >> 12) & 63];
    b64 += tbl[(v >> 6) & 63];
    b64 += "=";
  }
  return R"({"payloadType":"application/vnd.in-toto+json","payload":")" + b64 +
         R"(","signatures":[]})";
}

// An attestation manifest with one DSSE layer.
inline std::string addAttestation(FakeRegistry& reg, const std::string& repo,
                                  const std::string& layer, const std::string& tag = {}) {
  nlohmann::ordered_json m;
  m["schemaVersion"] = 2;
  m["mediaType"] = kOCIManifestType;
  std::string config = "{}";
  reg.addBlob(repo, config);
  m["config"] = FakeRegistry::desc("application/vnd.oci.empty.v1+json", config);
  reg.addBlob(repo, layer);
  m["layers"] = {FakeRegistry::desc("application/vnd.dsse.envelope.v1+json", layer)};
  return reg.addManifest(repo, m.dump(), kOCIManifestType, tag);
}

class ReleaseTest : public ::testing::Test {
 protected:
  // Publishes every release component at `version` with one or two small layers each.
  void publish(const std::string& version = "1.4.0") {
    auto comps = ReleaseComponents(kNS, version, "");
    ASSERT_TRUE(comps);
    for (const Component& c : *comps) {
      auto ref = src.parseReference(c.source);
      digests[c.name] =
          src.addImage(ref->repository, ref->tag, {"layer of " + c.name, "shared base layer"});
    }
  }

  // Creates a bundle into `path`; the error when creation fails.
  core::Result<BundleManifest> create(const std::string& path, std::vector<Component> comps,
                                      const ToolchainInput* tools = nullptr) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::ostringstream progressText;
    auto progress = plainProgress(progressText);
    auto m = Create(
        core::Context(), "v1.4.0", std::move(comps),
        [&](std::string_view d) -> core::Status {
          f.write(d.data(), static_cast<std::streamsize>(d.size()));
          if (!f) return core::fail(core::Error("write failed"));
          return {};
        },
        src, progress.get(), tools);
    f.close();
    progressLines = progressText.str();
    return m;
  }

  std::vector<Component> release() { return *ReleaseComponents(kNS, "1.4.0", ""); }

  FakeRegistry src;
  BundleDir dir;
  std::map<std::string, std::string> digests;
  std::string progressLines;
};

}  // namespace jelbo::bundle::testing
