// A 128-bit UUID value. Text form: canonical 36-character lower-case hyphenated. The all-zero
// value means "no identity yet".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace norvane::common {

class UUID {
 public:
  UUID() = default;  // all zero
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Reads the 36-character form (any letter case), also in braces, with a "urn:uuid:" prefix, or
  // as 32 hex digits. Anything else, the empty text included, is an error.
  static Result<UUID> Parse(std::string_view text);
  // A random (version 4) UUID.
  static UUID NewRandom();

  std::string String() const;
  bool IsZero() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace norvane::common

namespace norvane {
using common::UUID;
}
