// Exact time arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <CoreMedia/CoreMedia.h>

namespace {

// Checks arithmetic on times stored as a value over a timescale. Each table row gives a time, a
// new timescale and a rounding method, and expects one exact value from CMTimeConvertScale. The
// other tests cover invalid and infinite results, sums over different timescales, and ordering.
struct ConvertCase {
  int64_t value;
  int32_t timescale;
  int32_t newScale;
  CMTimeRoundingMethod method;
  int64_t expected;
};

TEST(CMTime, ConvertScaleTable) {
  const ConvertCase cases[] = {
      {1000000000, 1000000000, 6000, kCMTimeRoundingMethod_RoundHalfAwayFromZero, 6000},
      {1, 12000, 6000, kCMTimeRoundingMethod_RoundHalfAwayFromZero, 1},    // 0.5 -> 1
      {-1, 12000, 6000, kCMTimeRoundingMethod_RoundHalfAwayFromZero, -1},  // -0.5 -> -1
      {1, 18000, 6000, kCMTimeRoundingMethod_RoundHalfAwayFromZero, 0},    // 0.33 -> 0
      {2, 18000, 6000, kCMTimeRoundingMethod_RoundHalfAwayFromZero, 1},    // 0.67 -> 1
      {1, 18000, 6000, kCMTimeRoundingMethod_RoundAwayFromZero, 1},
      {2, 18000, 6000, kCMTimeRoundingMethod_RoundTowardZero, 0},
      {-2, 18000, 6000, kCMTimeRoundingMethod_RoundTowardNegativeInfinity, -1},
      {-2, 18000, 6000, kCMTimeRoundingMethod_RoundTowardPositiveInfinity, 0},
      // 4294967295 ms (the largest wire timestamp) at 6000 per second, exactly.
      {int64_t{4294967295} * 1000000, 1000000000, 6000, kCMTimeRoundingMethod_RoundHalfAwayFromZero,
       int64_t{4294967295} * 6},
      {16666667, 1000000000, 6000, kCMTimeRoundingMethod_RoundHalfAwayFromZero, 100},
  };
  for (const ConvertCase& c : cases) {
    // 16666667 * 6000 / 1000000000 is 100.000002, which rounds to 100. For the largest timestamp
    // the product with 6000 is about 2.6e19, beyond int64_t, so the conversion needs a wider
    // intermediate to stay exact.
    CMTime t = CMTimeConvertScale(CMTimeMake(c.value, c.timescale), c.newScale, c.method);
    EXPECT_TRUE(CMTIME_IS_VALID(t));
    EXPECT_EQ(t.timescale, c.newScale);
    EXPECT_EQ(t.value, c.expected) << c.value << "/" << c.timescale;
  }
}

TEST(CMTime, InvalidAndOverflow) {
  // A timescale of zero makes a time invalid, both here and as a conversion target below.
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMake(1, 0)));
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeConvertScale(kCMTimeInvalid, 600, 1)));
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeConvertScale(CMTimeMake(1, 1), 0, 1)));
  // INT64_MAX * 1000 cannot be held, so the result turns into positive infinity and does not wrap.
  CMTime huge = CMTimeConvertScale(CMTimeMake(INT64_MAX, 1), 1000, 1);
  EXPECT_TRUE(huge.flags & kCMTimeFlags_PositiveInfinity);
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeInvalid)));
  EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMTimeMake(100, 6000)), 1.0 / 60);
}

TEST(CMTime, AddSubtractCompare) {
  // The sum uses a common timescale: 2/6 + 3/6 = 5/6.
  CMTime sum = CMTimeAdd(CMTimeMake(1, 3), CMTimeMake(1, 2));
  EXPECT_EQ(sum.value, 5);
  EXPECT_EQ(sum.timescale, 6);
  CMTime diff = CMTimeSubtract(CMTimeMake(6000, 6000), CMTimeMake(1, 2));
  // Comparing by value keeps the check independent of the timescale the subtraction chose.
  EXPECT_EQ(CMTimeCompare(diff, CMTimeMake(1, 2)), 0);
  EXPECT_EQ(CMTimeCompare(CMTimeMake(1, 3), CMTimeMake(1, 2)), -1);
  EXPECT_EQ(CMTimeCompare(CMTimeMake(2, 3), CMTimeMake(1, 2)), 1);
  // Ordering covers special values too: invalid sorts below zero, and positive infinity above the
  // largest finite value.
  EXPECT_EQ(CMTimeCompare(kCMTimeInvalid, CMTimeMake(0, 1)), -1);
  EXPECT_EQ(CMTimeCompare(kCMTimePositiveInfinity, CMTimeMake(INT64_MAX, 1)), 1);
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeAdd(kCMTimeInvalid, kCMTimeZero)));
}

}  // namespace
