#include "credstore/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "fakes/fakes.hpp"
#include "sys/files.hpp"

namespace jelbo::credstore {
namespace {

using jelbo::testing::FakeKeyring;
using jelbo::testing::TempDir;

TEST(NormalizeServer, CanonicalForms) {
  // A missing scheme becomes https, and a trailing slash, an /api/v1 ending and the fragment are
  // dropped. The scheme is lowered, but the case of the host, the user, the port, a base path and
  // the query are kept.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"jelbo.example.com", "https://jelbo.example.com"},
      {"  jelbo.example.com/api/v1/  ", "https://jelbo.example.com"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"https://Host.Example.com/base/", "https://Host.Example.com/base"},
      {"https://h/base/api/v1", "https://h/base"},
      {"HTTPS://h/x?q=1#frag", "https://h/x?q=1"},
      {"https://user@h:9/", "https://user@h:9"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeServer(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Blank input has its own message; the others quote the address as it was typed.
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {"   ", "the server address is empty"},
      {"ftp://files.example.com",
       "\"ftp://files.example.com\" must start with http:// or https://"},
      {"https://", "\"https://\" is not a server address"},
      {"https://bad host", "\"https://bad host\" is not a server address"},
  };
  for (const auto& b : bad) {
    auto got = NormalizeServer(b.in);
    ASSERT_FALSE(got) << b.in;
    EXPECT_EQ(got.error().text(), b.want);
  }
}

class StoreTest : public ::testing::Test {
 protected:
  // Opens a store on the test's directory. Calling it twice in one test gives two stores over the
  // same files and the same fake keychain, as two runs of the program would have.
  std::unique_ptr<Store> open(bool noKeyring = false) {
    // JELBO_NO_KEYRING is present but empty in the normal case, and the store must then still use
    // the keychain.
    auto s = New(core::mapEnv({{"JELBO_CONFIG_DIR", dir.path() + "/cfg"},
                               {"JELBO_NO_KEYRING", noKeyring ? "1" : ""}}))
                 .value();
    // Has to come before the first Save or Load, so that no test touches the keychain of the
    // machine it runs on.
    s->keyring = ring;
    return s;
  }
  std::string read(const std::string& name) {
    return core::readFile(dir.path() + "/cfg/" + name).value();
  }
  // Returns only the permission bits, so they can be compared with an octal literal.
  unsigned mode(const std::string& name) {
    struct stat st {};
    stat((dir.path() + "/cfg/" + name).c_str(), &st);
    return st.st_mode & 0777;
  }

  TempDir dir;
  std::shared_ptr<FakeKeyring> ring = std::make_shared<FakeKeyring>();
};

TEST_F(StoreTest, FileStorageWritesExactBytesAndModes) {
  auto s = open(/*noKeyring=*/true);
  EXPECT_EQ(
      s->Save({"https://b.example.com/", "org1", "tok1", "https://app.example.com", ""}, "secret-b")
          .value(),
      "file");
  EXPECT_EQ(s->Save({"a.example.com", "", "", "", ""}, "secret-a").value(), "file");
  EXPECT_EQ(read("credentials.json"),
            "{\n  \"https://a.example.com\": \"secret-a\",\n  \"https://b.example.com\": "
            "\"secret-b\"\n}");
  EXPECT_EQ(read("config.json"),
            "{\n"
            "  \"default\": \"https://a.example.com\",\n"
            "  \"profiles\": {\n"
            "    \"https://a.example.com\": {\n"
            "      \"server\": \"https://a.example.com\",\n"
            "      \"storage\": \"file\"\n"
            "    },\n"
            "    \"https://b.example.com\": {\n"
            "      \"server\": \"https://b.example.com\",\n"
            "      \"org_id\": \"org1\",\n"
            "      \"token_id\": \"tok1\",\n"
            "      \"web\": \"https://app.example.com\",\n"
            "      \"storage\": \"file\"\n"
            "    }\n"
            "  }\n"
            "}");
#ifndef _WIN32
  // On Windows the same files get a private access list, which the files' own tests check.
  EXPECT_EQ(mode("config.json"), 0600u);
  EXPECT_EQ(mode("credentials.json"), 0600u);
  struct stat st {};
  stat((dir.path() + "/cfg").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  EXPECT_TRUE(ring->secrets.empty());

  auto [token, profile] = s->Load("");
  EXPECT_EQ(token.value(), "secret-a");
  auto [tokenB, profileB] = s->Load("b.example.com/api/v1");
  EXPECT_EQ(tokenB.value(), "secret-b");
  EXPECT_EQ(profileB.web, "https://app.example.com");
}

TEST_F(StoreTest, KeychainSaveMovesTokenOutOfTheFile) {
  open(/*noKeyring=*/true)->Save({"https://h", "", "", "", ""}, "old").value();
  auto s = open();
  EXPECT_EQ(s->Save({"https://h", "", "", "", ""}, "new").value(), "keychain");
  // Saving to the keychain also takes the old token out of the file; otherwise a stale secret
  // would stay on disk.
  EXPECT_EQ(read("credentials.json"), "{}");
  // The fake files a secret under the service name, a slash and the normalized server.
  EXPECT_EQ(ring->secrets["jelbo-cli/https://h"], "new");
  EXPECT_EQ(s->Load("https://h").first.value(), "new");
}

TEST_F(StoreTest, BrokenKeychainFallsBackToTheFile) {
  // The keychain is broken before the first save, and Save reports "file" instead of failing. Load
  // then finds the token there.
  ring->broken = true;
  auto s = open();
  EXPECT_EQ(s->Save({"https://h", "", "", "", ""}, "t").value(), "file");
  EXPECT_EQ(s->Load("").first.value(), "t");
}

TEST_F(StoreTest, LoadFailures) {
  auto s = open();
  EXPECT_TRUE(core::is(s->Load("").first.error(), ErrNotLoggedIn));
  s->Save({"https://h", "", "", "", ""}, "t").value();
  EXPECT_TRUE(core::is(s->Load("https://other").first.error(), ErrNotLoggedIn));
  // Leaves the profile in place but loses its secret, which must read differently from never
  // having signed in.
  ring->secrets.clear();
  auto [token, profile] = s->Load("https://h");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(),
            "read the token from the keychain: secret not found in keyring (log in again with: "
            "jelbo login)");
  // The profile comes back even though the token could not be read, so the caller can still tell
  // which server is meant.
  EXPECT_EQ(profile.server, "https://h");
}

TEST_F(StoreTest, DeleteMovesTheDefaultAndToleratesMissingKeychainEntry) {
  auto s = open();
  s->Save({"https://a", "", "", "", ""}, "ta").value();
  s->Save({"https://b", "", "", "", ""}, "tb").value();
  // Removes the secret behind the store's back; a missing entry counts as already deleted, so
  // nothing is reported as left.
  ring->secrets.erase("jelbo-cli/https://b");
  // The empty name picks b, the default since the last save, and afterwards the default moves to
  // a.
  auto b = s->Delete("").value();
  EXPECT_EQ(b.profile.server, "https://b");
  EXPECT_FALSE(b.left);
  EXPECT_EQ(s->Load("").first.value(), "ta");
  EXPECT_EQ(s->Delete("https://a").value().profile.server, "https://a");
  // Once the last profile is gone, neither a default nor an empty profile list remains in the
  // file.
  EXPECT_EQ(read("config.json"), "{}");
  EXPECT_TRUE(core::is(s->Delete("").error(), ErrNotLoggedIn));
}

// Forgetting a sign-in never depends on the keychain: what can be removed is, and the keychain's
// refusal comes back beside the removed profile.
TEST_F(StoreTest, DeleteForgetsTheSignInWhenTheKeychainFails) {
  auto s = open();
  s->Save({"https://a", "", "", "", ""}, "ta").value();
  s->NoKeyring = true;
  s->Save({"https://b", "", "", "", ""}, "tb").value();
  s->NoKeyring = false;
  // A stale file entry for the keychain server is cleaned up too.
  ASSERT_TRUE(sys::writeFileAtomic(dir.path() + "/cfg/credentials.json",
                                   R"({"https://a":"old","https://b":"tb"})", 0600));
  ring->broken = true;
  auto a = s->Delete("https://a");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->profile.server, "https://a");
  ASSERT_TRUE(a->left);
  EXPECT_EQ(a->left->text(), "remove the token from the keychain: no keychain");
  EXPECT_TRUE(core::is(s->Load("https://a").first.error(), ErrNotLoggedIn));
  EXPECT_EQ(read("credentials.json"), "{\n  \"https://b\": \"tb\"\n}");
  EXPECT_EQ(s->Load("").first.value(), "tb");
}

TEST_F(StoreTest, CorruptTokenFileStopsSaveBeforeWriting) {
  auto s = open(true);
  ASSERT_TRUE(sys::makeDirs(dir.path() + "/cfg", 0700));
  ASSERT_TRUE(sys::writeFileAtomic(dir.path() + "/cfg/credentials.json", "not json", 0600));
  auto got = s->Save({"https://h", "", "", "", ""}, "t");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("read " + dir.path() + "/cfg/credentials.json: "))
      << got.error().text();
  EXPECT_FALSE(core::readFileIfExists(dir.path() + "/cfg/config.json").value().has_value());
  EXPECT_EQ(read("credentials.json"), "not json");
}

TEST(ConfigDir, Rules) {
  EXPECT_EQ(ConfigDir(core::mapEnv({{"JELBO_CONFIG_DIR", "/x"}, {"HOME", "/h"}})).value(), "/x");
#ifdef _WIN32
  EXPECT_EQ(ConfigDir(core::mapEnv({{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}})).value(),
            "C:\\Users\\u\\AppData\\Roaming/jelbo");
  // HOME and XDG_CONFIG_HOME mean nothing there.
  auto none = ConfigDir(core::mapEnv({{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/h"}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "find the config directory: %APPDATA% is not defined (set JELBO_CONFIG_DIR)");
#else
  EXPECT_EQ(ConfigDir(core::mapEnv({{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/h"}})).value(),
            "/xdg/jelbo");
  EXPECT_EQ(ConfigDir(core::mapEnv({{"HOME", "/h"}})).value(), "/h/.config/jelbo");
  auto none = ConfigDir(core::mapEnv({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "find the config directory: neither $XDG_CONFIG_HOME nor $HOME are defined (set "
            "JELBO_CONFIG_DIR)");
#endif
}

}  // namespace
}  // namespace jelbo::credstore
