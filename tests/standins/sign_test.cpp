// Sign from VqDataDef: the default names no resource; assignment copies the
// two words and nothing around them.
#include <gtest/gtest.h>

#include <cstring>

#include "vq/vqdatadef.h"

namespace {

TEST(Sign, DefaultHoldsTheUnsetValueInBothWords) {
  static_assert(Sign::kSignUnset == 0xFFFFFFFFu, "the unset word");
  const Sign sign;
  // Bound by reference: the constant must be usable outside the library.
  EXPECT_EQ(sign.first, Sign::kSignUnset);
  EXPECT_EQ(sign.second, Sign::kSignUnset);
}

TEST(Sign, AssignmentCopiesExactlyTheEightBytes) {
  struct Guarded {
    unsigned char before[8];
    Sign sign;
    unsigned char after[8];
  };
  static const struct {
    uint32_t first, second;
  } kCases[] = {{0, 0}, {1, 2}, {0xFFFFFFFFu, 0}, {0x12345678u, 0x9ABCDEF0u}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.second));
    Guarded target;
    std::memset(target.before, 0xA5, sizeof target.before);
    std::memset(target.after, 0x5A, sizeof target.after);
    Sign source;
    source.first = c.first;
    source.second = c.second;
    Sign& result = (target.sign = source);
    EXPECT_EQ(&result, &target.sign);
    EXPECT_EQ(target.sign.first, c.first);
    EXPECT_EQ(target.sign.second, c.second);
    EXPECT_EQ(std::memcmp(&target.sign, &source, sizeof(Sign)), 0);
    for (unsigned char b : target.before) EXPECT_EQ(b, 0xA5);
    for (unsigned char b : target.after) EXPECT_EQ(b, 0x5A);
  }
}

}  // namespace
