/*
 * Pins down the exact YAML text written for Kubernetes objects: when strings are quoted, when they
 * become literal blocks, how nesting is laid out and how documents are separated. Most tests check
 * each value twice, first against the expected text and then by parsing that text with
 * readYamlDocuments and comparing it with the input. The text check alone would accept output that
 * reads well but means something else, and the round trip alone would accept needless quoting.
 */
#include <gtest/gtest.h>

#include "kube/object.hpp"
#include "kube/yaml_read.hpp"

namespace jelbo::kube {
namespace {

// One string and the text expected for it after the key; the tests put the value under "v" in an
// otherwise empty object.
struct ScalarCase {
  std::string value;
  std::string written;  // what follows "v:" on the line
};

// Strings that a plain scalar would turn into something else, or that plain YAML cannot hold,
// are quoted; everything else stays plain, as the manifests are read by people.
TEST(Yaml, StringsAreQuotedOnlyWhenTheyWouldReadBackDifferently) {
  // Double quotes are used for the empty string, for text that would read as a boolean, null,
  // number or date, and for control characters. Single quotes are used where the text holds YAML
  // syntax, with inner single quotes doubled: 'quoted' becomes '''quoted'''.
  const std::vector<ScalarCase> cases = {
      {"50m", " 50m"},
      {"jelbo-operator", " jelbo-operator"},
      {"--gateway-url=https://gw.example:443/x", " --gateway-url=https://gw.example:443/x"},
      {"0.0.0.0/0", " 0.0.0.0/0"},
      {"", " \"\""},
      {"true", " \"true\""},
      {"False", " \"False\""},
      {"yes", " \"yes\""},
      {"off", " \"off\""},
      {"null", " \"null\""},
      {"~", " \"~\""},
      {"8081", " \"8081\""},
      {"-1", " \"-1\""},
      {"1.5", " \"1.5\""},
      {"1e3", " \"1e3\""},
      {"0x1F", " \"0x1F\""},
      {".inf", " \".inf\""},
      {"2024-01-02", " \"2024-01-02\""},
      {"<join-token>", " <join-token>"},
      {"a: b", " 'a: b'"},
      {"ends with:", " 'ends with:'"},
      {"x #y", " 'x #y'"},
      {"- item", " '- item'"},
      {"*alias", " '*alias'"},
      {"&anchor", " '&anchor'"},
      {"!tag", " '!tag'"},
      {"{a}", " '{a}'"},
      {"'quoted'", " '''quoted'''"},
      {"\"dq\"", " '\"dq\"'"},
      {"---", " '---'"},
      {" leading", " ' leading'"},
      {"trailing ", " 'trailing '"},
      {"tab\there", " \"tab\\there\""},
      {"bell\x07", " \"bell\\x07\""},
      {"caf\xc3\xa9", " caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    Object obj = {{"v", c.value}};
    auto y = toYAML(obj);
    ASSERT_TRUE(y) << c.value;
    EXPECT_EQ(*y, "v:" + c.written + "\n") << "value: " << c.value;
    auto back = testing::readYamlDocuments(*y);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["v"], c.value) << "round trip of " << c.value;
  }
}

TEST(Yaml, MultiLineStringsUseALiteralBlockWhenItReadsBackTheSame) {
  // The sign after the bar records the line breaks at the end: "|-" for none, "|" for exactly one
  // and "|+" for more. So "a\nb" gets "|-", while "a\n\nb\n\n" needs "|+" to keep its blank last
  // line.
  const std::vector<ScalarCase> cases = {
      {"-----BEGIN X-----\nAAAA\n-----END X-----\n",
       " |\n  -----BEGIN X-----\n  AAAA\n  -----END X-----\n"},
      {"a\nb", " |-\n  a\n  b\n"},
      {"a\n\nb\n\n", " |+\n  a\n\n  b\n\n"},
      {"a\n  indented\n", " |\n  a\n    indented\n"},
      // A first line starting with a blank, or blanks before a line break, would change or need
      // indicators: those go double-quoted.
      {" a\nb", " \" a\\nb\"\n"},
      {"a \nb", " \"a \\nb\"\n"},
      {"\nb", " \"\\nb\"\n"},
  };
  for (const auto& c : cases) {
    Object obj = {{"v", c.value}};
    auto y = toYAML(obj);
    ASSERT_TRUE(y);
    // No newline is added here, because `written` already includes the end of the block.
    EXPECT_EQ(*y, "v:" + c.written) << "value: " << c.value;
    EXPECT_EQ(testing::readYamlDocuments(*y)[0]["v"], c.value);
  }
}

TEST(Yaml, BlockLayoutKeysSortedListsAtTheKeyColumn) {
  Object obj = Object::parse(R"({
    "kind": "Thing", "apiVersion": "v1",
    "spec": {"replicas": 2, "on": true, "empty": {}, "none": [],
             "list": [{"name": "a", "ports": [1, 2], "deep": {"x": "y"}}, "plain", [3, 4]],
             "pem": "L1\nL2\n"}
  })");
  auto y = toYAML(obj);
  ASSERT_TRUE(y);
  // The keys "on" and the value "y" are quoted because older YAML rules read them as booleans. The
  // real boolean and the numbers stay plain, so the types survive the round trip.
  EXPECT_EQ(*y,
            "apiVersion: v1\n"
            "kind: Thing\n"
            "spec:\n"
            "  empty: {}\n"
            "  list:\n"
            "  - deep:\n"
            "      x: \"y\"\n"
            "    name: a\n"
            "    ports:\n"
            "    - 1\n"
            "    - 2\n"
            "  - plain\n"
            "  - - 3\n"
            "    - 4\n"
            "  none: []\n"
            "  \"on\": true\n"
            "  pem: |\n"
            "    L1\n"
            "    L2\n"
            "  replicas: 2\n");
  EXPECT_EQ(testing::readYamlDocuments(*y)[0], obj);
}

TEST(Yaml, DocumentsAreSeparatedAndBadObjectsNamed) {
  ObjectList list = {{{"kind", "A"}, {"metadata", {{"name", "one"}}}},
                     {{"kind", "B"}, {"metadata", {{"name", "two"}}}}};
  auto y = toYAMLDocuments(list);
  ASSERT_TRUE(y);
  // The separator stands only between documents, with none before the first or after the last.
  EXPECT_EQ(*y, "kind: A\nmetadata:\n  name: one\n---\nkind: B\nmetadata:\n  name: two\n");

  // These two bytes can never occur in UTF-8. One bad object fails the whole list, and the error
  // names it by kind and name.
  list.push_back({{"kind", "C"}, {"metadata", {{"name", "bad"}}}, {"data", "\xff\xfe"}});
  auto bad = toYAMLDocuments(list);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "render C/bad: invalid UTF-8 in a string");
  EXPECT_FALSE(encodeJSON(list.back()));
}

}  // namespace
}  // namespace jelbo::kube
