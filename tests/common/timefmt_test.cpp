/*
 * Checks that instants are written as RFC 3339 text and read back unchanged. At builds the
 * expected instants from Unix seconds and nanoseconds, so they do not depend on the parser.
 * Formatting follows the process time zone, which ZoneGuard sets for one block at a time; parsing
 * takes the offset from the text itself.
 */
#include "common/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>

#include "support/test_util.h"

namespace norvane::common {
namespace {

using namespace std::chrono_literals;
using ::norvane::testing::ErrorHasSubstr;
using ::norvane::testing::IsOkAndHolds;

// Runs the body with the process time zone set to tz, then restores it.
class ZoneGuard {
 public:
  // The C library keeps the zone it has read, so tzset has to run after TZ changes.
  explicit ZoneGuard(const char* tz) : tz_(std::in_place, "TZ", tz) { ::tzset(); }
  ~ZoneGuard() {
    // The variable must be restored before tzset reads it again; leaving that to the member's own
    // destructor would come too late.
    tz_.reset();
    ::tzset();
  }

 private:
  std::optional<::norvane::testing::ScopedEnv> tz_;
};

Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(unix_seconds) +
                                                         std::chrono::nanoseconds(nanos)));
}

TEST(RFC3339, FormatsBothFormsWithZoneOffset) {
  // 2026-12-21T08:17:17Z
  const Time t = At(1797841037, 123450000);
  {
    ZoneGuard utc("UTC");
    // Trailing zeros of the fraction are dropped: 123450000 ns becomes .12345, and a whole second
    // has no fraction at all.
    EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-21T08:17:17.12345Z");
    EXPECT_EQ(FormatRFC3339(t), "2026-12-21T08:17:17Z");
    EXPECT_EQ(FormatRFC3339Nano(At(1797841037)), "2026-12-21T08:17:17Z");
  }
  {
    // POSIX zone strings count hours west of UTC, so CET-1 lies one hour east and prints as
    // +01:00.
    ZoneGuard cet("CET-1");
    EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-21T09:17:17.12345+01:00");
    EXPECT_EQ(FormatRFC3339(t, /*utc=*/true), "2026-12-21T08:17:17Z");
  }
  {
    // Five and a half hours west: 08:17:17 less 5:30 is 02:47:17.
    ZoneGuard west("XST+5:30");
    EXPECT_EQ(FormatRFC3339(t), "2026-12-21T02:47:17-05:30");
  }
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, ParsesFractionsOffsetsAndTheZeroInstant) {
  struct Case {
    const char* why;
    const char* text;
    Time want;
  };
  // An offset is subtracted to reach UTC: 02:47:17.25 at -05:30 is 08:17:17.25Z.
  const Case kCases[] = {
      {"utc", "2026-12-21T08:17:17Z", At(1797841037)},
      {"nine digits", "2026-12-21T08:17:17.123456789Z", At(1797841037, 123456789)},
      {"one digit", "2026-12-21T08:17:17.5Z", At(1797841037, 500000000)},
      {"positive offset", "2026-12-21T09:17:17+01:00", At(1797841037)},
      {"negative offset", "2026-12-21T02:47:17.25-05:30", At(1797841037, 250000000)},
      {"zero instant", "0001-01-01T00:00:00Z", kZeroTime},
      {"zero instant with offset zero", "0001-01-01T00:00:00+00:00", kZeroTime},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_THAT(ParseRFC3339(c.text), IsOkAndHolds(c.want));
  }
}

TEST(RFC3339, RejectsMalformedTexts) {
  // Ten fraction digits, a lower-case t or z and an impossible day are all refused. So is the year
  // 500, although the zero instant in year 1 parses.
  const char* kBad[] = {"",
                        "2026-12-21 08:17:17Z",
                        "2026-12-21T08:17:17",
                        "2026-12-21T08:17:17.Z",
                        "2026-12-21T08:17:17.1234567890Z",
                        "2026-13-21T08:17:17Z",
                        "2026-02-30T08:17:17Z",
                        "2026-12-21T08:17:17+0100",
                        "2026-12-21T08:17:17Zjunk",
                        "2026-12-21t08:17:17Z",
                        "2026-12-21T08:17:17z",
                        "0500-01-01T00:00:00Z",
                        "\xff\xfe"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_THAT(ParseRFC3339(text), ErrorHasSubstr("parsing time"));
  }
}

TEST(RFC3339, RoundTripsLocalTime) {
  // 42 ns needs all nine fraction digits, so any loss of precision would show.
  const Time t = At(1797841037, 42);
  EXPECT_THAT(ParseRFC3339(FormatRFC3339Nano(t)), IsOkAndHolds(t));
}

}  // namespace
}  // namespace norvane::common
