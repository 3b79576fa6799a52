// A scoped holder for one CoreFoundation reference: what it holds is released when it goes out of
// scope, so no early return has to remember it.
#pragma once

#include <utility>

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

// How a reference is given back: CFRelease, except for the drawing objects, which have release
// calls of their own.
template <typename T>
struct TLCFReleaser {
  static void release(T ref) { CFRelease(ref); }
};
template <>
struct TLCFReleaser<CGColorSpaceRef> {
  static void release(CGColorSpaceRef ref) { CGColorSpaceRelease(ref); }
};
template <>
struct TLCFReleaser<CGContextRef> {
  static void release(CGContextRef ref) { CGContextRelease(ref); }
};

template <typename T>
class TLCFRef {
 public:
  TLCFRef() = default;
  // Takes over a reference the caller owns (what a Create or Copy call gave).
  explicit TLCFRef(T ref) : ref_(ref) {}
  // Takes a reference of its own to `ref`.
  static TLCFRef Retain(T ref) {
    if (ref != nullptr) CFRetain(ref);
    return TLCFRef(ref);
  }
  ~TLCFRef() { reset(); }
  TLCFRef(const TLCFRef&) = delete;
  TLCFRef& operator=(const TLCFRef&) = delete;
  TLCFRef(TLCFRef&& other) noexcept : ref_(other.release()) {}
  TLCFRef& operator=(TLCFRef&& other) noexcept {
    reset(other.release());
    return *this;
  }

  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // The out-parameter of a Create call; whatever was held is released first.
  T* out() {
    reset();
    return &ref_;
  }
  // Hands the reference to the caller, who releases it from now on.
  T release() { return std::exchange(ref_, nullptr); }
  void reset(T ref = nullptr) {
    T old = std::exchange(ref_, ref);
    if (old != nullptr) TLCFReleaser<T>::release(old);
  }

 private:
  T ref_ = nullptr;
};
