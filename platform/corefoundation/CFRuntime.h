// The base of every reference-counted object of the stand-ins. Only the stand-in libraries include
// this; the deliverables see the opaque Ref types of CoreFoundation.h and friends.
#pragma once

#include <atomic>
#include <string>

#include <CoreFoundation/CoreFoundation.h>

struct CFRuntimeObject {
  explicit CFRuntimeObject(CFTypeID type) : typeID(type) {}
  virtual ~CFRuntimeObject() = default;
  CFRuntimeObject(const CFRuntimeObject&) = delete;
  CFRuntimeObject& operator=(const CFRuntimeObject&) = delete;

  // Value equality with another object of the same type id; identity by default.
  virtual bool equalTo(const CFRuntimeObject& other) const { return this == &other; }
  virtual CFHashCode hash() const { return reinterpret_cast<CFHashCode>(this); }
  virtual std::string description() const;

  // Constant objects are never destroyed; their count stays put.
  void makeConstant() { constant = true; }

  const CFTypeID typeID;
  std::atomic<CFIndex> refCount{1};
  bool constant = false;
};

// Casts a CFTypeRef to its runtime object (null stays null).
inline CFRuntimeObject* CFRuntimeObjectFromRef(CFTypeRef cf) {
  return const_cast<CFRuntimeObject*>(static_cast<const CFRuntimeObject*>(cf));
}

// The typed object behind a Ref when it has the expected type id, otherwise null.
template <typename T>
T* CFRuntimeCast(CFTypeRef cf, CFTypeID type) {
  CFRuntimeObject* object = CFRuntimeObjectFromRef(cf);
  if (object == nullptr || object->typeID != type) return nullptr;
  return static_cast<T*>(object);
}

// UTF-8 text of a string object ("" for null or a non-string).
std::string CFStringToStdString(CFStringRef string);
// A new string holding `text`.
CFStringRef CFStringCreateWithStdString(const std::string& text);
// Description text of any object, "(null)" for null.
std::string CFDescriptionText(CFTypeRef cf);
