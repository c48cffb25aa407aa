/*
 * Checks how an agent manifest is read, validated, queried and hashed. The parsing tests take a
 * fresh valid document, change one spot through pkg() or art(), write it out as text and give that
 * to Parse, then compare the whole error text and the error kinds it matches. The query and hash
 * tests fill the structures directly, without Parse. Because texts and hashes are compared
 * exactly, a change of wording, of the order of checks or of the encoding shows up here.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "agentmanifest/keys.hpp"
#include "agentmanifest/manifest.hpp"
#include "core/digest.hpp"

namespace jelbo::agentmanifest {
namespace {

using Doc = nlohmann::ordered_json;

// Has the form of a SHA-256 in hex, 64 lowercase digits, which is all that Parse can check without
// the file.
const std::string kSha(64, 'a');

// A small valid document: one agent, one version, one platform.
Doc validDoc() {
  // The text is parsed anew on each call, so a change made for one case does not reach the next.
  // The expected messages below name this agent, version and platform, so they must change
  // together.
  return Doc::parse(R"({
    "schema": 1, "sequence": 7, "generated": "2026-11-02",
    "agents": {"coder": {"recommended": "1.2.0", "versions": {"1.2.0": {
      "released": "2026-11-01",
      "platforms": {"linux/amd64": {
        "artifacts": [{"url": "https://dl.example/coder.tgz", "sha256": ")" +
                    kSha + R"(", "size": 10, "dest": "lib/", "strip": 1, "kind": "tgz"}],
        "bin": {"coder": "bin/coder"}, "path": ["bin"], "env": {"CODER_HOME": "."}}}}}}}})");
}

// Returns a reference into d, so assigning to it changes the document itself. operator[] creates
// members that are missing, so a misspelt key here would add to the document instead of failing.
Doc& pkg(Doc& d) {
  return d["agents"]["coder"]["versions"]["1.2.0"]["platforms"]["linux/amd64"];
}
Doc& art(Doc& d) {
  return pkg(d)["artifacts"][0];
}

TEST(Parse, ValidDocument) {
  auto m = Parse(validDoc().dump());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->schema, 1);
  EXPECT_EQ(m->sequence, 7);
  auto p = m->Lookup("coder", "1.2.0", "linux/amd64");
  ASSERT_TRUE(p);
  // Must stop the test when it fails, because the next lines index the first artifact.
  ASSERT_EQ(p->artifacts.size(), 1u);
  EXPECT_EQ(p->artifacts[0].strip, 1);
  EXPECT_EQ(p->artifacts[0].dest, "lib/");
  EXPECT_EQ(p->bin.at("coder"), "bin/coder");
  EXPECT_EQ(p->env.at("CODER_HOME"), ".");
}

// Documents that are refused while reading the JSON, before the rules are checked.
TEST(Parse, RefusesMalformedJson) {
  const std::string base = validDoc().dump();
  struct Case {
    std::string label, doc, want;
  };
  const std::vector<Case> cases = {
      {"repeated agent", R"({"schema":1,"agents":{"a":{"recommended":"1","versions":{}},"a":{}}})",
       R"(the agent manifest is not valid: the agent manifest is not valid: the key "a" is repeated)"},
      {"repeated deep key, also when escaped",
       R"({"schema":1,"agents":{"a":{"versions":{"1":{"platforms":{"linux/amd64":{"bin":{"x":"a","\u0078":"b"}}}}}}}})",
       R"(the agent manifest is not valid: the agent manifest is not valid: the key "x" is repeated)"},
      {"two documents", base + base,
       "the agent manifest is not valid: the agent manifest is not valid: data after the value"},
      {"trailing garbage", base + " x",
       "the agent manifest is not valid: the agent manifest is not valid: data after the value"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.doc);
    ASSERT_FALSE(m) << c.label;
    EXPECT_EQ(m.error().text(), c.want) << c.label;
    EXPECT_TRUE(core::is(m.error(), ErrInvalid)) << c.label;
    EXPECT_TRUE(core::is(m.error(), ErrMalformed)) << c.label;
  }
  // Whitespace after the value is fine.
  EXPECT_TRUE(Parse(base + " \n"));

  // Nothing at all, a document cut short and a syntax error. The cut takes the last three closing
  // braces, so objects stay open. Only the start of the message is compared.
  for (std::string doc : {std::string(""), base.substr(0, base.size() - 3), std::string("{,}")}) {
    auto m = Parse(doc);
    ASSERT_FALSE(m) << doc;
    EXPECT_TRUE(m.error().text().starts_with("the agent manifest is not valid: read: "))
        << m.error().text();
    EXPECT_TRUE(core::is(m.error(), ErrInvalid));
  }
}

TEST(Parse, RefusesUnknownMembersAndWrongTypes) {
  struct Case {
    std::string label;
    std::function<void(Doc&)> change;
    std::string want;  // the text after "the agent manifest is not valid: "
  };
  // The place in a message is built from member names joined by dots, with list positions in
  // brackets counted from 0, as in artifacts[0].size. An unknown member at the top has no place in
  // front, and a wrong type of the whole value is reported for "the document".
  const std::vector<Case> cases = {
      {"top level", [](Doc& d) { d["extra"] = 1; }, R"(unknown member "extra")"},
      {"artifact", [](Doc& d) { art(d)["mode"] = "x"; },
       R"(agents.coder.versions.1.2.0.platforms.linux/amd64.artifacts[0]: unknown member "mode")"},
      {"case matters", [](Doc& d) { d["Schema"] = 1; }, R"(unknown member "Schema")"},
      {"text for an integer", [](Doc& d) { d["schema"] = "1"; },
       "schema: want an integer, found text"},
      {"fraction for an integer", [](Doc& d) { art(d)["size"] = 1.5; },
       "agents.coder.versions.1.2.0.platforms.linux/amd64.artifacts[0].size: want an integer, "
       "found a fraction"},
      {"list for a map", [](Doc& d) { pkg(d)["bin"] = Doc::array(); },
       "agents.coder.versions.1.2.0.platforms.linux/amd64.bin: want an object, found a list"},
      {"not an object", [](Doc& d) { d = Doc::array(); },
       "the document: want an object, found a list"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so one case cannot hide or cause the error of another.
    Doc d = validDoc();
    c.change(d);
    auto m = Parse(d.dump());
    ASSERT_FALSE(m) << c.label;
    EXPECT_EQ(m.error().text(), "the agent manifest is not valid: " + c.want) << c.label;
    EXPECT_TRUE(core::is(m.error(), ErrInvalid)) << c.label;
  }
}

TEST(Parse, ValidationMessages) {
  struct Case {
    std::string label;
    std::function<void(Doc&)> change;
    std::string want;      // empty: accepted
    bool package = false;  // a package rule: also ErrMalformed
  };
  // v opens every refusal. A broken package rule is reported with its place and then the same
  // words again, so "no files" reads in full: the agent manifest is not valid: coder 1.2.0
  // linux/amd64: the agent manifest is not valid: no files.
  const std::string v = "the agent manifest is not valid: ";
  const std::string p = v + "coder 1.2.0 linux/amd64: " + v;
  // A JSON null is not a type error here: a null document reads as schema 0, and a null agent,
  // version or package is refused under its own name. Texts from the document are quoted with
  // escapes, so the dest a\b appears as "a\\b" in the message.
  const std::vector<Case> cases = {
      {"schema 2", [](Doc& d) { d["schema"] = 2; }, v + "schema 2, this code reads 1"},
      {"null document", [](Doc& d) { d = nullptr; }, v + "schema 0, this code reads 1"},
      {"agent name", [](Doc& d) { d["agents"]["Coder"] = d["agents"]["coder"]; },
       v + R"(agent "Coder")"},
      {"null agent", [](Doc& d) { d["agents"]["coder"] = nullptr; }, v + R"(agent "coder")"},
      {"recommended missing", [](Doc& d) { d["agents"]["coder"]["recommended"] = "9"; },
       v + R"(coder recommends "9", which is not one of its versions)"},
      {"version key", [](Doc& d) { d["agents"]["coder"]["versions"][".."] = Doc::object(); },
       v + R"(coder version "..")"},
      {"null version", [](Doc& d) { d["agents"]["coder"]["versions"]["1.2.0"] = nullptr; },
       v + R"(coder version "1.2.0")"},
      {"32-bit platform",
       [](Doc& d) { d["agents"]["coder"]["versions"]["1.2.0"]["platforms"]["linux/386"] = pkg(d); },
       v + R"(coder 1.2.0 platform "linux/386")"},
      {"other system",
       [](Doc& d) {
         // The package is a copy of the valid one, so the name of the platform is the only thing
         // left to refuse.
         d["agents"]["coder"]["versions"]["1.2.0"]["platforms"]["darwin/arm64"] = pkg(d);
       },
       v + R"(coder 1.2.0 platform "darwin/arm64")"},
      {"null package", [](Doc& d) { pkg(d) = nullptr; },
       v + R"(coder 1.2.0 platform "linux/amd64")"},
      {"no files", [](Doc& d) { pkg(d)["artifacts"] = Doc::array(); }, p + "no files", true},
      {"url in capitals", [](Doc& d) { art(d)["url"] = "HTTPS://dl.example/x"; },
       p + R"(file 0: "HTTPS://dl.example/x" is not an address)", true},
      {"url without slashes", [](Doc& d) { art(d)["url"] = "file:/x"; },
       p + R"(file 0: "file:/x" is not an address)", true},
      {"file url", [](Doc& d) { art(d)["url"] = "file:///srv/x.tgz"; }, ""},
      {"sha256 in capitals", [](Doc& d) { art(d)["sha256"] = std::string(64, 'A'); },
       p + "file 0: the sha256 is not 64 hex digits", true},
      {"sha256 short", [](Doc& d) { art(d)["sha256"] = std::string(63, 'a'); },
       p + "file 0: the sha256 is not 64 hex digits", true},
      {"no size", [](Doc& d) { art(d)["size"] = 0; }, p + "file 0: no size", true},
      {"kind", [](Doc& d) { art(d)["kind"] = "zip"; }, p + R"(file 0: kind "zip")", true},
      {"dest up", [](Doc& d) { art(d)["dest"] = "../x"; },
       p + R"(file 0: dest "../x" leaves the install directory)", true},
      {"dest absolute", [](Doc& d) { art(d)["dest"] = "/x"; },
       p + R"(file 0: dest "/x" leaves the install directory)", true},
      {"dest backslash", [](Doc& d) { art(d)["dest"] = "a\\b"; },
       p + R"(file 0: dest "a\\b" leaves the install directory)", true},
      {"strip -1", [](Doc& d) { art(d)["strip"] = -1; }, p + "file 0: strip -1", true},
      {"strip 5", [](Doc& d) { art(d)["strip"] = 5; }, p + "file 0: strip 5", true},
      {"second file counts from 0",
       [](Doc& d) {
         // The second file starts as a copy of the valid first one and only its size is broken, so
         // the message must say file 1. A size of -1 is refused with the same words as 0.
         pkg(d)["artifacts"].push_back(art(d));
         pkg(d)["artifacts"][1]["size"] = -1;
       },
       p + "file 1: no size", true},
      {"url checked before size",
       [](Doc& d) {
         // Two rules are broken at once and one is reported, which fixes the order of the checks:
         // the address comes before the size.
         art(d)["url"] = "ftp://x";
         art(d)["size"] = 0;
       },
       p + R"(file 0: "ftp://x" is not an address)", true},
      {"command name", [](Doc& d) { pkg(d)["bin"]["-x"] = "bin/x"; },
       p + R"(command "-x" at "bin/x")", true},
      {"command path", [](Doc& d) { pkg(d)["bin"]["x"] = "bin/../../x"; },
       p + R"(command "x" at "bin/../../x")", true},
      {"no command", [](Doc& d) { pkg(d)["bin"] = Doc::object(); }, p + "no command", true},
      {"path entry", [](Doc& d) { pkg(d)["path"].push_back("./bin"); },
       p + R"(path "./bin" leaves the install directory)", true},
      {"no released, no path, no env, no strip",
       [](Doc& d) {
         // Leaves out the optional members together; the document must still be accepted.
         d["agents"]["coder"]["versions"]["1.2.0"].erase("released");
         pkg(d).erase("path");
         pkg(d).erase("env");
         art(d).erase("strip");
       },
       ""},
  };
  for (const auto& c : cases) {
    Doc d = validDoc();
    c.change(d);
    auto m = Parse(d.dump());
    if (c.want.empty()) {
      // The error is read only if the check fails, since gtest evaluates the message just then.
      EXPECT_TRUE(m) << c.label << ": " << m.error().text();
      continue;
    }
    ASSERT_FALSE(m) << c.label;
    EXPECT_EQ(m.error().text(), c.want) << c.label;
    EXPECT_TRUE(core::is(m.error(), ErrInvalid)) << c.label;
    // Compares in both directions: package rules must match ErrMalformed, and the other refusals
    // must not.
    EXPECT_EQ(core::is(m.error(), ErrMalformed), c.package) << c.label;
  }
}

TEST(SafeRel, Paths) {
  // The results fit a rule that drops one trailing slash and then looks at each part: "a/" passes,
  // while "a//" still has an empty part. ".." is refused even where the path would stay inside, as
  // in "a/../b", but "a..b" is an ordinary name. "." passes only as the whole path. The length 3
  // keeps the NUL byte in the text, which would otherwise end at "a".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"bin", true},      {"bin/coder", true}, {"lib/", true},
      {".", true},        {"a..b/c", true},    {"", false},
      {"/bin", false},    {"..", false},       {"../x", false},
      {"a/../..", false}, {"a/../b", false},   {"./a", false},
      {"a//b", false},    {"a/", true},        {"a//", false},
      {"a/.", false},     {"a\\b", false},     {std::string("a\0b", 3), false},
      {"./", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(SafeRel(path), want) << path;
}

TEST(ValidVersion, Versions) {
  // The last two cases mark the limit: 64 characters pass and 65 do not. A dot or a dash is fine
  // inside a version but not as its first character.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.2.0", true},
      {"1.2.0+build.5", true},
      {"v2_rc-1", true},
      {"0", true},
      {".", false},
      {"..", false},
      {".1", false},
      {"", false},
      {"1/2", false},
      {"-1", false},
      {std::string(64, '1'), true},
      {std::string(65, '1'), false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ValidVersion(v), want) << v;
}

TEST(Manifest, Queries) {
  Manifest m;
  m.agents["coder"].recommended = "b";
  auto& vs = m.agents["coder"].versions;
  vs["a"].released = "2026-11-10";
  vs["b"].released = "2026-11-02";
  // operator[] alone creates the entry, so c and d exist without a release date.
  vs["c"];
  vs["d"];
  // This package has a command but no files. Parse would refuse it, yet Lookup finds it, because
  // it only searches.
  vs["b"].platforms["linux/amd64"].bin["x"] = "x";

  // Newest release first, then the versions without a date, and those in descending order of name:
  // a is from the 10th, b from the 2nd, and d comes before c.
  EXPECT_EQ(m.VersionsOf("coder"), (std::vector<std::string>{"a", "b", "d", "c"}));
  EXPECT_TRUE(m.VersionsOf("other").empty());
  EXPECT_EQ(m.Recommended("coder"), "b");
  // For an unknown agent or version these queries return an empty value instead of an error;
  // Lookup is the one that fails.
  EXPECT_EQ(m.Recommended("other"), "");
  EXPECT_EQ(m.VersionHash("coder", "zz"), "");
  EXPECT_EQ(m.VersionHash("other", "b"), "");
  EXPECT_EQ(m.VersionHash("coder", "b"), vs["b"].Hash());

  EXPECT_TRUE(m.Lookup("coder", "b", "linux/amd64"));
  struct Case {
    std::string agent, version, platform, want;
  };
  // Each case misses one step later than the one before: the agent, the version, the platform. The
  // message names the request as far as the step that failed.
  const std::vector<Case> cases = {
      {"nobody", "b", "linux/amd64", R"(not in the agent manifest: agent "nobody")"},
      {"coder", "zz", "linux/amd64", "not in the agent manifest: coder zz"},
      {"coder", "b", "linux/arm64", "not in the agent manifest: coder b for linux/arm64"},
  };
  for (const auto& c : cases) {
    auto p = m.Lookup(c.agent, c.version, c.platform);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.want);
    EXPECT_TRUE(core::is(p.error(), ErrNotInManifest));
  }
}

// The canonical text is written out by hand here; the hashes are of those texts.
TEST(Hash, CanonicalEncoding) {
  using core::sha256Hex;
  struct Case {
    std::string label;
    Package pkg;
    std::string want;
  };
  Package full;
  // The fields are url, sha256, size, dest, strip and kind. The second file leaves the last three
  // empty or zero, and they must then be absent from the text.
  full.artifacts = {{"https://x/<a>&b", kSha, 5, "d/", 2, "tgz"},
                    {"file:///f", kSha, 1, "", 0, ""}};
  // Given out of order on purpose: the text must list B, a, z, which is byte order with capitals
  // first.
  full.bin = {{"z", "bin/z"}, {"B", "b"}, {"a", "a"}};
  full.path = {"p1", "p2"};
  full.env = {{"K", "line\nret\rtab\t\x01\b\"q\\"},
              {"U", "\xe2\x80\xa8|\xe2\x80\xa9|\xff|\xc3\xa9"}};
  Package bare;
  // Without commands, bin is written as null, but an empty path or env is left out. The hash
  // depends on this difference.
  bare.artifacts = {{"http://h/x", kSha, 3, "", 0, ""}};
  const std::vector<Case> cases = {
      {"every member", full,
       R"({"artifacts":[{"url":"https://x/\u003ca\u003e\u0026b","sha256":")" + kSha +
           R"(","size":5,"dest":"d/","strip":2,"kind":"tgz"},{"url":"file:///f","sha256":")" +
           kSha +
           R"(","size":1}],"bin":{"B":"b","a":"a","z":"bin/z"},"path":["p1","p2"],)"
           R"("env":{"K":"line\nret\rtab\t\u0001\u0008\"q\\","U":"\u2028|\u2029|\ufffd|)"
           "\xc3\xa9"
           R"("}})"},
      {"empty env and absent bin", bare,
       R"({"artifacts":[{"url":"http://h/x","sha256":")" + kSha + R"(","size":3}],"bin":null})"},
      {"nothing", Package{}, R"({"artifacts":null,"bin":null})"},
  };
  for (const auto& c : cases) {
    // The text is compared before its hash, so a failure shows which characters differ and not
    // just two unlike hashes.
    EXPECT_EQ(EncodePackage(c.pkg), c.want) << c.label;
    EXPECT_EQ(c.pkg.Hash(), sha256Hex(c.want)) << c.label;
  }

  // arm64 is added first, yet the expected text starts with amd64: platforms are written in order
  // of name, so the hash does not depend on the order in which they were added.
  Version v;
  v.platforms["linux/arm64"] = bare;
  v.platforms["linux/amd64"] = Package{};
  EXPECT_EQ(v.Hash(),
            sha256Hex(R"({"linux/amd64":{"artifacts":null,"bin":null},"linux/arm64":{"artifacts":[)"
                      R"({"url":"http://h/x","sha256":")" +
                      kSha + R"(","size":3}],"bin":null}})"));
  // Computed with sha256sum, outside the test.
  EXPECT_EQ(Package{}.Hash(), "547d3567b35f0bf1848c1fceec0f0be4083a6fa2f3564996c3a1fa06c43d6e1c");
}

}  // namespace
}  // namespace jelbo::agentmanifest
