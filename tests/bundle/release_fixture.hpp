// A release published in a registry in memory, and helpers that write and open bundles of it.
#pragma once

#include <fcntl.h>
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
    // mkdtemp fills in the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/jelbo-bundle-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~BundleDir() {
    // Given an error_code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, just like an empty file, so a test that
// must tell them apart has to check for the file itself.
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
  // The predicate goes in as it is and must already be JSON text; the type is put between quotes
  // without escaping.
  std::string statement = R"({"_type":"https://in-toto.io/Statement/v1","predicateType":")" +
                          predicateType + R"(","predicate":)" + predicate + "}";
  // Standard base64 by hand (tests must not trust the decoder they test).
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  std::size_t i = 0;
  // Three bytes become one 24-bit number, cut into four 6-bit indexes from the top. The
  // statement's first bytes, {"_ (7B 22 5F), give 30, 50, 9 and 31, so "eyJf". The unsigned char
  // casts keep bytes from 80 up from being sign-extended over their neighbours.
  for (; i + 2 < statement.size(); i += 3) {
    unsigned v = (unsigned char)statement[i] << 16 | (unsigned char)statement[i + 1] << 8 |
                 (unsigned char)statement[i + 2];
    for (int k = 18; k >= 0; k -= 6) b64 += tbl[(v >> k) & 63];
  }
  // One byte left over fills two characters and takes "==", two bytes fill three and take "="; a
  // length divisible by three enters neither branch.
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
  // The config and the layer are stored in the same repository as the manifest, so that both of
  // its descriptors point at content that is there.
  std::string config = "{}";
  reg.addBlob(repo, config);
  m["config"] = FakeRegistry::desc("application/vnd.oci.empty.v1+json", config);
  reg.addBlob(repo, layer);
  m["layers"] = {FakeRegistry::desc("application/vnd.dsse.envelope.v1+json", layer)};
  return reg.addManifest(repo, m.dump(), kOCIManifestType, tag);
}

// Creates a bundle at `path` as the command does, through an ArchiveFile.
inline core::Result<BundleManifest> createFile(const std::string& path, std::string_view version,
                                               std::vector<Component> comps, Registry& reg,
                                               Progress* progress,
                                               const ToolchainInput* tools = nullptr) {
  // O_TRUNC lets a test write to the same path again. The descriptor is closed here once Create
  // has returned, whether or not it succeeded.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::Error("open " + path));
  ArchiveFile f(fd, path);
  auto m = Create(core::Context(), version, std::move(comps), f, reg, progress, tools);
  ::close(fd);
  return m;
}

class ReleaseTest : public ::testing::Test {
 protected:
  // Publishes every release component at `version` with one or two small layers each.
  void publish(const std::string& version = "1.4.0") {
    auto comps = ReleaseComponents(kNS, version, "");
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // with digests unfilled.
    ASSERT_TRUE(comps);
    for (const Component& c : *comps) {
      auto ref = src.parseReference(c.source);
      digests[c.name] =
          src.addImage(ref->repository, ref->tag, {"layer of " + c.name, "shared base layer"});
    }
  }

  struct ServerIndex {
    std::string top, amd, arm, win;
  };
  // Publishes the server as an index of two platforms and a third image whose only layer stays
  // at its external location.
  ServerIndex publishServerIndex() {
    const std::string repo = "src.test/jelbo/jelbo-server";
    ServerIndex x;
    x.amd = src.addImage(repo, "", {"amd64 layer", "shared base layer"});
    x.arm = src.addImage(repo, "", {"arm64 layer", "shared base layer"});
    nlohmann::ordered_json foreign;
    foreign["schemaVersion"] = 2;
    foreign["mediaType"] = kOCIManifestType;
    src.addBlob(repo, "{}");
    foreign["config"] = FakeRegistry::desc("application/vnd.oci.image.config.v1+json", "{}");
    // The descriptor is computed from this text, but no addBlob stores the text in the repository
    // as was done for the config.
    auto ext = FakeRegistry::desc("application/vnd.oci.image.layer.v1.tar", "not carried");
    ext["urls"] = {"https://example.invalid/layer"};
    foreign["layers"] = {ext};
    x.win = src.addManifest(repo, foreign.dump(), kOCIManifestType);
    nlohmann::ordered_json idx;
    idx["schemaVersion"] = 2;
    idx["mediaType"] = kOCIIndexType;
    idx["manifests"] = nlohmann::ordered_json::array();
    // The images have to be added before the index, because their digests and the sizes of their
    // stored manifests go into it.
    for (const std::string& d : {x.amd, x.arm, x.win})
      idx["manifests"].push_back({{"mediaType", kOCIManifestType},
                                  {"digest", d},
                                  {"size", src.manifestBytes(repo, d).size()}});
    x.top = src.addManifest(repo, idx.dump(), kOCIIndexType, "1.4.0");
    return x;
  }

  // Creates a bundle into `path`; the error when creation fails.
  core::Result<BundleManifest> create(const std::string& path, std::vector<Component> comps,
                                      const ToolchainInput* tools = nullptr) {
    // Collects the progress text of this one call; progressLines is replaced each time, also when
    // creation fails. The version is passed with a leading v, while the components from release()
    // carry the tag 1.4.0.
    std::ostringstream progressText;
    auto progress = plainProgress(progressText);
    auto m = createFile(path, "v1.4.0", std::move(comps), src, progress.get(), tools);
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
