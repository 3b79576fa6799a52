// Numbers and the two boolean constants.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/corefoundation/CFRuntime.h"

// Boxes a C number as an int64 or a double, converts it back to the C type a caller asks for, and
// supplies the two shared boolean objects. CFNumberCreate copies the caller's bytes through Read
// and widens them into an immutable OpaqueCFNumber, where isFloat says which of integer and real
// holds the value. CFNumberGetValue checks the type id, then passes the object to StoreInteger or
// StoreFloat, which write the result and report whether it is exact. New numbers belong to the
// caller, while the booleans are static and ignore reference counting.
struct OpaqueCFNumber : CFRuntimeObject {
  OpaqueCFNumber(bool isFloat, int64_t i, double d)
      : CFRuntimeObject(kCFTypeIDNumber), isFloat(isFloat), integer(i), real(d) {}
  bool equalTo(const CFRuntimeObject& other) const override {
    const auto& o = static_cast<const OpaqueCFNumber&>(other);
    // Two integers compare as int64, because a double cannot tell 2^53 from 2^53 + 1. Mixed pairs
    // compare as doubles, so integer 3 equals 3.0.
    if (!isFloat && !o.isFloat) return integer == o.integer;
    return value() == o.value();
  }
  CFHashCode hash() const override { return static_cast<CFHashCode>(isFloat ? real : integer); }
  std::string description() const override {
    char text[64];
    if (isFloat) {
      // Seventeen significant digits are enough to read the same double back; 0.1 prints as
      // 0.10000000000000001.
      std::snprintf(text, sizeof(text), "%.17g", real);
    } else {
      std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(integer));
    }
    return text;
  }
  double value() const { return isFloat ? real : static_cast<double>(integer); }
  const bool isFloat;
  const int64_t integer;
  const double real;
};

struct OpaqueCFBoolean : CFRuntimeObject {
  // The booleans have static storage, so they must be marked constant, or a surplus CFRelease
  // would call delete on them.
  explicit OpaqueCFBoolean(bool v) : CFRuntimeObject(kCFTypeIDBoolean), value(v) { makeConstant(); }
  bool equalTo(const CFRuntimeObject& other) const override {
    return value == static_cast<const OpaqueCFBoolean&>(other).value;
  }
  CFHashCode hash() const override { return value ? 1 : 0; }
  std::string description() const override { return value ? "true" : "false"; }
  const bool value;
};

namespace {
const OpaqueCFBoolean kTrue(true);
const OpaqueCFBoolean kFalse(false);

// Copies instead of dereferencing, so p needs no particular alignment for T.
template <typename T>
T Read(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <typename T>
bool StoreInteger(const OpaqueCFNumber* n, void* out) {
  T v;
  bool exact;
  if (n->isFloat) {
    double d = n->real;
    // The upper limit is minus the minimum, because the int64 maximum has no exact double and
    // would round up to 2^63, while negating the minimum gives exactly 2^63 as an exclusive bound.
    // For int8 the limit is 128, so 127.5 passes and truncates to 127 as inexact. NaN fails
    // isfinite and, not being below zero, stores the maximum.
    if (!std::isfinite(d) || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= -static_cast<double>(std::numeric_limits<T>::min())) {
      v = d < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
      exact = false;
    } else {
      v = static_cast<T>(d);
      exact = static_cast<double>(v) == d;
    }
  } else if (n->integer < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
             n->integer > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    v = n->integer < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    exact = false;
  } else {
    v = static_cast<T>(n->integer);
    exact = true;
  }
  // Written even when inexact: 300 asked for as int8 stores 127 and returns false.
  std::memcpy(out, &v, sizeof(T));
  return exact;
}

template <typename T>
bool StoreFloat(const OpaqueCFNumber* n, void* out) {
  T v = static_cast<T>(n->value());
  std::memcpy(out, &v, sizeof(T));
  // NaN never equals itself, so it needs its own test to count as exact. 0.1 narrowed to float
  // comes back different and returns false, as does integer 16777217, which float rounds to
  // 16777216.
  return n->isFloat ? static_cast<double>(v) == n->real || std::isnan(n->real)
                    : static_cast<int64_t>(v) == n->integer;
}
}  // namespace

const CFBooleanRef kCFBooleanTrue = &kTrue;
const CFBooleanRef kCFBooleanFalse = &kFalse;

CFTypeID CFBooleanGetTypeID() { return kCFTypeIDBoolean; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  const auto* b = CFRuntimeCast<const OpaqueCFBoolean>(boolean, kCFTypeIDBoolean);
  return b != nullptr && b->value;
}

CFTypeID CFNumberGetTypeID() { return kCFTypeIDNumber; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
  if (valuePtr == nullptr) return nullptr;
  switch (theType) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return new OpaqueCFNumber(false, Read<int8_t>(valuePtr), 0);
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return new OpaqueCFNumber(false, Read<int16_t>(valuePtr), 0);
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return new OpaqueCFNumber(false, Read<int32_t>(valuePtr), 0);
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
      return new OpaqueCFNumber(false, Read<int64_t>(valuePtr), 0);
    case kCFNumberLongType:
      return new OpaqueCFNumber(false, Read<long>(valuePtr), 0);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return new OpaqueCFNumber(true, 0, Read<float>(valuePtr));
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      return new OpaqueCFNumber(true, 0, Read<double>(valuePtr));
    default:
      return nullptr;
  }
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  const auto* n = CFRuntimeCast<const OpaqueCFNumber>(number, kCFTypeIDNumber);
  if (n == nullptr || valuePtr == nullptr) return false;
  switch (theType) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return StoreInteger<int8_t>(n, valuePtr);
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return StoreInteger<int16_t>(n, valuePtr);
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return StoreInteger<int32_t>(n, valuePtr);
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
      return StoreInteger<int64_t>(n, valuePtr);
    case kCFNumberLongType:
      return StoreInteger<long>(n, valuePtr);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return StoreFloat<float>(n, valuePtr);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      return StoreFloat<double>(n, valuePtr);
    default:
      // An unknown type leaves valuePtr unwritten, unlike an inexact conversion, which also
      // returns false.
      return false;
  }
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  const auto* n = CFRuntimeCast<const OpaqueCFNumber>(number, kCFTypeIDNumber);
  return n != nullptr && n->isFloat;
}
