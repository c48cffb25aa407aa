/*
 * Exercises how resolveCredentials finds the login for a registry among auth files, credential
 * helper programs and environment variables. Each test gets a fresh directory tree that stands for
 * the home, runtime and bin directories; write() and helper() fill it, and keychain() builds a
 * Keychain whose getenv is backed by a map pointing into that tree. Files have to be in place
 * before the lookup that should see them. Helper scripts leave two log files in the same tree,
 * which a test reads back afterwards to check how they were called.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "oci/registry.hpp"

namespace jelbo::oci {
namespace {

namespace fs = std::filesystem;

class KeychainTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array, and
  // dir_ is copied from it only after the call. The subdirectories are made here because write()
  // creates files but not their parents.
  void SetUp() override {
    char tmpl[] = "/tmp/oci-keychain-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/home/.docker");
    fs::create_directories(dir_ + "/home/.config/containers");
    fs::create_directories(dir_ + "/run/containers");
    fs::create_directories(dir_ + "/bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, so the text is flushed and the file closed before its mode is set.
  // Writing the same path again replaces the old content, which lets one test try several configs.
  void write(const std::string& rel, const std::string& text, fs::perms mode = fs::perms(0600)) {
    std::ofstream(dir_ + "/" + rel) << text;
    fs::permissions(dir_ + "/" + rel, mode);
  }

  // A credential helper that records what it was asked (stdin) and how it was called (argv).
  void helper(const std::string& name) {
    // Both logs are appended to, so they keep the order of calls across several lookups. The
    // server name picks the outcome: a login, an identity token, output that is not JSON with exit
    // status 0, a failure with status 3, or the "not found" message with status 1.
    write(
        "bin/docker-credential-" + name,
        "#!/bin/sh\n"
        "echo \"$*\" >>'" +
            dir_ +
            "/argv'\n"
            "read -r server\n"
            "echo \"$server\" >>'" +
            dir_ +
            "/asked'\n"
            "case \"$server\" in\n"
            "  reg.io) echo '{\"ServerURL\":\"reg.io\",\"Username\":\"hu\",\"Secret\":\"hs\"}' ;;\n"
            "  tok.io) echo "
            "'{\"ServerURL\":\"tok.io\",\"Username\":\"<token>\",\"Secret\":\"rt\"}' ;;\n"
            "  broken.io) echo 'no json' ;;\n"
            "  fail.io) echo 'boom' >&2; exit 3 ;;\n"
            "  *) echo 'credentials not found in native keychain'; exit 1 ;;\n"
            "esac\n",
        fs::perms(0755));
  }

  // A file that does not exist reads as an empty string, so a helper that was never run shows up
  // as a failed comparison.
  std::string read(const std::string& rel) {
    std::ifstream in(dir_ + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // emplace leaves an existing key alone, so a test that passes its own HOME or PATH keeps it and
  // the defaults fill in only what is absent.
  Keychain keychain(std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", dir_ + "/home");
    env.emplace("PATH", dir_ + "/bin");
    Keychain k;
    k.getenv = core::mapEnv(std::move(env));
    return k;
  }

  std::string dir_;
};

// both.io is stored in two files with different logins, so the user name that comes back tells
// which file was used: "user" from the containers file, "other" from docker's config.
TEST_F(KeychainTest, FilesInOrder) {
  // dXNlcjpwYXNz = user:pass, b3RoZXI6b3RoZXI= = other:other
  write("home/.docker/config.json",
        R"({"auths":{"https://index.docker.io/v1/":{"auth":"dXNlcjpwYXNz"},
                     "both.io":{"auth":"b3RoZXI6b3RoZXI="},
                     "reg.io:5000":{"username":"u5","password":"p5"}}})");
  write("home/.config/containers/auth.json",
        R"({"auths":{"both.io":{"auth":"dXNlcjpwYXNz"},"quay.io/org":{"auth":"dXNlcjpwYXNz"}}})");
  write("run/containers/auth.json", R"({"auths":{"run.io":{"auth":"dXNlcjpwYXNz"}}})");
  write("explicit.json", R"({"auths":{"explicit.io":{"auth":"dXNlcjpwYXNz"}}})");

  // An empty user and password mean that no login is expected. That still has to be a successful
  // result, because the loop asserts success before it compares.
  struct Case {
    std::map<std::string, std::string> env;
    std::string registry;
    std::string user, password;
  };
  // Rows with an environment are best read beside their partner without it: run.io is found only
  // when XDG_RUNTIME_DIR points at the run directory, and reg.io:5000 is lost when DOCKER_CONFIG
  // names a directory that does not exist, which is not an error.
  std::vector<Case> cases = {
      {{}, "docker.io", "user", "pass"},  // the public registry's long key
      {{}, "reg.io:5000", "u5", "p5"},    // host and port
      {{}, "reg.io", "", ""},             // another port is another registry
      {{}, "both.io", "user", "pass"},    // containers' file before docker's
      {{}, "quay.io", "user", "pass"},    // a namespace key serves its host
      {{}, "nothing.io", "", ""},
      {{{"XDG_RUNTIME_DIR", dir_ + "/run"}}, "run.io", "user", "pass"},
      {{}, "run.io", "", ""},
      {{{"REGISTRY_AUTH_FILE", dir_ + "/explicit.json"}}, "explicit.io", "user", "pass"},
      // An explicit file replaces the containers' usual ones, not docker's config.
      {{{"REGISTRY_AUTH_FILE", dir_ + "/explicit.json"}}, "both.io", "other", "other"},
      {{{"DOCKER_CONFIG", dir_ + "/nowhere"}}, "reg.io:5000", "", ""},
  };
  for (const auto& c : cases) {
    // A new Keychain for each row keeps one row's variables from reaching the next.
    auto got = resolveCredentials(keychain(c.env), c.registry);
    ASSERT_TRUE(got) << c.registry << ": " << got.error().text();
    EXPECT_EQ(got->username, c.user) << c.registry;
    EXPECT_EQ(got->password, c.password) << c.registry;
  }
}

// The two paths are set on the Keychain itself instead of through variables. Each registry is in
// just one of the files, so finding both shows that authFile does not switch dockerConfig off.
TEST_F(KeychainTest, ExplicitPathsOfTheKeychain) {
  write("a.json", R"({"auths":{"a.io":{"username":"ua","password":"pa"}}})");
  write("d.json", R"({"auths":{"d.io":{"username":"ud","password":"pd"}}})");
  Keychain k = keychain();
  k.authFile = dir_ + "/a.json";
  k.dockerConfig = dir_ + "/d.json";
  EXPECT_EQ(resolveCredentials(k, "a.io")->username, "ua");
  EXPECT_EQ(resolveCredentials(k, "d.io")->username, "ud");
}

TEST_F(KeychainTest, CredentialHelpersGetTheServerOnStdin) {
  helper("test");
  write("home/.docker/config.json",
        R"({"credHelpers":{"reg.io":"test","tok.io":"test","broken.io":"test","fail.io":"test",
                           "docker.io":"test"},
            "auths":{"reg.io":{"auth":"dXNlcjpwYXNz"}}})");
  auto got = resolveCredentials(keychain(), "reg.io");
  ASSERT_TRUE(got) << got.error().text();
  // The helper named for the registry wins over a stored entry.
  EXPECT_EQ(got->username, "hu");
  EXPECT_EQ(got->password, "hs");

  // The script answers with the user name "<token>", which marks the secret as an identity token:
  // it lands in identityToken and the user name stays empty.
  auto token = resolveCredentials(keychain(), "tok.io");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->identityToken, "rt");
  EXPECT_TRUE(token->username.empty());

  // Nothing stored for the public registry: asked by docker's own address, found nothing.
  auto hub = resolveCredentials(keychain(), "docker.io");
  ASSERT_TRUE(hub) << hub.error().text();
  EXPECT_TRUE(hub->empty());

  // Both failures must surface as errors, unlike the "not found" answer for docker.io above, which
  // counts as having no login. The text has to name the helper program or its exit status so that
  // a user can tell what went wrong.
  auto broken = resolveCredentials(keychain(), "broken.io");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("docker-credential-test"), std::string::npos);
  auto failed = resolveCredentials(keychain(), "fail.io");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("exit status 3"), std::string::npos);

  // One line per lookup, in call order, also shows that no helper is asked twice, even after a
  // failure.
  EXPECT_EQ(read("asked"), "reg.io\ntok.io\nhttps://index.docker.io/v1/\nbroken.io\nfail.io\n");
  // Only the verb on the command line, every time.
  EXPECT_EQ(read("argv"), "get\nget\nget\nget\nget\n");
}

// reg.io is absent from auths, so "hu" must come from the store. The script does not know
// other.io, so "user" must come from the auths entry. none.io is in neither and gives an empty
// login, not an error.
TEST_F(KeychainTest, CredentialStoreIsTheFallback) {
  helper("store");
  write("home/.docker/config.json",
        R"({"credsStore":"store","auths":{"other.io":{"auth":"dXNlcjpwYXNz"}}})");
  EXPECT_EQ(resolveCredentials(keychain(), "reg.io")->username, "hu");
  EXPECT_EQ(resolveCredentials(keychain(), "other.io")->username, "user");
  EXPECT_TRUE(resolveCredentials(keychain(), "none.io")->empty());
}

// A helper that cannot be used is an error, not a silent fall back to no login. The second write
// replaces the first config, this time with a well-formed name for which bin holds no program.
TEST_F(KeychainTest, HelperNamesCannotNameAPath) {
  write("home/.docker/config.json", R"({"credHelpers":{"reg.io":"../../tmp/x"}})");
  EXPECT_FALSE(resolveCredentials(keychain(), "reg.io"));
  write("home/.docker/config.json", R"({"credHelpers":{"reg.io":"missing"}})");
  EXPECT_FALSE(resolveCredentials(keychain(), "reg.io"));
}

TEST_F(KeychainTest, BrokenFileNamesThePathNotTheSecret) {
  write("home/.docker/config.json", R"({"auths":{"reg.io":{"auth":"c2VjcmV0"}}})");  // "secret"
  auto got = resolveCredentials(keychain(), "reg.io");
  ASSERT_FALSE(got);
  // The message must lead to the file, yet hold neither the decoded text nor its encoded form,
  // since errors tend to end up in logs.
  EXPECT_NE(got.error().text().find("config.json"), std::string::npos);
  EXPECT_EQ(got.error().text().find("secret"), std::string::npos);
  EXPECT_EQ(got.error().text().find("c2VjcmV0"), std::string::npos);
}

}  // namespace
}  // namespace jelbo::oci
