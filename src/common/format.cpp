/*
 * Turns durations, string lists, string maps and doubles into short display text. Durations are
 * built from right to left: the unit goes down first, then PrependFraction puts the decimals
 * before it and hands back the whole part for PrependInt. The other formatters append from left to
 * right, except that a one-digit exponent is padded with PrependChar. Nothing is shared between
 * calls.
 */
#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace norvane::common {
namespace {

// Writes the fraction of v / 10^prec in front of `out` (".12345"), trailing zeros and the dot
// left out when they carry nothing; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Latches at the first non-zero digit from the right, so inner zeros survive: 1050 with prec 3
    // gives ".05" and returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  // Each piece is put in front by appending the old text to it: GCC 12 at -O3 warns falsely
  // (-Wrestrict) about the overlap checks of insert(0, ...).
  if (print) out = std::string(".").append(digits).append(out);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out = std::to_string(v).append(out); }

void PrependChar(std::string& out, char c) { out = std::string(1, c).append(out); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t raw = d.count();
  const bool neg = raw < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t defined, where -raw would overflow.
  uint64_t u = neg ? (~static_cast<uint64_t>(raw) + 1) : static_cast<uint64_t>(raw);
  std::string out;
  constexpr uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < kMicro) {
      out = "ns";
      prec = 0;
    } else if (u < kMilli) {
      out = "\u00b5s";
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    // From here u counts minutes, then hours. Lower units stay even when zero: 3600 s gives
    // "1h0m0s", 90 s gives "1m30s".
    u /= 60;
    if (u > 0) {
      PrependChar(out, 'm');
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        PrependChar(out, 'h');
        PrependInt(out, u);
      }
    }
  }
  if (neg) PrependChar(out, '-');
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatStringMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  // std::map iterates in key order, so equal maps give equal text.
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // to_chars writes no terminator; the string copy supplies the one atoi needs.
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  // 100000 (exponent 5) stays fixed, while 1234567 becomes "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    std::string mantissa = s.substr(0, e);
    std::string digits = std::to_string(std::abs(exp));
    if (digits.size() < 2) PrependChar(digits, '0');
    return mantissa.append(1, 'e').append(1, exp < 0 ? '-' : '+').append(digits);
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace norvane::common
