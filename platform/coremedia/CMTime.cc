// Exact time arithmetic on value/timescale pairs.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

#include <CoreMedia/CoreMedia.h>

namespace {

using Int128 = __int128;

// Sums and rescaled values are worked out in 128 bits and pass this check before being narrowed to
// the 64-bit value of a CMTime.
bool FitsInt64(Int128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// numerator / denominator (denominator > 0) rounded with `method`.
Int128 DivideRounded(Int128 numerator, Int128 denominator, CMTimeRoundingMethod method,
                     bool* rounded) {
  // -7 / 2 gives quotient -3 and remainder -1. Rounding away from zero or toward negative infinity
  // makes that -4, toward zero or positive infinity keeps -3, and the default sees twice = 2 >= 2
  // and takes -4.
  Int128 quotient = numerator / denominator;  // toward zero
  Int128 remainder = numerator % denominator;
  *rounded = remainder != 0;
  if (remainder == 0) return quotient;
  // The sign comes from the numerator because the quotient can be 0 for a negative input, as with
  // -1 / 2.
  bool negative = numerator < 0;
  Int128 twice = remainder < 0 ? -remainder * 2 : remainder * 2;
  switch (method) {
    case kCMTimeRoundingMethod_RoundTowardZero:
      return quotient;
    case kCMTimeRoundingMethod_RoundAwayFromZero:
      return negative ? quotient - 1 : quotient + 1;
    case kCMTimeRoundingMethod_RoundTowardPositiveInfinity:
      return negative ? quotient : quotient + 1;
    case kCMTimeRoundingMethod_RoundTowardNegativeInfinity:
      return negative ? quotient - 1 : quotient;
    default:  // half away from zero (also QuickTime and unknown methods)
      if (twice >= denominator) return negative ? quotient - 1 : quotient + 1;
      return quotient;
  }
}

CMTime Infinity(bool negative) {
  return negative ? kCMTimeNegativeInfinity : kCMTimePositiveInfinity;
}

bool IsInfinite(CMTime t) {
  return (t.flags & (kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity)) != 0;
}

CMTime AddSigned(CMTime lhs, CMTime rhs, bool subtract) {
  if (CMTIME_IS_INVALID(lhs) || CMTIME_IS_INVALID(rhs)) return kCMTimeInvalid;
  // Indefinite is tested before the infinities, so it wins over them.
  if ((lhs.flags & kCMTimeFlags_Indefinite) || (rhs.flags & kCMTimeFlags_Indefinite)) {
    return {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};
  }
  bool rhsPositiveInf = (rhs.flags & kCMTimeFlags_PositiveInfinity) != 0;
  bool rhsNegativeInf = (rhs.flags & kCMTimeFlags_NegativeInfinity) != 0;
  // Subtracting an infinity is adding the opposite one; after the swap, +infinity minus +infinity
  // lands in the invalid case below.
  if (subtract) std::swap(rhsPositiveInf, rhsNegativeInf);
  bool lhsPositiveInf = (lhs.flags & kCMTimeFlags_PositiveInfinity) != 0;
  bool lhsNegativeInf = (lhs.flags & kCMTimeFlags_NegativeInfinity) != 0;
  if ((lhsPositiveInf && rhsNegativeInf) || (lhsNegativeInf && rhsPositiveInf)) {
    return kCMTimeInvalid;
  }
  if (lhsPositiveInf || rhsPositiveInf) return kCMTimePositiveInfinity;
  if (lhsNegativeInf || rhsNegativeInf) return kCMTimeNegativeInfinity;

  // 1/24 + 1/30 has scale 120, so a = 5, b = 4 and the result is 9/120 without rounding.
  Int128 scale = std::lcm(static_cast<int64_t>(lhs.timescale), static_cast<int64_t>(rhs.timescale));
  Int128 a = static_cast<Int128>(lhs.value) * (scale / lhs.timescale);
  Int128 b = static_cast<Int128>(rhs.value) * (scale / rhs.timescale);
  Int128 sum = subtract ? a - b : a + b;
  CMTimeFlags rounded = (lhs.flags | rhs.flags) & kCMTimeFlags_HasBeenRounded;
  // A sum too large for 64 bits also falls through, since it may fit at a smaller timescale.
  if (scale <= std::numeric_limits<int32_t>::max() && FitsInt64(sum)) {
    return {static_cast<int64_t>(sum), static_cast<int32_t>(scale), kCMTimeFlags_Valid | rounded,
            0};
  }
  // The common timescale does not fit: use the larger of the two and round.
  int32_t target = lhs.timescale > rhs.timescale ? lhs.timescale : rhs.timescale;
  bool wasRounded = false;
  // With positive timescales sum stays within 2^95 and target below 2^31, so the product fits 128
  // bits.
  Int128 value = DivideRounded(sum * target, scale, kCMTimeRoundingMethod_Default, &wasRounded);
  if (!FitsInt64(value)) return Infinity(value < 0);
  return {static_cast<int64_t>(value), target,
          kCMTimeFlags_Valid | rounded | (wasRounded ? kCMTimeFlags_HasBeenRounded : 0u), 0};
}

}  // namespace

CMTime CMTimeMake(int64_t value, int32_t timescale) {
  if (timescale <= 0) return kCMTimeInvalid;
  return {value, timescale, kCMTimeFlags_Valid, 0};
}

CMTime CMTimeMakeWithSeconds(Float64 seconds, int32_t preferredTimescale) {
  if (preferredTimescale <= 0 || std::isnan(seconds)) return kCMTimeInvalid;
  if (std::isinf(seconds)) return Infinity(seconds < 0);
  double value = std::round(seconds * preferredTimescale);
  // The bound is 2^63 as a double. It is excluded above and allowed below because int64_t holds
  // -2^63 but not 2^63, and casting a double outside the range is undefined. A product that
  // overflowed to infinity is caught here too.
  if (value >= 9.2233720368547758e18 || value < -9.2233720368547758e18) {
    return Infinity(value < 0);
  }
  return {static_cast<int64_t>(value), preferredTimescale, kCMTimeFlags_Valid, 0};
}

Float64 CMTimeGetSeconds(CMTime time) {
  if (CMTIME_IS_INVALID(time) || (time.flags & kCMTimeFlags_Indefinite)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (time.flags & kCMTimeFlags_PositiveInfinity) return std::numeric_limits<double>::infinity();
  if (time.flags & kCMTimeFlags_NegativeInfinity) return -std::numeric_limits<double>::infinity();
  if (time.timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

CMTime CMTimeConvertScale(CMTime time, int32_t newTimescale, CMTimeRoundingMethod method) {
  if (CMTIME_IS_INVALID(time) || newTimescale <= 0) return kCMTimeInvalid;
  // Infinities and indefinite times carry no value to scale and come back unchanged.
  if (!CMTIME_IS_NUMERIC(time)) return time;
  if (time.timescale <= 0) return kCMTimeInvalid;
  bool rounded = false;
  // 1001/30000 at timescale 90000 is exactly 3003; at 600 it is 20.02, which the default method
  // makes 20 with the rounded flag set.
  Int128 value = DivideRounded(static_cast<Int128>(time.value) * newTimescale, time.timescale,
                               method, &rounded);
  if (!FitsInt64(value)) return Infinity(value < 0);
  CMTimeFlags flags = kCMTimeFlags_Valid | (time.flags & kCMTimeFlags_HasBeenRounded) |
                      (rounded ? kCMTimeFlags_HasBeenRounded : 0u);
  // The epoch is carried over here, while AddSigned gives its results epoch 0.
  return {static_cast<int64_t>(value), newTimescale, flags, time.epoch};
}

CMTime CMTimeAdd(CMTime lhs, CMTime rhs) { return AddSigned(lhs, rhs, false); }

CMTime CMTimeSubtract(CMTime lhs, CMTime rhs) { return AddSigned(lhs, rhs, true); }

int32_t CMTimeCompare(CMTime time1, CMTime time2) {
  bool valid1 = CMTIME_IS_VALID(time1), valid2 = CMTIME_IS_VALID(time2);
  if (!valid1 || !valid2) return valid1 == valid2 ? 0 : (valid1 ? 1 : -1);
  // Orders the kinds of valid time: negative infinity, numeric, positive infinity, indefinite.
  // Values are compared only when both are numeric; two times of the same other kind are equal.
  auto rank = [](CMTime t) {
    if (t.flags & kCMTimeFlags_NegativeInfinity) return 0;
    if (t.flags & kCMTimeFlags_PositiveInfinity) return 2;
    if (t.flags & kCMTimeFlags_Indefinite) return 3;
    return 1;
  };
  int r1 = rank(time1), r2 = rank(time2);
  if (r1 != r2) return r1 < r2 ? -1 : 1;
  if (r1 != 1 || IsInfinite(time1)) return 0;
  if (time1.timescale <= 0 || time2.timescale <= 0) return 0;
  // Cross-multiplying compares without division: 1/30 against 3000/90000 gives 90000 on both
  // sides. Epochs take no part.
  Int128 a = static_cast<Int128>(time1.value) * time2.timescale;
  Int128 b = static_cast<Int128>(time2.value) * time1.timescale;
  return a < b ? -1 : (a > b ? 1 : 0);
}
