// Arrays of object references (or raw pointers).
#include <mutex>
#include <vector>

#include "platform/corefoundation/CFRuntime.h"

// Implements arrays as a vector of untyped pointers behind the CF function interface. Whether an
// array owns its elements is fixed at creation from the callbacks, and that one flag then decides
// how elements are added, compared, described and released. The accessors go through a checked
// cast and do nothing, or return zero or null, when it yields null.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, true};

struct OpaqueCFArray : CFRuntimeObject {
  OpaqueCFArray(bool retains, CFIndex capacity)
      : CFRuntimeObject(kCFTypeIDArray), retains(retains), capacity(capacity) {}
  ~OpaqueCFArray() override {
    if (retains) {
      for (const void* v : values) CFRelease(v);
    }
  }
  bool equalTo(const CFRuntimeObject& other) const override {
    // The cast is unchecked, so `other` must already be known to be an array.
    const auto& o = static_cast<const OpaqueCFArray&>(other);
    if (values.size() != o.values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i) {
      // Owned elements are compared as objects, raw pointers by address. The flag of this array
      // alone picks which.
      if (retains ? !CFEqual(values[i], o.values[i]) : values[i] != o.values[i]) return false;
    }
    return true;
  }
  std::string description() const override {
    std::string text = "(";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text += ", ";
      text += retains ? CFDescriptionText(values[i]) : std::string("<pointer>");
    }
    return text + ")";
  }
  const bool retains;
  // Upper limit on the element count for appends; 0 means no limit.
  const CFIndex capacity;
  std::vector<const void*> values;
};

namespace {
OpaqueCFArray* AsArray(CFArrayRef a) { return CFRuntimeCast<OpaqueCFArray>(a, kCFTypeIDArray); }
}  // namespace

CFTypeID CFArrayGetTypeID() { return kCFTypeIDArray; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
  // A null `values` is accepted together with a count of 0, which gives an empty array.
  if (numValues < 0 || (values == nullptr && numValues > 0)) return nullptr;
  bool retains = callBacks != nullptr && callBacks->retainsValues;
  auto* array = new OpaqueCFArray(retains, 0);
  for (CFIndex i = 0; i < numValues; ++i) {
    array->values.push_back(retains ? CFRetain(values[i]) : values[i]);
  }
  return array;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks) {
  if (capacity < 0) return nullptr;
  return new OpaqueCFArray(callBacks != nullptr && callBacks->retainsValues, capacity);
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  OpaqueCFArray* a = AsArray(theArray);
  return a == nullptr ? 0 : static_cast<CFIndex>(a->values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  OpaqueCFArray* a = AsArray(theArray);
  if (a == nullptr || idx < 0 || static_cast<size_t>(idx) >= a->values.size()) return nullptr;
  // The pointer is returned without a retain, so the caller borrows it from the array.
  return a->values[static_cast<size_t>(idx)];
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value) {
  OpaqueCFArray* a = AsArray(theArray);
  if (a == nullptr) return;
  // A full array ignores the append: with capacity 2 and two elements, a third value is neither
  // stored nor retained. The test comes before the retain, so no reference leaks.
  if (a->capacity > 0 && static_cast<CFIndex>(a->values.size()) >= a->capacity) return;
  a->values.push_back(a->retains ? CFRetain(value) : value);
}
