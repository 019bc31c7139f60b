#include "common/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvane::common {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesThePlatformTexts) {
  struct Case {
    const char* why;
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case kCases[] = {
      {"zero", 0ns, "0s"},
      {"nanoseconds", 1ns, "1ns"},
      {"microseconds with fraction", 1500ns, "1.5\u00b5s"},
      {"milliseconds", 500ms, "500ms"},
      {"seconds with fraction", 1500ms, "1.5s"},
      {"whole seconds", 45s, "45s"},
      {"minutes and seconds", 90s, "1m30s"},
      {"inner zero seconds kept", 2min, "2m0s"},
      {"hour keeps inner units", 1h, "1h0m0s"},
      {"hours beyond a day", 26h + 3min + 500ms, "26h3m0.5s"},
      {"negative", -1500ms, "-1.5s"},
      {"ten minutes", 10min, "10m0s"},
      {"most negative", std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(FormatFloat, ShortestDigitsAndExponentRule) {
  struct Case {
    double v;
    const char* want;
  };
  const Case kCases[] = {
      {75, "75"},         {0.5, "0.5"},         {100000, "100000"},
      {1000000, "1e+06"}, {1.5e-07, "1.5e-07"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-2.25, "-2.25"},     {123456789, "1.23456789e+08"},
      {0, "0"},           {3.14159, "3.14159"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v), c.want);
  }
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(FormatValues, ListsMapsAndBooleans) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
  EXPECT_EQ(FormatStringMap({}), "map[]");
  EXPECT_EQ(FormatStringMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_STREQ(FormatBool(true), "true");
  EXPECT_STREQ(FormatBool(false), "false");
}

}  // namespace
}  // namespace norvane::common
