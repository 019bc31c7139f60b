/*
 * Turns UUIDs into text and back, and makes random ones. Parse chooses the form by the total
 * length, strips any wrapper and decodes the hex digits into 16 bytes. String writes those bytes
 * in the same order, so a parsed value prints in one canonical form whatever form it came in.
 */
#include "common/uuid.h"

#include <fmt/format.h>

#include <cctype>
#include <random>

namespace norvane::common {
namespace {

// Gives -1 for a character that is not a hex digit; Parse tests both digits of a pair before
// combining them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<UUID> UUID::Parse(std::string_view s) {
  std::string_view body = s;
  // 45 is the nine-character prefix plus 36, and 38 is two braces plus 36, so both wrappers leave
  // the hyphenated form.
  if (body.size() == 45) {
    std::string prefix(body.substr(0, 9));
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:")
      return Fail(fmt::format("invalid urn prefix: {}", std::string(body.substr(0, 9))));
    body.remove_prefix(9);
  } else if (body.size() == 38) {
    if (body.front() != '{' || body.back() != '}') return Fail("invalid prefix: braces expected");
    body = body.substr(1, 36);
  }
  std::array<uint8_t, 16> bytes{};
  if (body.size() == 32) {
    for (size_t i = 0; i < 16; i++) {
      int hi = HexValue(body[2 * i]), lo = HexValue(body[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail("invalid UUID format");
      bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return UUID(bytes);
  }
  if (body.size() != 36) return Fail(fmt::format("invalid UUID length: {}", s.size()));
  if (body[8] != '-' || body[13] != '-' || body[18] != '-' || body[23] != '-')
    return Fail("invalid UUID format");
  // Start of each byte's digit pair, stepping over the hyphens at 8, 13, 18 and 23.
  static const size_t kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; i++) {
    int hi = HexValue(body[kOffsets[i]]), lo = HexValue(body[kOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid UUID format");
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return UUID(bytes);
}

UUID UUID::NewRandom() {
  // One generator per thread, seeded on that thread's first call, so no lock is needed.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::array<uint8_t, 16> b{};
  uint64_t a = gen(), c = gen();
  for (int i = 0; i < 8; i++) {
    b[i] = static_cast<uint8_t>(a >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(c >> (8 * i));
  }
  // The high half of byte 6 becomes version 4 (0xab gives 0x4b), and the top two bits of byte 8
  // become the variant 10 (0xff gives 0xbf).
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return UUID(b);
}

std::string UUID::String() const {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xf]);
  }
  return out;
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes_)
    if (b != 0) return false;
  return true;
}

}  // namespace norvane::common
