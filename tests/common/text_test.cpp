/*
 * Checks the text helpers on small inputs whose results are written out in full. SplitLines,
 * Fields and Split yield pieces that Strings copies into owned strings for comparison, while the
 * other helpers are compared directly. BoundedText is checked for cutting and escaping, and
 * EscapeControl on its own.
 */
#include "common/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvane::common {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

TEST(SplitLines, PlatformLineRules) {
  EXPECT_THAT(Strings(SplitLines("")), ElementsAre());
  EXPECT_THAT(Strings(SplitLines("a\nb\n")), ElementsAre("a", "b"));
  EXPECT_THAT(Strings(SplitLines("a\r\nb")), ElementsAre("a", "b"));
  EXPECT_THAT(Strings(SplitLines("\n\nx")), ElementsAre("", "", "x"));
  EXPECT_THAT(Strings(SplitLines("a\r")), ElementsAre("a"));        // also without a line feed
  EXPECT_THAT(Strings(SplitLines("a\r\r\n")), ElementsAre("a\r"));  // only one CR belongs to the break
  std::string huge(200000, 'x');
  // Only the count and a size are read afterwards, since the joined text is a temporary that is
  // gone after this statement.
  auto lines = SplitLines(huge + "\nend\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 200000u);
}

TEST(WhiteSpace, TrimAndFieldsIncludeLatin1Spaces) {
  EXPECT_EQ(TrimSpace(" \t\v\f\r\n x y \xC2\xA0\xC2\x85"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xC2"), "\xC2");  // a lone lead byte is not space
  // The literal is in two parts because a c right after \xA0 would be read as one more hex digit.
  EXPECT_THAT(Strings(Fields("  a\tb\xC2\xA0"
                             "c  ")),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(Strings(Fields("")), ElementsAre());
}

TEST(BoundedText, CutsLongTextsAndEscapesControlCharacters) {
  struct Case {
    const char* why;
    std::string in;
    size_t limit;
    std::string out;
  };
  // In the last case the 5 bytes are cut at 3, inside a three-byte character, so the cut moves
  // back to 2 and 5 - 2 = 3 bytes are left over.
  const Case kCases[] = {
      {"short text unchanged", "plain text", 16, "plain text"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"cut with the count of the rest", "abcdefgh", 4, "abcd... (4 more bytes)"},
      {"line breaks and escape sequences escaped", "a\nb\r\x1b\x7f", 16, "a\\x0ab\\x0d\\x1b\\x7f"},
      {"no character split: the cut backs up to its start", "ab\xE2\x82\xAC", 3, "ab... (3 more bytes)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(BoundedText(c.in, c.limit), c.out);
  }
  EXPECT_EQ(EscapeControl("tab\there"), "tab\\x09here");
}

TEST(Split, KeepsEmptyPieces) {
  EXPECT_THAT(Strings(Split("a,,b", ",")), ElementsAre("a", "", "b"));
  EXPECT_THAT(Strings(Split(",", ",")), ElementsAre("", ""));
  // An empty text still gives one piece here, whereas Fields and SplitLines give none.
  EXPECT_THAT(Strings(Split("", ",")), ElementsAre(""));
  EXPECT_TRUE(EqualFold("Check_In", "check_in"));
  EXPECT_FALSE(EqualFold("token", "tokens"));
}

}  // namespace
}  // namespace norvane::common
