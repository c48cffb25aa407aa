/*
 * Feeds small hand-written documents, then stored reports of real frameworks, to the readers that
 * turn JUnit XML, TRX XML and go test JSON events into lists of Case values, and compares ids,
 * statuses, durations and texts. The XML readers accept either whole text or a callback that hands
 * out bytes, and the same inputs go through both routes to show that the split makes no
 * difference. The go test collector is a stateful object: lines go in one by one through Feed, and
 * Cases is asked at the end. Merging and file collection sit on top of the readers, so their tests
 * write real files to a per-process temporary directory. The corpus tests at the end check the
 * same readers against the totals each framework gave for its own run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "testagent/results.hpp"

namespace jelbo::testagent {
namespace {

namespace fs = std::filesystem;

// Returns a copy, so the result stays valid however the caller treats the list. An id that is
// missing records a non-fatal failure and yields a default Case, which lets the remaining checks
// of the calling test still run.
Case find(const std::vector<Case>& cases, const std::string& id) {
  for (const auto& c : cases)
    if (c.testId == id) return c;
  ADD_FAILURE() << "no case " << id;
  return {};
}

// A report the way common Java and JavaScript runners write it: nested suites, classnames,
// reruns, skips, errors with CDATA, and times in odd forms.
const char* kNestedJUnit = R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites name="all" tests="7">
  <testsuite name="outer" tests="3">
    <testcase name="adds" classname="calc.MathTest" time="0.0015"/>
    <testcase name="divides" classname="calc.MathTest" time="1.25">
      <failure message="expected 2 but was 3" type="AssertionError"><![CDATA[AssertionError: expected 2 but was 3
    at MathTest.divides(MathTest.java:12)]]></failure>
    </testcase>
    <testcase name="bare" time="-1"/>
    <testsuite name="inner">
      <testcase name="deep" classname="" time="abc"/>
    </testsuite>
  </testsuite>
  <testsuite name="second">
    <testcase name="flaky" classname="net.Client" time="2">
      <rerunFailure message="timeout">first try</rerunFailure>
      <rerunFailure message="timeout">second try</rerunFailure>
    </testcase>
    <testcase name="stillFails" classname="net.Client">
      <failure>  boom &nbsp; here
second line</failure>
      <flakyFailure message="x"/>
    </testcase>
    <testcase name="later" classname="net.Client"><skipped message="not on linux"/></testcase>
    <testcase name="crashes" classname="net.Client"><error message="">NullPointerException
at x</error></testcase>
  </testsuite>
</testsuites>)";

// The id is the classname, or the name of the enclosing suite when the classname is absent or
// empty, then "::" and the case name. So "bare" becomes outer::bare, and "deep" with classname=""
// becomes inner::deep.
TEST(ParseJUnit, NestedSuitesInDocumentOrderDepthFirst) {
  auto cases = ParseJUnit(kNestedJUnit);
  // The check must come before any dereference of the result. The streamed operand is evaluated
  // only when the assertion fails, so error() is not called on a result that holds cases.
  ASSERT_TRUE(cases) << cases.error().text();
  std::vector<std::string> ids;
  for (const auto& c : *cases) ids.push_back(c.testId);
  EXPECT_EQ(
      ids, (std::vector<std::string>{"calc.MathTest::adds", "calc.MathTest::divides", "outer::bare",
                                     "inner::deep", "net.Client::flaky", "net.Client::stillFails",
                                     "net.Client::later", "net.Client::crashes"}));
  // Times are seconds cut down to whole milliseconds: 0.0015 s is 1.5 ms and gives 1. A negative
  // time and one that is no number both give 0 instead of an error.
  EXPECT_EQ(find(*cases, "calc.MathTest::adds").durationMs, 1);
  EXPECT_EQ(find(*cases, "outer::bare").durationMs, 0);
  EXPECT_EQ(find(*cases, "inner::deep").durationMs, 0);

  // The message attribute fills message and the element's text fills failure. The text sits in a
  // CDATA section, whose markers are gone and whose line break and indentation are kept.
  Case div = find(*cases, "calc.MathTest::divides");
  EXPECT_EQ(div.status, "failed");
  EXPECT_EQ(div.durationMs, 1250);
  EXPECT_EQ(div.message, "expected 2 but was 3");
  EXPECT_EQ(div.failure,
            "AssertionError: expected 2 but was 3\n    at MathTest.divides(MathTest.java:12)");

  // Two rerunFailure elements without a failure element mean that the test passed in the end: the
  // status is passed, flaky is set, and each rerun record counts as one retry.
  Case flaky = find(*cases, "net.Client::flaky");
  EXPECT_EQ(flaky.status, "passed");
  EXPECT_TRUE(flaky.flaky);
  EXPECT_EQ(flaky.retries, 2);

  // A real failure element decides the outcome even with a flakyFailure beside it, so the case is
  // neither flaky nor credited with retries.
  Case still = find(*cases, "net.Client::stillFails");
  EXPECT_EQ(still.status, "failed");
  EXPECT_FALSE(still.flaky);
  EXPECT_EQ(still.retries, 0);
  // The failure has no message attribute, so its first text line is used, with the blanks around
  // it trimmed and "second line" left out.
  EXPECT_EQ(still.message, "boom &nbsp; here");  // unknown entities stay as written

  Case skipped = find(*cases, "net.Client::later");
  EXPECT_EQ(skipped.status, "skipped");
  EXPECT_EQ(skipped.message, "not on linux");

  // An empty message attribute is treated like an absent one: the message falls back to the first
  // line of the element's text.
  Case err = find(*cases, "net.Client::crashes");
  EXPECT_EQ(err.status, "error");
  EXPECT_EQ(err.message, "NullPointerException");
}

// A lone testsuite is accepted as the root, without a testsuites element around it.
TEST(ParseJUnit, SingleSuiteRootAndEmptyInputs) {
  auto one = ParseJUnit(R"(<testsuite name="P"><testcase name="t"/></testsuite>)");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].testId, "P::t");
  EXPECT_EQ((*one)[0].suite, "P");

  // Input that holds no element at all is a report with zero cases, not an error, whether it is
  // blank, a bare declaration or just a comment. ParseTRX differs here: it rejects an empty
  // document.
  for (const char* empty : {"", "   \n", "<?xml version=\"1.0\"?>", "<!-- nothing -->"}) {
    auto none = ParseJUnit(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty());
  }
}

// A well-formed document with a foreign root is an error and not an empty list, and the message
// names the root. CollectFiles puts this text into its note for a skipped file.
TEST(ParseJUnit, WrongRootIsAnError) {
  auto r = ParseJUnit("<html><body/></html>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not a JUnit report (root <html>)");
}

// A JUnit report that simply stops is still a success. The rule for its last case is whether its
// outcome is known: an open failure element settles it, an open test case without one does not, so
// that case is dropped instead of being counted as passed.
TEST(ParseJUnit, TruncatedReportKeepsWhatItHas) {
  // Ends in the middle of the failure text of its third case, with four elements still open.
  const std::string full = R"(<testsuites><testsuite name="s">
<testcase name="a" classname="c"/>
<testcase name="b" classname="c"><failure message="bad">trace</failure></testcase>
<testcase name="c" classname="c"><failure message="cut">partial trace)";
  // Hides the Case result type inside this test, so parsed cases are reached through auto and find
  // here.
  struct Case {
    std::string text;
    std::vector<std::string> wantIds;
  };
  const Case cases[] = {
      // cut inside a failure: that case is known to have failed
      {full, {"c::a", "c::b", "c::c"}},
      // cut inside the start tag of a case: nothing is known about it
      {R"(<testsuites><testsuite name="s"><testcase name="a" classname="c"/><testcase name="b" cla)",
       {"c::a"}},
      // cut after an open start tag: it might still have failed
      {R"(<testsuite name="s"><testcase name="a" classname="c"/><testcase name="b" classname="c">)",
       {"c::a"}},
      // cut after a closed case
      {R"(<testsuite name="s"><testcase name="a" classname="c"></testcase><testcase name="b"/>)",
       {"c::a", "s::b"}},
  };
  for (const auto& tc : cases) {
    auto r = ParseJUnit(tc.text);
    ASSERT_TRUE(r) << tc.text << ": " << r.error().text();
    std::vector<std::string> ids;
    for (const auto& c : *r) ids.push_back(c.testId);
    EXPECT_EQ(ids, tc.wantIds) << tc.text;
  }
  // The attribute was complete before the cut, so the message is exact although the text after it
  // is only partial.
  auto r = ParseJUnit(full);
  EXPECT_EQ(find(*r, "c::c").status, "failed");
  EXPECT_EQ(find(*r, "c::c").message, "cut");
}

// A message keeps 500 bytes and gains an ellipsis; a failure text keeps 61440 bytes and gains a
// marker on a line of its own. The 600 and 70000 characters here lie well past both limits.
TEST(ParseJUnit, LongTextsAreCut) {
  std::string longMsg(600, 'm');
  std::string longText(70000, 'f');
  auto r = ParseJUnit("<testsuite name=\"s\"><testcase name=\"t\"><failure message=\"" + longMsg +
                      "\">" + longText + "</failure></testcase></testsuite>");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].message, std::string(500, 'm') + "\u2026");
  EXPECT_EQ((*r)[0].failure, std::string(61440, 'f') + "\n\u2026 (truncated)");
}

// Hands the text out a few bytes at a time, so that every token is split somewhere.
xml::Reader trickle(std::string_view text, std::size_t step) {
  // The lambda is mutable because it moves its own view forward with each call; a return of 0
  // means the end of the input. With "hello <" and a step of 3 it returns 3, 3, 1 and then 0. It
  // holds a view and not a copy, so the text must outlive the reader.
  return [text, step](char* buf, std::size_t n) mutable -> core::Result<std::size_t> {
    n = std::min({n, step, text.size()});
    std::memcpy(buf, text.data(), n);
    text.remove_prefix(n);
    return n;
  };
}

// Flattens a result to one string, one row per case with nine fields divided by bars. An error
// becomes text as well, so two parses can be compared in one check whether they succeed or fail.
std::string describe(const core::Result<std::vector<Case>>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const auto& c : *r)
    out += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}\n", c.testId, c.suite, c.name, c.status,
                       c.durationMs, c.message, c.failure, c.flaky, c.retries);
  return out;
}

// The reader has to carry its state across reads. If a token were recognised only when it lay
// wholly in one piece, some step size would give another result than the unsplit text.
TEST(ParseJUnit, ResultDoesNotDependOnHowTheInputIsSplit) {
  // The second document puts delimiters where they must not count: "]>" inside a quoted entity
  // value, an apostrophe in a comment within the DOCTYPE, and "]]" shortly before the real end of
  // a CDATA section. It also has CR LF pairs that a split can part. The last three documents stop
  // inside a reference, inside an attribute value and right after "<".
  const std::string docs[] = {
      kNestedJUnit,
      "<?xml version=\"1.0\"?>\r\n<!DOCTYPE testsuite [ <!ENTITY e \"]>\"> <!-- ' --> ]>\r\n"
      "<?pi x?><testsuite name=\"s\"><!-- a comment -->\r\n"
      "<testcase name=\"t&amp;u\" time=\"1\"><failure message=\"a&#x41;&#66;\">line\r\n&lt;two"
      "&gt; &unknown; <![CDATA[cdata ]] ]]>\r\nend\r</failure></testcase></testsuite>",
      "<testsuite name=\"s\"><testcase name=\"a\"/><testcase name=\"b\"><failure>cut &am",
      "<testsuite name=\"s\"><testcase name=\"a\"/><testcase name=\"b\"><error message=\"cut",
      "hello <",
  };
  for (const auto& doc : docs) {
    // The unsplit parse is the yardstick, and its error texts carry offsets, so a failing document
    // must also fail at the same offset at every step size.
    std::string whole = describe(ParseJUnit(doc));
    for (std::size_t step : {1, 2, 3, 5, 64})
      EXPECT_EQ(describe(ParseJUnit(trickle(doc, step))), whole) << step << ": " << doc;
  }
}

// Each body is placed in the same test case s::t, so the rows differ only in how texts, references
// and child elements are read.
TEST(ParseJUnit, TextsAndReferences) {
  struct Row {
    std::string body;  // inside the test case
    std::string status, message, failure;
  };
  // Attribute values and element text treat line ends differently. In an attribute, CR LF, tab and
  // LF each become one blank, so the message reads "one two three four". In element text, CR LF
  // and a lone CR become LF and the ends are trimmed. Unknown names and malformed numbers such as
  // "&#xZZ;" stay as written. A skip's text goes to the message only, leaving failure empty.
  const Row rows[] = {
      {R"(<failure message="a&lt;b&gt; &amp; &quot;q&quot; &apos;s&apos; &#x41;&#66; &bogus; &#xZZ;"/>)",
       "failed", R"(a<b> & "q" 's' AB &bogus; &#xZZ;)", ""},
      {"<failure message=\"one\r\ntwo\tthree\nfour\"/>", "failed", "one two three four", ""},
      {"<failure>\r\n  line one\r\nline two\r  </failure>", "failed", "line one",
       "line one\nline two"},
      {"<failure><![CDATA[ <b>raw</b> &amp; ]]></failure>", "failed", "<b>raw</b> &amp;",
       "<b>raw</b> &amp;"},
      // blanks between child elements are not text; text of child elements is not the failure's
      {"<failure>first<x/>   <x/>second<detail>inner</detail> tail</failure>", "failed",
       "firstsecond tail", "firstsecond tail"},
      // a failure outranks an error written before it; the first of a kind counts
      {R"(<error message="e">E</error><failure message="f">F</failure><failure message="g"/>)",
       "failed", "f", "F"},
      {"<skipped>  reason here\nmore</skipped>", "skipped", "reason here", ""},
      {"<system-out>noise</system-out><testcase name=\"inner\"/>", "passed", "", ""},
  };
  for (const auto& row : rows) {
    auto r = ParseJUnit("<testsuite name=\"s\"><testcase name=\"t\">" + row.body +
                        "</testcase></testsuite>");
    ASSERT_TRUE(r) << row.body << ": " << r.error().text();
    // Holds for the row with a testcase inside the testcase too: the inner one must not add a
    // second case.
    ASSERT_EQ(r->size(), 1u) << row.body;
    EXPECT_EQ((*r)[0].status, row.status) << row.body;
    EXPECT_EQ((*r)[0].message, row.message) << row.body;
    EXPECT_EQ((*r)[0].failure, row.failure) << row.body;
  }
}

// The limits count bytes, but a cut must not leave half a UTF-8 character, and blanks at either
// end of the text are trimmed before anything counts as too long.
TEST(ParseJUnit, LongTextsAreCutAtCharacterBoundaries) {
  // Follows the kept text directly, so it makes the result a little longer than the limit itself.
  const std::string marker = "\n\u2026 (truncated)";
  struct Row {
    std::string text;
    std::string message, failure;
  };
  // In the first row the two bytes of the accented letter are bytes 61440 and 61441, so the limit
  // would fall between them; the whole letter goes and 61439 bytes remain. In the third row a
  // single "x" after 5000 blanks makes the text really longer, so the marker appears, but the
  // blanks before the cut are still dropped. In the fourth, 400 letters plus 100 of the 200 blanks
  // fill the 500 bytes of the message, while the failure fits whole.
  const Row rows[] = {
      // the cut would split the two bytes of é
      {std::string(61439, 'f') + "\u00e9tail", std::string(500, 'f') + "\u2026",
       std::string(61439, 'f') + marker},
      // blanks after the limit are trimmed, not cut
      {std::string(61440, 'f') + std::string(5000, ' ') + "\n", std::string(500, 'f') + "\u2026",
       std::string(61440, 'f')},
      {std::string(61440, 'f') + std::string(5000, ' ') + "x", std::string(500, 'f') + "\u2026",
       std::string(61440, 'f') + marker},
      // blanks inside the first line count towards its limit
      {std::string(400, 'm') + std::string(200, ' ') + "x",
       std::string(400, 'm') + std::string(100, ' ') + "\u2026",
       std::string(400, 'm') + std::string(200, ' ') + "x"},
      {std::string(70000, ' ') + "real\n" + std::string(70000, ' '), "real", "real"},
  };
  for (const auto& row : rows) {
    auto r = ParseJUnit("<testsuite name=\"s\"><testcase name=\"t\"><failure>" + row.text +
                        "</failure></testcase></testsuite>");
    ASSERT_TRUE(r);
    // The last row has 70000 blanks on both sides of "real". They use up neither limit, so both
    // fields hold the word alone.
    EXPECT_EQ((*r)[0].message, row.message);
    EXPECT_EQ((*r)[0].failure, row.failure);
  }
}

// An end tag closes the elements still open inside the one it names, so "</testcase>" also ends b
// and failure. "</properties>" matches nothing that is open and is passed over, and case c after
// it is still read.
TEST(ParseJUnit, MissingEndTagsAreSupplied) {
  auto r = ParseJUnit(R"(<testsuite name="s">
  <testcase name="a"><failure message="m">text<b>bold</testcase>
  <testcase name="b"/>
  </properties>
  <testcase name="c"/>
</testsuite>)");
  ASSERT_TRUE(r);
  // "bold" is missing from the failure text because it belongs to the child element b, not to the
  // failure itself.
  EXPECT_EQ(describe(r),
            "s::a|s|a|failed|0|m|text|false|0\ns::b|s|b|passed|0|||false|0\n"
            "s::c|s|c|passed|0|||false|0\n");
}

// A suite's own cases come first and its nested suites after them, whatever the order in the
// document: y and z are listed ahead of x although suite "i" is written first. A testcase counts
// only as a direct child of a suite, so those under properties or another testcase are left out.
TEST(ParseJUnit, CasesOfASuiteComeBeforeItsNestedSuites) {
  auto r = ParseJUnit(R"(<testsuites>
  <testsuite name="o">
    <testsuite name="i"><testcase name="x"/></testsuite>
    <testcase name="y"/>
    <properties><testcase name="not-a-case"/></properties>
    <testcase name="z"><testcase name="not-a-case"/></testcase>
  </testsuite>
  <testsuite name="p"><testcase name="w"/></testsuite>
</testsuites>)");
  ASSERT_TRUE(r);
  std::vector<std::string> ids;
  for (const auto& c : *r) ids.push_back(c.testId);
  EXPECT_EQ(ids, (std::vector<std::string>{"o::y", "o::z", "i::x", "p::w"}));
}

// The text is expected in UTF-8 whatever the encoding of the input, which may be known from a byte
// order mark, from the pattern of the first bytes or from the XML declaration.
TEST(ParseJUnit, Encodings) {
  // Takes each code unit apart by shifting, lowest byte first, so the bytes do not depend on the
  // byte order of the machine running the test. The unit 0x00F6 gives F6 00, or 00 F6 after the
  // reversal for big-endian. The size of the unit type decides between two bytes and four.
  auto bytes = [](const auto& units, bool bigEndian) {
    std::string out;
    for (auto u : units) {
      std::string unit;
      for (std::size_t i = 0; i < sizeof u; ++i)
        unit += static_cast<char>((static_cast<std::uint32_t>(u) >> (8 * i)) & 0xFF);
      if (bigEndian) std::reverse(unit.begin(), unit.end());
      out += unit;
    }
    return out;
  };
  // The emoji lies outside the basic plane, so this document holds it as a surrogate pair of two
  // units, while the 32-bit one below holds it as a single unit.
  std::u16string doc16 =
      u"<testsuite name=\"s\"><testcase name=\"gr\u00f6\u00dfer \U0001F600\"/></testsuite>";
  std::u32string doc32 =
      U"<testsuite name=\"s\"><testcase name=\"gr\u00f6\u00dfer \U0001F600\"/></testsuite>";
  const std::string want = "gr\u00f6\u00dfer \U0001F600";
  struct Row {
    std::string name, doc, wantName;
  };
  // The length 4 given with the UTF-32 mark is needed because the literal begins with a zero byte,
  // which would otherwise end the string at once. The literals with "\xDF" and "\xFF" are broken
  // in two because a hex escape takes in every hex digit that follows, and "e" and "b" are such
  // digits.
  const Row rows[] = {
      {"utf-8 with mark",
       "\xEF\xBB\xBF<testsuite name=\"s\"><testcase name=\"" + want + "\"/></testsuite>", want},
      {"utf-16le with mark", "\xFF\xFE" + bytes(doc16, false), want},
      {"utf-16be without mark", bytes(doc16, true), want},
      {"utf-32le", bytes(doc32, false), want},
      {"utf-32be with mark", std::string("\0\0\xFE\xFF", 4) + bytes(doc32, true), want},
      {"latin-1 declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
       "<testsuite name=\"s\"><testcase name=\"gr\xF6\xDF"
       "er\"/></testsuite>",
       "gr\u00f6\u00dfer"},
      // not declared: the bytes are passed on as they are (the report upload replaces them)
      {"invalid utf-8",
       "<testsuite name=\"s\"><testcase name=\"a\xFF"
       "b\"/></testsuite>",
       "a\xFF"
       "b"},
  };
  for (const auto& row : rows) {
    // A step of 1 parts the byte order mark and every multi-byte character; a step of 3 parts the
    // two- and four-byte units at shifting places.
    for (std::size_t step : {1, 3, 4096}) {
      auto r = ParseJUnit(trickle(row.doc, step));
      ASSERT_TRUE(r) << row.name << ": " << r.error().text();
      ASSERT_EQ(r->size(), 1u) << row.name;
      EXPECT_EQ((*r)[0].name, row.wantName) << row.name << " in pieces of " << step;
    }
  }
}

TEST(ParseJUnit, HostileDocumentsAreReadAsWritten) {
  // Entities are never defined, so nothing expands and nothing outside the input is read.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  // Each entity refers to the one before it: lol1 holds "&lol;" and lol9 holds "&lol8;". The empty
  // suffix for i == 1 links the chain to the first entity, which has no number.
  for (int i = 1; i <= 9; ++i)
    laughs += fmt::format("<!ENTITY lol{} \"{}\">\n", i,
                          fmt::format("&lol{};", i == 1 ? std::string() : std::to_string(i - 1)));
  laughs +=
      "]>\n<testsuite name=\"s\"><testcase name=\"t\"><failure message=\"&lol9;\">&lol9;"
      "</failure></testcase></testsuite>";
  const std::string external =
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\"><!ENTITY % p SYSTEM "
      "\"http://127.0.0.1:1/p.dtd\"> %p;]>"
      "<testsuite name=\"s\"><testcase name=\"t\"><failure message=\"&x;\">&x;</failure>"
      "</testcase></testsuite>";
  // The same reference stands in the attribute and in the element text, which are read separately,
  // so both must come out as the literal reference.
  for (const auto& [doc, ref] : {std::pair{laughs, "&lol9;"}, std::pair{external, "&x;"}}) {
    auto r = ParseJUnit(doc);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].message, ref);
    EXPECT_EQ((*r)[0].failure, ref);
  }

  // Nesting deeper than any report ends the reading; what came before counts.
  std::string deep = "<testsuite name=\"s\"><testcase name=\"a\"/>";
  // None of these suites is closed, and the one case comes before them. The reading has to stop at
  // some depth with that case kept, without an error and without extra cases for the nested
  // suites.
  for (int i = 0; i < 200000; ++i) deep += "<testsuite>";
  auto r = ParseJUnit(deep);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(describe(r), "s::a|s|a|passed|0|||false|0\n");
}

// In these documents nothing usable comes before the fault, so the result is an error and not an
// empty list. A cut or a syntax error after some cases is handled more gently, as other tests here
// show.
TEST(ParseJUnit, UnreadableInputs) {
  struct Row {
    std::string doc, error;
  };
  // Offsets are counted in bytes from the start: "hello <" is 7 bytes long, so offset 7 is the end
  // of the input, and in the last row offset 20 is the "<" that appears before the first tag has
  // ended.
  const Row rows[] = {
      {"hello <", "read junit: Could not determine tag type at offset 7"},
      {"<!-- open", "read junit: Error parsing comment at offset 9"},
      {"</a><testsuite/>", "read junit: Start-end tags mismatch at offset 2"},
      {"<testsuite name=\"s\" <testcase/>",
       "read junit: Error parsing start element tag at offset 20"},
  };
  for (const auto& row : rows) {
    auto r = ParseJUnit(row.doc);
    ASSERT_FALSE(r) << row.doc;
    EXPECT_EQ(r.error().text(), row.error);
  }

  // A failing read is an error even after cases were read.
  int calls = 0;
  // Hands out the head on the first call and fails on every later one. The counter is captured by
  // reference, and the post-increment lets the first call see 0.
  auto failing = [&](char* buf, std::size_t n) -> core::Result<std::size_t> {
    if (calls++ > 0) return core::fail(core::errorf("read r.xml: Input/output error"));
    std::string_view head = "<testsuite name=\"s\"><testcase name=\"a\"/>";
    n = std::min(n, head.size());
    std::memcpy(buf, head.data(), n);
    return n;
  };
  auto r = ParseJUnit(failing);
  // This differs from a report that is cut short: a return of 0 ends the input and keeps the
  // cases, while a failed read gives up case "a" as well. The reader's own error text is kept
  // behind the "read junit: " prefix.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read junit: read r.xml: Input/output error");
}

// A TRX file as the .NET test logger writes it, with its default namespace.
const char* kTrx = R"(<?xml version="1.0" encoding="utf-8"?>
<TestRun id="1" name="run" xmlns="http://microsoft.com/schemas/VisualStudio/TeamTest/2010">
  <Results>
    <UnitTestResult testId="guid-1" testName="Shop.Tests.CartTests.AddsItem" outcome="Passed" duration="00:00:01.5" />
    <UnitTestResult testId="guid-2" testName="Shop.Tests.CartTests.RemovesItem" outcome="Failed" duration="00:01:00.0004">
      <Output>
        <ErrorInfo>
          <Message>Assert.Equal() Failure
Expected: 1</Message>
          <StackTrace>   at Shop.Tests.CartTests.RemovesItem() in Cart.cs:line 40</StackTrace>
        </ErrorInfo>
      </Output>
    </UnitTestResult>
    <UnitTestResult testName="NoDots" outcome="NotExecuted" duration="bad" />
    <UnitTestResult testName=".Leading" outcome="Timeout" duration="1:2" />
    <UnitTestResult testName="X.Y" outcome="inconclusive" duration="01:00:00" />
    <UnitTestResult testName="X.Z" outcome="" duration="00:00:00.0001" />
  </Results>
</TestRun>)";

// Cases are found although the document sets a default namespace. The testId field takes the
// testName attribute and not the attribute called testId, and the suite is the part of the name
// before its last dot.
TEST(ParseTRX, DefaultNamespaceAndOutcomes) {
  auto r = ParseTRX(kTrx);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 6u);
  const auto& ok = (*r)[0];
  EXPECT_EQ(ok.testId, "Shop.Tests.CartTests.AddsItem");
  EXPECT_EQ(ok.suite, "Shop.Tests.CartTests");
  EXPECT_EQ(ok.name, "AddsItem");
  EXPECT_EQ(ok.status, "passed");
  EXPECT_EQ(ok.durationMs, 1500);

  // 00:01:00.0004 is 60000.4 ms and is cut to 60000. The failure joins the message and the stack
  // trace with a line break and keeps the indentation of the trace, while the message is the first
  // line alone.
  const auto& bad = (*r)[1];
  EXPECT_EQ(bad.status, "failed");
  EXPECT_EQ(bad.durationMs, 60000);
  EXPECT_EQ(bad.message, "Assert.Equal() Failure");
  EXPECT_EQ(bad.failure,
            "Assert.Equal() Failure\nExpected: 1\n   at Shop.Tests.CartTests.RemovesItem() in "
            "Cart.cs:line 40");

  // A name without a dot, or with nothing but a dot in front, cannot be split, so the whole name
  // serves as the suite too.
  EXPECT_EQ((*r)[2].suite, "NoDots");
  EXPECT_EQ((*r)[2].name, "NoDots");
  EXPECT_EQ((*r)[2].status, "skipped");
  EXPECT_EQ((*r)[2].durationMs, 0);
  EXPECT_EQ((*r)[3].suite, ".Leading");
  EXPECT_EQ((*r)[3].status, "error");
  // With no message in the report an error takes the outcome word as its message. The last result
  // has an empty outcome, so it is an error whose message is empty as well.
  EXPECT_EQ((*r)[3].message, "Timeout");
  // The outcome is compared without regard to case: lower-case "inconclusive" still means skipped.
  EXPECT_EQ((*r)[4].status, "skipped");
  EXPECT_EQ((*r)[4].durationMs, 3600000);
  EXPECT_EQ((*r)[5].status, "error");
  EXPECT_EQ((*r)[5].message, "");
  EXPECT_EQ((*r)[5].durationMs, 0);
}

// Builds one line of go test JSON. Empty or zero fields are left out, so an empty test name makes
// an event of the package itself. The dump escapes line breaks inside the output, which keeps the
// event on one line.
std::string ev(const std::string& action, const std::string& pkg, const std::string& test,
               const std::string& output = "", double elapsed = 0) {
  nlohmann::json j = {{"Action", action}, {"Package", pkg}};
  if (!test.empty()) j["Test"] = test;
  if (!output.empty()) j["Output"] = output;
  if (elapsed) j["Elapsed"] = elapsed;
  return j.dump();
}

// Durations come from the decimal digits as written: every millisecond value of the first
// second, in both formats, and the forms producers write.
TEST(Durations, ExactFromTheDigits) {
  // Few of these fractions have an exact binary form. The double nearest to 1.001, multiplied by
  // 1000, comes out just below 1001 and would be cut to 1000, so all 999 values are tried.
  for (int ms = 1; ms < 1000; ++ms) {
    // The padding matters: 7 must become "007", so that the time reads 1.007 s and not 1.7 s.
    std::string frac = fmt::format("{:03}", ms);
    auto junit = ParseJUnit("<testsuite name=\"s\"><testcase name=\"t\" time=\"1." + frac +
                            "\"/></testsuite>");
    auto trx = ParseTRX(
        "<TestRun><Results><UnitTestResult testName=\"t\" outcome=\"Passed\" "
        "duration=\"00:00:00." +
        frac + "\"/></Results></TestRun>");
    ASSERT_TRUE(junit && trx);
    EXPECT_EQ((*junit)[0].durationMs, 1000 + ms) << frac;
    EXPECT_EQ((*trx)[0].durationMs, ms) << frac;
  }
  struct Row {
    std::string time;
    std::int64_t junitMs;
  };
  // The number may have an exponent and may lack digits on one side of the point; blanks around it
  // are ignored. Anything else counts as 0, among it a decimal comma, hex, "inf" and an exponent
  // without digits. "1e400" is a valid number too large for the field, so it is held at INT64_MAX.
  const Row junit[] = {
      {"0.0015", 1},      {"4.0501000057702186e-05", 0},
      {"1.5E3", 1500000}, {"-0.000000", 0},
      {" 2 ", 2000},      {"1,5", 0},
      {"0x10", 0},        {"inf", 0},
      {"1e", 0},          {".5", 500},
      {"7.", 7000},       {"1e400", INT64_MAX},
      {"-1", 0},          {"", 0},
  };
  for (const auto& row : junit) {
    auto r = ParseJUnit("<testsuite name=\"s\"><testcase name=\"t\" time=\"" + row.time +
                        "\"/></testsuite>");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].durationMs, row.junitMs) << row.time;
  }
  // A duration needs exactly three parts, so "00:01.5" and the four-part form give 0, and so does
  // a fraction in the hours. 01:02:03.004 is 3600000 + 120000 + 3000 + 4 = 3723004 ms. The
  // expected value sits in the field named junitMs, as the row type is shared.
  const Row trx[] = {
      {"00:00:00.3000000", 300},
      {"01:02:03.0040000", 3723004},
      {"00:00:00.0009999", 0},
      {"0:0:1e1", 10000},
      {"00:01.5", 0},
      {"1.5:00:00", 0},
      {"a:00:01", 0},
      {"00:00:01:00", 0},
  };
  for (const auto& row : trx) {
    auto r = ParseTRX("<TestRun><Results><UnitTestResult testName=\"t\" duration=\"" + row.time +
                      "\"/></Results></TestRun>");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].durationMs, row.junitMs) << row.time;
  }
  // Elapsed is a JSON number and not a string, yet it has to follow the same rule: 0.57 gives
  // exactly 570.
  GoCollector g;
  g.Feed(R"({"Action":"pass","Package":"p","Test":"T","Elapsed":0.57})");
  g.Feed(R"({"Action":"pass","Package":"p","Test":"U","Elapsed":2})");
  EXPECT_EQ(g.Cases()[0].durationMs, 570);
  EXPECT_EQ(g.Cases()[1].durationMs, 2000);
}

// A word that is not in the list, such as "Bogus", becomes an error, so a new outcome cannot pass
// unnoticed. The message and trace are kept for every status, passed included.
TEST(ParseTRX, EveryOutcomeHasAStatusAndKeepsWhatWentWrong) {
  const std::pair<std::string, std::string> rows[] = {
      {"Passed", "passed"},       {"PassedButRunAborted", "passed"},
      {"Completed", "passed"},    {"Warning", "passed"},
      {"Failed", "failed"},       {"Error", "error"},
      {"Timeout", "error"},       {"Aborted", "error"},
      {"Disconnected", "error"},  {"NotRunnable", "error"},
      {"InProgress", "error"},    {"Inconclusive", "skipped"},
      {"NotExecuted", "skipped"}, {"Pending", "skipped"},
      {"pending", "skipped"},     {"Bogus", "error"},
  };
  for (const auto& [outcome, status] : rows) {
    auto r = ParseTRX("<TestRun><Results><UnitTestResult testName=\"t\" outcome=\"" + outcome +
                      "\"><Output><ErrorInfo><Message>why\nmore</Message><StackTrace>  at x"
                      "</StackTrace></ErrorInfo></Output></UnitTestResult></Results></TestRun>");
    ASSERT_TRUE(r) << outcome;
    EXPECT_EQ((*r)[0].status, status) << outcome;
    EXPECT_EQ((*r)[0].message, "why") << outcome;
    EXPECT_EQ((*r)[0].failure, "why\nmore\n  at x") << outcome;
  }
  // Without a message an error says which outcome it was.
  auto r = ParseTRX(
      "<TestRun><Results><UnitTestResult testName=\"t\" outcome=\"Aborted\"/></Results></TestRun>");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].message, "Aborted");
}

// The layout the .NET test logger writes: definitions after the results, a theory's arguments
// with dots in them, results that share a definition.
TEST(ParseTRX, NamesFromDefinitionsAfterTheResults) {
  // The raw string needs its own delimiter because the test names contain a closing bracket
  // followed by a quote, which would end a plain raw string.
  const std::string doc = R"xml(<?xml version="1.0" encoding="utf-8"?>
<TestRun xmlns="http://microsoft.com/schemas/VisualStudio/TeamTest/2010">
  <Results>
    <UnitTestResult testId="a" testName="Shop.Tests.CartTests.Adds(x: 1.5)" outcome="Passed"/>
    <UnitTestResult testId="a" testName="Shop.Tests.CartTests.Adds(x: 2.5)" outcome="Failed"/>
    <UnitTestResult testId="b" testName="Removes" outcome="Passed"/>
    <UnitTestResult testName="Ns.Plain.Method(v: 0.1)" outcome="Passed"/>
    <UnitTestResult testName="each dot.dot" outcome="Passed"/>
  </Results>
  <TestDefinitions>
    <UnitTest id="a" name="Adds"><TestMethod className="Shop.Tests.CartTests" name="Adds"/></UnitTest>
    <UnitTest id="b" name="Removes"><TestMethod className="Shop.Tests.CartTests" name="Removes"/></UnitTest>
  </TestDefinitions>
</TestRun>)xml";
  auto whole = ParseTRX(doc);
  ASSERT_TRUE(whole) << whole.error().text();
  // A definition supplies the class name, so the rest of the name keeps its dots: "Adds(x: 1.5)".
  // "Removes" takes its suite from the definition although its own name does not contain the
  // class. Without a definition the split is at the last dot before the bracket, and "each
  // dot.dot" stays whole.
  EXPECT_EQ(
      describe(whole),
      "Shop.Tests.CartTests.Adds(x: 1.5)|Shop.Tests.CartTests|Adds(x: 1.5)|passed|0|||false|0\n"
      "Shop.Tests.CartTests.Adds(x: 2.5)|Shop.Tests.CartTests|Adds(x: 2.5)|failed|0|||false|0\n"
      "Removes|Shop.Tests.CartTests|Removes|passed|0|||false|0\n"
      "Ns.Plain.Method(v: 0.1)|Ns.Plain|Method(v: 0.1)|passed|0|||false|0\n"
      "each dot.dot|each dot.dot|each dot.dot|passed|0|||false|0\n");
  // The definitions arrive after the results that need them, so suites can be settled only when
  // the document has been read further; small pieces must not change that.
  for (std::size_t step : {1, 7, 64})
    EXPECT_EQ(describe(ParseTRX(trickle(doc, step))), describe(whole)) << step;
}

// Unlike a JUnit report, a TRX file that stops early gives no partial list, even if a complete
// result was read before the cut. The check covers the prefix and leaves the wording behind it
// open.
TEST(ParseTRX, EmptyOrCutDocumentsAreErrors) {
  for (const char* doc : {"", "<TestRun><Results><UnitTestResult testName=\"a\"/></Res"}) {
    auto r = ParseTRX(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(r.error().text().starts_with("decode trx: ")) << r.error().text();
  }
}

// A suite that broke, or counts failures its cases do not show, is not reported as passed;
// counts that include reruns are no such failure.
TEST(ParseJUnit, SuiteLevelFailures) {
  // Suite a counts one error that no case shows, so a case named "(suite)" is added after its own
  // cases. In b the one failure and two reruns make up the count of 3, so nothing is missing. In c
  // the failure is a direct child of the suite and supplies the message and text itself. The count
  // "x" in d is not a number and is ignored.
  auto r = ParseJUnit(R"(<testsuites>
  <testsuite name="a" errors="1"><testcase name="t"/></testsuite>
  <testsuite name="b" failures="3"><testcase name="t"><failure/><rerunFailure/><rerunFailure/></testcase></testsuite>
  <testsuite name="c"><testcase name="t"/><failure message="setUpClass failed">trace</failure></testsuite>
  <testsuite name="d" failures="x"><testcase name="t"/></testsuite>
</testsuites>)");
  ASSERT_TRUE(r);
  EXPECT_EQ(describe(r),
            "a::t|a|t|passed|0|||false|0\n"
            "a::(suite)|a|(suite)|error|0|The suite counts 1 failure(s) or error(s) that none of "
            "its test cases shows||false|0\n"
            "b::t|b|t|failed|0|||false|0\n"
            "c::t|c|t|passed|0|||false|0\n"
            "c::(suite)|c|(suite)|error|0|setUpClass failed|trace|false|0\n"
            "d::t|d|t|passed|0|||false|0\n");
}

TEST(GoCollector, BuildFailuresAndUnfinishedTests) {
  GoCollector g;
  // The compiler's lines reach this stream only when standard error is sent along.
  EXPECT_EQ(g.Feed("# example.com/a [example.com/a.test]"),
            "# example.com/a [example.com/a.test]\n");
  // Lines after a "#" heading belong to the package it names. They are held until the FAIL line
  // for that package turns up, and the test event fed in between does not disturb them.
  g.Feed("a/a.go:3:1: syntax error: unexpected }");
  g.Feed(ev("run", "example.com/ok", "TestX"));
  EXPECT_EQ(g.Feed("FAIL\texample.com/a [build failed]"), "FAIL\texample.com/a [build failed]\n");
  g.Feed("FAIL\texample.com/b [setup failed]");
  g.Feed("FAIL\texample.com/c 0.01s");  // a package that ran: its events tell
  g.Feed(ev("output", "example.com/ok", "TestX", "=== RUN   TestX\n"));
  g.Feed(ev("output", "example.com/ok", "TestX", "panic: test timed out after 1s\n"));
  g.Feed(ev("fail", "example.com/ok", ""));
  // Cases from test events come first and package cases after them, although the compiler lines
  // were fed before TestX. The package example.com/ok also failed but gets no case of its own, as
  // TestX already accounts for it.
  auto cases = g.Cases();
  ASSERT_EQ(cases.size(), 3u);
  // TestX was started but had no closing event, so it is an error. Its message is the panic line
  // from its output; the "=== RUN" line is passed over but stays in the failure text.
  EXPECT_EQ(cases[0].status, "error");
  EXPECT_EQ(cases[0].message, "panic: test timed out after 1s");
  EXPECT_EQ(cases[0].failure, "=== RUN   TestX\npanic: test timed out after 1s");
  EXPECT_EQ(cases[1].testId, "example.com/a::(package)");
  EXPECT_EQ(cases[1].status, "failed");
  EXPECT_EQ(cases[1].message, "a/a.go:3:1: syntax error: unexpected }");
  EXPECT_EQ(cases[1].failure,
            "# example.com/a [example.com/a.test]\na/a.go:3:1: syntax error: unexpected }");
  // No compiler lines were seen for this package, so the FAIL line itself becomes the message.
  EXPECT_EQ(cases[2].testId, "example.com/b::(package)");
  EXPECT_EQ(cases[2].message, "FAIL\texample.com/b [setup failed]");
}

TEST(ParseTRX, BrokenDocumentIsAnError) {
  auto r = ParseTRX("<TestRun><Results><UnitTestResult testName=\"a\"");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("decode trx: ")) << r.error().text();
}

// Feed returns what should be shown for the line: the text of an output event, nothing for other
// events, and the line itself plus a line break when it is not a usable event. Bad JSON, an empty
// action and an Elapsed of the wrong type all count as unusable.
TEST(GoCollector, FeedShowsOutputAndCollectsCases) {
  GoCollector g;
  EXPECT_EQ(g.Feed("plain text"), "plain text\n");
  EXPECT_EQ(g.Feed("{not json"), "{not json\n");
  EXPECT_EQ(g.Feed(R"({"Action":""})"), "{\"Action\":\"\"}\n");
  EXPECT_EQ(g.Feed(R"({"Action":"run","Elapsed":"slow"})"),
            "{\"Action\":\"run\",\"Elapsed\":\"slow\"}\n");
  EXPECT_EQ(g.Feed(ev("run", "p", "TestA")), "");
  EXPECT_EQ(g.Feed(ev("output", "p", "TestA", "=== RUN   TestA\n")), "=== RUN   TestA\n");
  EXPECT_EQ(g.Feed(ev("output", "p", "TestA", "\n")), "\n");
  EXPECT_EQ(g.Feed(ev("output", "p", "TestA", "    a_test.go:9: want 1, got 2\n")),
            "    a_test.go:9: want 1, got 2\n");
  EXPECT_EQ(g.Feed(ev("output", "p", "TestA", "--- FAIL: TestA (0.25s)\n")),
            "--- FAIL: TestA (0.25s)\n");
  EXPECT_EQ(g.Feed(ev("fail", "p", "TestA", "", 0.2509)), "");
  // The keys are matched without regard to case, so this counts as a full event for TestB.
  EXPECT_EQ(g.Feed(R"({"action":"pass","package":"p","test":"TestB","elapsed":1.5})"), "");
  g.Feed(ev("skip", "p", "TestC"));
  g.Feed(ev("run", "p", "TestHung"));
  EXPECT_EQ(g.Feed(ev("output", "p", "", "FAIL\n")), "FAIL\n");
  g.Feed(ev("fail", "p", ""));
  g.Feed(ev("fail", "q", ""));  // a package that did not build

  auto cases = g.Cases();
  ASSERT_EQ(cases.size(), 5u);
  EXPECT_EQ(cases[0].testId, "p::TestA");
  EXPECT_EQ(cases[0].status, "failed");
  EXPECT_EQ(cases[0].durationMs, 250);
  // The message is the first line that says something: the "=== RUN" line and the blank one are
  // skipped, and the indentation is trimmed. The failure keeps them all, without the final line
  // break.
  EXPECT_EQ(cases[0].message, "a_test.go:9: want 1, got 2");
  EXPECT_EQ(cases[0].failure,
            "=== RUN   TestA\n\n    a_test.go:9: want 1, got 2\n--- FAIL: TestA (0.25s)");
  EXPECT_EQ(cases[1].status, "passed");
  EXPECT_EQ(cases[1].durationMs, 1500);
  EXPECT_EQ(cases[2].status, "skipped");
  EXPECT_EQ(cases[3].status, "error");
  // TestHung left no output to quote, unlike a test that panicked, so a fixed sentence stands in
  // for the message.
  EXPECT_EQ(cases[3].message, "Test did not report a result (killed or timed out?)");
  // p has a failed test, so only q gets a package case.
  EXPECT_EQ(cases[4].testId, "q::(package)");
  EXPECT_EQ(cases[4].name, "(package)");
  EXPECT_EQ(cases[4].status, "error");
}

TEST(GoCollector, OutputStopsGrowingAtTheLimit) {
  GoCollector g;
  std::string line(40000, 'x');
  // Each piece is 40001 bytes with its line break. The first leaves the total below 61440, the
  // second takes it to 80002, and from then on nothing more is stored.
  for (int i = 0; i < 5; ++i) g.Feed(ev("output", "p", "T", line + "\n"));
  g.Feed(ev("fail", "p", "T"));
  auto cases = g.Cases();
  // Two pieces fit under the limit (the second crosses it); the third is not added.
  EXPECT_EQ(cases[0].failure.size(), 61440 + std::string("\n\u2026 (truncated)").size());
}

TEST(MergeCases, LaterReplacesEarlierAndPassAfterFailureIsFlaky) {
  // The four values are the id, suite, name and status; the remaining fields keep their defaults.
  // Three ids occur, two of them twice.
  std::vector<Case> in = {
      {"a::b", "a", "b", "failed"}, {"a::c", "a", "c", "passed"}, {"a::b", "a", "b", "passed"},
      {"a::d", "a", "d", "error"},  {"a::d", "a", "d", "failed"},
  };
  auto out = mergeCases(in);
  // Each id keeps the place of its first appearance, but its last entry supplies the status. a::b
  // failed and then passed, which makes it flaky with one retry. a::d went from error to failed:
  // the later status counts, but without a pass it is not flaky.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].testId, "a::b");
  EXPECT_EQ(out[0].status, "passed");
  EXPECT_TRUE(out[0].flaky);
  EXPECT_EQ(out[0].retries, 1);
  EXPECT_EQ(out[2].status, "failed");
  EXPECT_FALSE(out[2].flaky);
}

// Gives each test an empty tree below a directory named after the process id, so test processes
// running side by side do not share files. It holds a results directory and a nested work tree for
// patterns.
class CollectFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("collect-" + std::to_string(::getpid()));
    // A run that ended before TearDown may have left a directory under the same process id, and
    // old reports in it would be collected as new ones.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "results");
    fs::create_directories(dir_ / "work/build/reports/a");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // any reader opens it. It does not create directories: the parent must come from SetUp.
  void write(const fs::path& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  fs::path dir_;
};

// The flaky result depends on the order of the files: 1.xml with the failure must be read before
// 2.xml with the pass. The other way round the failure would be the last word.
TEST_F(CollectFilesTest, MergesFilesAndNotesBadOnes) {
  write(
      "results/1.xml",
      R"(<testsuite name="s"><testcase classname="a" name="b"><failure/></testcase></testsuite>)");
  write("results/2.xml", R"(<testsuite name="s"><testcase classname="a" name="b"/></testsuite>)");
  write("results/page.xml", "<html/>");
  write("results/empty.xml", "");
  write("results/skip.trx", "<TestRun/>");
  write("work/build/reports/a/TEST-x.xml",
        R"(<testsuite name="deep"><testcase name="t"/></testsuite>)");
  write("work/build/reports/other.txt", "no");

  // The pattern is resolved against the last argument, and "**" spans the two directories
  // reports/a here. Cases from the results directory come before those found by the pattern.
  auto got = CollectFiles("junit", (dir_ / "results").string(), "build/**/TEST-*.xml",
                          (dir_ / "work").string());
  ASSERT_EQ(got.cases.size(), 2u);
  EXPECT_EQ(got.cases[0].testId, "a::b");
  EXPECT_EQ(got.cases[0].status, "passed");
  EXPECT_TRUE(got.cases[0].flaky);
  EXPECT_EQ(got.cases[0].retries, 1);
  EXPECT_EQ(got.cases[1].testId, "deep::t");
  // Only the foreign root earns a note. The empty file is a report without cases, and skip.trx is
  // not tried as JUnit, or its root would have been noted too.
  EXPECT_EQ(got.notes,
            (std::vector<std::string>{"Skipped page.xml: not a JUnit report (root <html>)"}));

  auto trx = CollectFiles("trx", (dir_ / "results").string(), "ignored", dir_.string());
  EXPECT_TRUE(trx.cases.empty());
  EXPECT_TRUE(trx.notes.empty());
  // An unknown format yields no cases instead of ending the collection with an error.
  auto other = CollectFiles("tap", (dir_ / "results").string(), "", dir_.string());
  EXPECT_TRUE(other.cases.empty());
}

// A syntax error in the middle keeps the cases before it and says so; a report merely cut
// short keeps its cases silently.
TEST_F(CollectFilesTest, SyntaxErrorKeepsTheCasesBeforeItWithANote) {
  // The opening tag and the first case take 20 bytes each, so the bad "<" is at offset 40 and the
  // character after it at 41, the offset in the note. Case b follows the error and is lost.
  write("results/broken.xml",
        R"(<testsuite name="s"><testcase name="a"/><1/><testcase name="b"/></testsuite>)");
  write("results/cut.xml", R"(<testsuite name="t"><testcase name="c"/><testcase name="d")");
  auto got = CollectFiles("junit", (dir_ / "results").string(), "", dir_.string());
  ASSERT_EQ(got.cases.size(), 2u);
  EXPECT_EQ(got.cases[0].testId, "s::a");
  EXPECT_EQ(got.cases[1].testId, "t::c");
  EXPECT_EQ(got.notes, (std::vector<std::string>{
                           "Kept the cases before an error in broken.xml: read junit: Could not "
                           "determine tag type at offset 41"}));
}

TEST_F(CollectFilesTest, ResultsPathThatIsAlsoInTheDirectoryCountsOnce) {
  write("results/r.xml", R"(<testsuite name="s"><testcase name="t"/></testsuite>)");
  // The pattern is an absolute path to the file that the directory scan has already found, so the
  // same report is reached by two routes.
  auto got =
      CollectFiles("junit", (dir_ / "results").string(), (dir_ / "results/r.xml").string(), "/");
  EXPECT_EQ(got.cases.size(), 1u);
  EXPECT_TRUE(got.notes.empty());
}

TEST_F(CollectFilesTest, GlobPatterns) {
  write("results/a.xml", "");
  write("results/.hidden.xml", "");
  write("work/build/reports/a/b.xml", "");
  // Unlike a shell, "*" also matches names that begin with a dot. The list is sorted, which puts
  // .hidden.xml before a.xml.
  EXPECT_EQ(globFiles((dir_ / "results/*.xml").string()),
            (std::vector<std::string>{(dir_ / "results/.hidden.xml").string(),
                                      (dir_ / "results/a.xml").string()}));
  EXPECT_EQ(globFiles((dir_ / "work/**").string()), std::vector<std::string>{});
  EXPECT_EQ(globFiles((dir_ / "work/**/*.xml").string()),
            std::vector<std::string>{(dir_ / "work/build/reports/a/b.xml").string()});
  EXPECT_EQ(globFiles((dir_ / "nope/*.xml").string()), std::vector<std::string>{});
}

// Reports written by real test frameworks (tests/testagent/corpus/, made by
// scripts/report-corpus), read as the agent reads them and compared with what each framework
// says of its own run: the summary.txt beside each report.

std::vector<Case> readReport(const std::string& rel) {
  // The build must define JELBO_CORPUS_DIR as the corpus directory, or this does not compile. The
  // file is read in binary mode so that its line ends and encoding reach the reader unchanged.
  fs::path p = fs::path(JELBO_CORPUS_DIR) / rel;
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The extension selects the reader: .json goes line by line into a collector, .trx to the TRX
  // reader, and anything else is read as JUnit.
  if (p.extension() == ".json") {
    GoCollector g;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) g.Feed(l);
    return g.Cases();
  }
  auto r = p.extension() == ".trx" ? ParseTRX(text) : ParseJUnit(text);
  // ASSERT_TRUE needs a function that returns void, so this records the failure and the next line
  // hands back an empty list, on which the callers' loops can still run.
  EXPECT_TRUE(r) << rel << ": " << r.error().text();
  return r ? *r : std::vector<Case>{};
}

// An empty message is checked as well: it says that the case must have none.
struct Want {
  std::string testId, status, message;
  std::int64_t durationMs = -1;  // -1: not checked
};

// The counts must be complete, since the whole map is compared: a status that does not occur has
// to be left out and not written as 0. The cases are a selection.
struct Report {
  std::string file;
  // passed, failed, error, skipped, as the framework counts them
  std::map<std::string, int> counts;
  std::vector<Want> cases;
};

// Written from each framework's documented meaning of its results and from its summary line.
const Report kReports[] = {
    // "3 failed, 4 passed, 1 skipped, 1 xfailed, 1 xpassed, 3 errors": a failure and then a
    // failing teardown are two entries of one test, and both count; xfail is written as skipped.
    {"pytest/pytest-xunit1.xml",
     {{"passed", 4}, {"failed", 3}, {"error", 3}, {"skipped", 2}},
     {{"test_sample::test_fails_then_teardown_errors", "failed", "assert [1, 2] == [1, 3]"},
      {"test_sample::test_fails_then_teardown_errors (2)", "error",
       "failed on teardown with \"RuntimeError: could not remove the temp dir\""},
      {"test_sample::test_times_out", "failed", "Failed: Timeout >1.0s", 1000},
      {"test_sample::test_skipped", "skipped", "needs a GPU"},
      {"test_sample::test_duration", "passed", "", 302}}},
    {"pytest/pytest-xunit2.xml",
     {{"passed", 4}, {"failed", 3}, {"error", 3}, {"skipped", 2}},
     {{"test_sample::test_fails_then_teardown_errors (2)", "error",
       "failed on teardown with \"RuntimeError: could not remove the temp dir\""}}},
    // go test: one package fails to build, one is killed by its time-out; gotestsum counts
    // "10 tests, 1 skipped, 6 failures, 1 error" with the build failure among the failures.
    {"go/go-test.json",
     {{"passed", 3}, {"failed", 6}, {"error", 1}, {"skipped", 1}},
     {{"example.com/shop/cart::TestFatalAfterLogs", "failed", "cart_test.go:15: total = 5, want 6"},
      {"example.com/shop/cart::TestErrorThenLog", "failed",
       "cart_test.go:19: price = 1.5, want 2.5"},
      {"example.com/shop/cart::TestSkipped", "skipped", "cart_test.go:24: needs a payment sandbox"},
      {"example.com/shop/cart::TestPanics", "failed",
       "panic: assignment to entry in nil map [recovered]"},
      {"example.com/shop/cart::TestAdds", "passed", "", 300},
      {"example.com/shop/slow::TestHangs", "error", "panic: test timed out after 3s"},
      {"example.com/shop/broken::(package)", "failed",
       "FAIL\texample.com/shop/broken [build failed]"}}},
    {"go/go-test-2to1.json",
     {{"passed", 3}, {"failed", 6}, {"error", 1}, {"skipped", 1}},
     {{"example.com/shop/broken::(package)", "failed",
       "broken/broken.go:4:9: cannot use \"not a number\" (untyped string constant) as int value "
       "in return statement"}}},
    // gotestsum's report leaves the package that did not build out.
    {"go/gotestsum.xml",
     {{"passed", 3}, {"failed", 6}, {"skipped", 1}},
     {{"example.com/shop/cart::TestAdds", "passed", "", 300}}},
    // "Tests: 2 failed, 1 skipped, 1 todo, 3 passed": same-named tests in two files are two
    // tests; jest-junit writes the todo as a passed case and leaves out the suite that failed
    // to run.
    {"jest/jest-junit.xml",
     {{"passed", 4}, {"failed", 2}, {"skipped", 1}},
     {{"Cart same name::Cart same name", "failed",
       "Error: expect(received).toBe(expected) // Object.is equality"},
      {"Cart same name::Cart same name (2)", "passed", ""}}},
    {"jest/jest.trx",
     {{"passed", 3}, {"failed", 3}, {"skipped", 2}},
     {{"Cart / waits", "passed", "", 303},
      {"Cart / same name (2)", "passed", ""},
      {"broken.test.js", "failed", "Jest encountered an unexpected token"}}},
    // "4 passing, 2 pending, 4 failing"; mocha-junit-reporter does not list pending tests.
    {"mocha/mocha-junit.xml",
     {{"passed", 4}, {"failed", 4}},
     {{"Dup same::Calculator Dup same", "passed", ""},
      {"Dup same::Calculator Dup same (2)", "failed", "second copy fails"},
      {"waits::Calculator waits", "passed", "", 302}}},
    {"mocha/mocha.trx",
     {{"passed", 4}, {"failed", 3}, {"error", 1}, {"skipped", 2}},
     {{"Calculator is pending", "skipped", ""},
      {"Calculator times out", "error",
       "Timeout of 50ms exceeded. For async tests and hooks, ensure \"done()\" is called; if "
       "returning a Promise, ensure it resolves. (/tmp/jelbo-report-corpus/npm/mocha/"
       "calc.test.js)"},
      {"Calculator each dot dot.dot", "passed", ""},
      {"Calculator waits", "passed", "", 302}}},
    // "1 failed | 2 passed | 1 skipped | 1 todo"
    {"vitest/vitest-junit.xml",
     {{"passed", 2}, {"failed", 1}, {"skipped", 2}},
     {{"cart.test.js::Cart > fails", "failed",
       "expected { total: 4 } to deeply equal { total: 5 }"}}},
    // "pass 2, fail 1, skipped 1, todo 2": a todo test that fails does not fail the run.
    {"node/node-junit.xml",
     {{"passed", 2}, {"failed", 1}, {"skipped", 3}},
     {{"test::todo later", "skipped", "true"},
      {"test::skips", "skipped", "no network"},
      {"test::fails", "failed", "Expected values to be strictly equal:4 !== 5"}}},
    // "2 tests failed out of 4", one disabled: ctest counts a test that could not start
    // among the failures; it wrote it as skipped.
    {"ctest/ctest.xml",
     {{"passed", 2}, {"failed", 1}, {"skipped", 2}},
     {{"fails::fails", "failed", "checking totals"},
      {"disabled::disabled", "skipped", "disabled"},
      {"notrun::notrun", "skipped", "Unable to find executable"}}},
    // "Tests: 7, Errors: 1, Failures: 2, Skipped: 1, Incomplete: 1"
    {"phpunit/phpunit.xml",
     {{"passed", 2}, {"failed", 2}, {"error", 1}, {"skipped", 2}},
     {{"CalculatorTest::testFails", "failed", "Failed asserting that 4 is identical to 5."},
      {"CalculatorTest::testErrors", "error", "RuntimeException: ledger file missing"},
      {"CalculatorTest::testSums with data set #1", "failed",
       "Failed asserting that 4 is identical to 5."}}},
    // "6 examples, 2 failures, 2 pending"
    {"rspec/rspec.xml",
     {{"passed", 2}, {"failed", 2}, {"skipped", 2}},
     {{"cart_test::Cart same name (2)", "failed", "second copy broke"},
      // the line breaks of an attribute value read as blanks
      {"cart_test::Cart totals", "failed", "expected: 5      got: 4  (compared using ==)"}}},
    // "4 tests, 1 failures, 1 errors, 1 skips"
    {"minitest/minitest.xml",
     {{"passed", 1}, {"failed", 1}, {"error", 1}, {"skipped", 1}},
     {{"Minitest::Result::test_totals", "failed", "Expected: 5..."}}},
    // prove: die.t exited 255 after one of two planned tests, ok.t failed test 2.
    // TAP::Formatter::JUnit writes the skipped test as passed.
    {"tap/tap-junit.xml",
     {{"passed", 3}, {"failed", 1}, {"error", 2}},
     {{"die_t::(suite)", "error", "Dubious, test returned 255 (wstat 65280, 0xff00)"},
      {"ok_t::2 - totals", "failed", "not ok 2 - totals"}}},
    // "10 tests found, 1 skipped, 1 aborted, 4 successful, 4 failed" across both engines
    {"junit-platform/TEST-junit-jupiter.xml",
     {{"passed", 3}, {"failed", 2}, {"error", 1}, {"skipped", 2}},
     {{"CartTest::totals()", "failed", "total ==> expected: <5> but was: <4>"},
      {"CartTest::disabled()", "skipped", "waiting for the tax service"},
      {"CartTest::waits()", "passed", "", 301}}},
    {"junit-platform/TEST-junit-vintage.xml",
     {{"passed", 1}, {"failed", 1}},
     {{"LegacyTest::oldFails", "failed", "expected:<[a]> but was:<[b]>"}}},
    // "Tests run: 3, Failures: 1, Flakes: 1", with two reruns
    {"surefire/TEST-OrderTest.xml",
     {{"passed", 2}, {"failed", 1}},
     {{"OrderTest::totals", "failed", "expected:<5> but was:<4>"}}},
};

TEST(Corpus, CasesAreWhatTheFrameworkReported) {
  for (const auto& r : kReports) {
    // Names the report in every failure below, as the checks themselves print only statuses and
    // ids.
    SCOPED_TRACE(r.file);
    auto cases = readReport(r.file);
    std::map<std::string, int> counts;
    for (const auto& c : cases) ++counts[c.status];
    EXPECT_EQ(counts, r.counts);
    for (const auto& w : r.cases) {
      // Two entries with the same id in one report are told apart by " (2)" on the later one, so
      // the first match is the right one. The pytest case that fails and then breaks in its
      // teardown is looked up under both ids.
      auto it = std::find_if(cases.begin(), cases.end(),
                             [&](const Case& c) { return c.testId == w.testId; });
      if (it == cases.end()) {
        ADD_FAILURE() << "no case " << w.testId;
        // The iterator must not be used past this point, and moving on lets the other expected
        // cases of the report be checked.
        continue;
      }
      EXPECT_EQ(it->status, w.status) << w.testId;
      EXPECT_EQ(it->message, w.message) << w.testId;
      if (w.durationMs >= 0) {
        EXPECT_EQ(it->durationMs, w.durationMs) << w.testId;
      }
    }
  }
}

// Reruns are what the framework recorded; entries that only share a name are not retries.
TEST(Corpus, FlakyOnlyFromRerunRecords) {
  for (const auto& r : kReports) {
    for (const auto& c : readReport(r.file)) {
      // Of all the reports, just one case may be flaky, with one retry. The " (2)" entries must
      // show neither, although they share a name: they are separate tests or separate results, not
      // new attempts.
      bool rerun = r.file.starts_with("surefire/") && c.testId == "OrderTest::flaky";
      EXPECT_EQ(c.flaky, rerun) << r.file << " " << c.testId;
      EXPECT_EQ(c.retries, rerun ? 1 : 0) << r.file << " " << c.testId;
    }
  }
}

// The suite names of a TRX report come from its test definitions where it has them.
TEST(Corpus, TrxSuitesFromDefinitions) {
  // The file that failed to run has dots in its name, and a split at the last dot would make
  // "broken.test" its suite. It keeps its full name, while the other cases take "Cart".
  for (const auto& c : readReport("jest/jest.trx"))
    EXPECT_EQ(c.suite, c.testId == "broken.test.js" ? "broken.test.js" : "Cart") << c.testId;
  // mocha-trx-reporter's definitions name nothing ("none"); its names are not dotted.
  auto mocha = readReport("mocha/mocha.trx");
  auto dotted = std::find_if(mocha.begin(), mocha.end(), [](const Case& c) {
    return c.testId == "Calculator each dot dot.dot";
  });
  // Must be fatal, since the lines below dereference the iterator.
  ASSERT_NE(dotted, mocha.end());
  // The name contains blanks and a dot. It stays whole in both fields, just like "each dot.dot" in
  // the hand-written document.
  EXPECT_EQ(dotted->suite, "Calculator each dot dot.dot");
  EXPECT_EQ(dotted->name, "Calculator each dot dot.dot");
}

}  // namespace
}  // namespace jelbo::testagent
