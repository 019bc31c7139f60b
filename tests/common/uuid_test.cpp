/*
 * Checks UUID parsing, printing and random creation. Each accepted spelling must parse to a value
 * that prints as the same lower-case, hyphenated text, and near misses must yield no value. Random
 * values are checked for being distinct, for their version digit and for surviving a trip through
 * text.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace norvane::common {
namespace {

using ::norvane::testing::IsOk;

TEST(UUID, ParsesEveryAcceptedFormToCanonicalText) {
  const char* kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const char* kForms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",          "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8",
  };
  for (const char* form : kForms) {
    SCOPED_TRACE(form);
    auto u = UUID::Parse(form);
    // Stops the test on a failed parse, because the next lines dereference the result.
    ASSERT_THAT(u, IsOk());
    EXPECT_EQ(u->String(), kCanonical);
    EXPECT_FALSE(u->IsZero());
  }
}

TEST(UUID, RejectsEverythingElse) {
  // The near misses include one digit too few, two too many, a wrong separator, a non-hex letter,
  // wrong brackets and a misspelt prefix.
  const char* kBad[] = {"",
                        "6ba7b810-9dad-11d1-80b4-00c04fd430c",
                        "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                        "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                        "[6ba7b810-9dad-11d1-80b4-00c04fd430c8]",
                        "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                        "6ba7b8109dad11d180b400c04fd430c8aa"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UUID::Parse(text).has_value());
  }
}

TEST(UUID, ZeroAndRandom) {
  EXPECT_TRUE(UUID().IsZero());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  UUID a = UUID::NewRandom(), b = UUID::NewRandom();
  EXPECT_NE(a, b);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version; 4
  // means random.
  EXPECT_EQ(a.String()[14], '4');
  EXPECT_EQ(UUID::Parse(a.String()).value(), a);
}

}  // namespace
}  // namespace norvane::common
