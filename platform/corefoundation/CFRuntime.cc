// Reference counting, equality and descriptions shared by every object, and the allocators.
#include "platform/corefoundation/CFRuntime.h"

#include <cstdio>

// Implements the reference counting, comparison and description calls that act on any object
// through its CFRuntimeObject base. The calls turn the opaque reference into that base, deal with
// null themselves, then use the count or a virtual method. The allocators are plain structs
// outside this scheme and carry no count.
struct OpaqueCFAllocator {
  const char* name;
};

namespace {
const OpaqueCFAllocator kNullAllocator{"kCFAllocatorNull"};
const OpaqueCFAllocator kMallocAllocator{"kCFAllocatorMalloc"};
}  // namespace

// Null is the default allocator, as the platform has it.
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = nullptr;
const CFAllocatorRef kCFAllocatorMalloc = &kMallocAllocator;
const CFAllocatorRef kCFAllocatorNull = &kNullAllocator;

std::string CFRuntimeObject::description() const {
  char text[64];
  std::snprintf(text, sizeof(text), "<CFType %p [type %lu]>", static_cast<const void*>(this),
                typeID);
  return text;
}

CFTypeRef CFRetain(CFTypeRef cf) {
  CFRuntimeObject* object = CFRuntimeObjectFromRef(cf);
  // The flag is read without synchronization, so makeConstant has to run before other threads can
  // see the object.
  if (object != nullptr && !object->constant) {
    object->refCount.fetch_add(1, std::memory_order_relaxed);
  }
  return cf;
}

void CFRelease(CFTypeRef cf) {
  CFRuntimeObject* object = CFRuntimeObjectFromRef(cf);
  if (object == nullptr || object->constant) return;
  // fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
  // order makes writes by earlier owners visible before the destructor runs.
  if (object->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  CFRuntimeObject* object = CFRuntimeObjectFromRef(cf);
  if (object == nullptr) return 0;
  return object->refCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
  CFRuntimeObject* object = CFRuntimeObjectFromRef(cf);
  return object == nullptr ? kCFRuntimeNotATypeID : object->typeID;
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  // Also makes two nulls equal, and a NaN number equal to itself.
  if (cf1 == cf2) return true;
  CFRuntimeObject* a = CFRuntimeObjectFromRef(cf1);
  CFRuntimeObject* b = CFRuntimeObjectFromRef(cf2);
  // equalTo implementations downcast without checking, so the type ids must match first.
  if (a == nullptr || b == nullptr || a->typeID != b->typeID) return false;
  return a->equalTo(*b);
}

CFHashCode CFHash(CFTypeRef cf) {
  CFRuntimeObject* object = CFRuntimeObjectFromRef(cf);
  return object == nullptr ? 0 : object->hash();
}

std::string CFDescriptionText(CFTypeRef cf) {
  CFRuntimeObject* object = CFRuntimeObjectFromRef(cf);
  return object == nullptr ? std::string("(null)") : object->description();
}

CFStringRef CFCopyDescription(CFTypeRef cf) {
  return CFStringCreateWithStdString(CFDescriptionText(cf));
}
