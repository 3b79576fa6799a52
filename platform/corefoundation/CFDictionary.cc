// Small dictionaries: a list of pairs searched with CFEqual (they hold a handful of keys).
#include <utility>
#include <vector>

#include "platform/corefoundation/CFRuntime.h"

// Implements dictionaries as a vector of key-value pairs with linear search, behind the CF
// function interface. Two flags taken from the callbacks at creation say whether keys are retained
// and compared as objects, and whether values are retained. Insertion goes through one setter that
// replaces the value of a key already there, so keys stay unique; lookup, equality and removal
// build on that.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, true};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, true};

struct OpaqueCFDictionary : CFRuntimeObject {
  OpaqueCFDictionary(bool objectKeys, bool retainsValues)
      : CFRuntimeObject(kCFTypeIDDictionary),
        objectKeys(objectKeys),
        retainsValues(retainsValues) {}
  ~OpaqueCFDictionary() override {
    for (auto& [key, value] : pairs) drop(key, value);
  }
  // Gives back the references that the setter took for one pair. The flags must match those used
  // on insertion, which is why they are const.
  void drop(const void* key, const void* value) {
    if (objectKeys) CFRelease(key);
    if (retainsValues) CFRelease(value);
  }
  bool sameKey(const void* a, const void* b) const { return objectKeys ? CFEqual(a, b) : a == b; }
  // Returns the end iterator when the key is absent. The iterator is valid until `pairs` is next
  // changed by an insertion or removal.
  std::vector<std::pair<const void*, const void*>>::iterator find(const void* key) {
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      if (sameKey(it->first, key)) return it;
    }
    return pairs.end();
  }
  bool equalTo(const CFRuntimeObject& other) const override {
    // The const_cast is there because `find` is not const; nothing in `o` is modified.
    auto& o = const_cast<OpaqueCFDictionary&>(static_cast<const OpaqueCFDictionary&>(other));
    if (pairs.size() != o.pairs.size()) return false;
    // With equal sizes and unique keys, finding each key of one side in the other is enough, and
    // order does not matter: {a=1, b=2} equals {b=2, a=1}.
    for (auto& [key, value] : pairs) {
      auto it = o.find(key);
      if (it == o.pairs.end()) return false;
      if (retainsValues ? !CFEqual(value, it->second) : value != it->second) return false;
    }
    return true;
  }
  std::string description() const override {
    std::string text = "{";
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) text += "; ";
      text += objectKeys ? CFDescriptionText(pairs[i].first) : std::string("<pointer>");
      text += " = ";
      text += retainsValues ? CFDescriptionText(pairs[i].second) : std::string("<pointer>");
    }
    return text + "}";
  }
  const bool objectKeys;
  const bool retainsValues;
  std::vector<std::pair<const void*, const void*>> pairs;
};

namespace {
OpaqueCFDictionary* AsDictionary(CFDictionaryRef d) {
  return CFRuntimeCast<OpaqueCFDictionary>(d, kCFTypeIDDictionary);
}
}  // namespace

CFTypeID CFDictionaryGetTypeID() { return kCFTypeIDDictionary; }

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  // The capacity is checked for its sign and then dropped, so it neither limits nor reserves
  // anything.
  if (capacity < 0) return nullptr;
  return new OpaqueCFDictionary(keyCallBacks != nullptr && keyCallBacks->retainsAndComparesObjects,
                                valueCallBacks != nullptr && valueCallBacks->retainsValues);
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (numValues < 0 || (numValues > 0 && (keys == nullptr || values == nullptr))) return nullptr;
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(allocator, 0, keyCallBacks, valueCallBacks);
  // Going through the setter means a key repeated in `keys` ends up with its last value, and the
  // count can be lower than `numValues`.
  for (CFIndex i = 0; i < numValues; ++i) CFDictionarySetValue(d, keys[i], values[i]);
  return d;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  OpaqueCFDictionary* d = AsDictionary(theDict);
  return d == nullptr ? 0 : static_cast<CFIndex>(d->pairs.size());
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  OpaqueCFDictionary* d = AsDictionary(theDict);
  if (d == nullptr) return nullptr;
  auto it = d->find(key);
  // The value is borrowed from the dictionary, not retained for the caller. Null can also mean a
  // stored null pointer when values are not retained; CFDictionaryContainsKey tells the two apart.
  return it == d->pairs.end() ? nullptr : it->second;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key) {
  OpaqueCFDictionary* d = AsDictionary(theDict);
  return d != nullptr && d->find(key) != d->pairs.end();
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  OpaqueCFDictionary* d = AsDictionary(theDict);
  if (d == nullptr) return;
  // The new value is retained before the old one is released. When the same object is set again,
  // the reverse order could free it on its last reference.
  if (d->retainsValues) CFRetain(value);
  auto it = d->find(key);
  if (it != d->pairs.end()) {
    if (d->retainsValues) CFRelease(it->second);
    // The key object already stored stays, so the one passed in is not retained on this path.
    it->second = value;
    return;
  }
  d->pairs.emplace_back(d->objectKeys ? CFRetain(key) : key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key) {
  OpaqueCFDictionary* d = AsDictionary(theDict);
  if (d == nullptr) return;
  auto it = d->find(key);
  if (it == d->pairs.end()) return;
  // The pair is copied because erasing invalidates `it`. Releasing comes last, so if a release
  // destroys an object, the dictionary no longer lists it.
  auto pair = *it;
  d->pairs.erase(it);
  d->drop(pair.first, pair.second);
}
