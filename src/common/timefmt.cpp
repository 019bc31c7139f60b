/*
 * Converts between nanosecond clock instants and RFC 3339 text. Both public formatters go through
 * Format, which splits the count into seconds and fraction and takes the calendar fields from the
 * C library. ParseRFC3339 does its own calendar arithmetic with DaysFromCivil and never consults
 * the local zone. Both directions treat the zero instant as a special case, since year 1 does not
 * fit a nanosecond count.
 */
#include "common/timefmt.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace norvane::common {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so that the leap day comes last. 1970-01-01 becomes year 1969,
  // month index 10, day of year 306, and the final sum is 719468 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string Format(Time t, bool utc, bool nanos) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so an instant before 1970 leaves a negative fraction: -1 ns
  // becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  long offset = utc ? 0 : tm.tm_gmtoff;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos && frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns gives 005000000, then .005.
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

// out is written only when all n characters are digits; a range past the end gives false.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(Time t, bool utc) { return Format(t, utc, true); }
std::string FormatRFC3339(Time t, bool utc) { return Format(t, utc, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Fail(fmt::format("parsing time \"{}\": not an RFC 3339 time", s)); };
  int year, month, day, hour, minute, second;
  // The length test comes before the first index into s; 20 is the shortest form, ending in Z.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested before it indexes kDays. February has 29 there, and the leap clause
  // refuses that day in years such as 1900.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59) {
    return Fail(fmt::format("parsing time \"{}\": field out of range", s));
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    for (size_t i = start; i < pos; i++) frac = frac * 10 + (s[i] - '0');
    // Scales to nanoseconds: .5 is read as 5 and multiplied by ten eight times, giving 500000000.
    for (size_t i = n; i < 9; i++) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = int64_t{oh * 3600 + om * 60} * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Subtracting the offset gives UTC: 08:17:17+01:00 is 07:17:17Z.
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  // Has to come before the range test, which would refuse year 1.
  if (secs == DaysFromCivil(1, 1, 1) * 86400 && frac == 0) return kZeroTime;
  // A nanosecond count since 1970 holds about 292 years either way.
  constexpr int64_t kLimit = 9200000000LL;
  // Keeps the multiplication below inside int64_t, whose limit is about 9.223e18.
  if (secs <= -kLimit || secs >= kLimit) {
    return Fail(fmt::format("parsing time \"{}\": instant out of range", s));
  }
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(secs * 1000000000 + frac)));
}

}  // namespace norvane::common
