// UUIDs: constant ones interned by their bytes, created ones owned by the caller.
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/corefoundation/CFRuntime.h"

// Wraps sixteen bytes as a UUID object that compares by content and prints as hyphenated hex.
// Constant UUIDs come from a locked process-wide table, so equal bytes give the same pointer and
// CFRelease leaves them alone. Created ones are new objects on every call, owned by the caller,
// and match a constant through CFEqual, not by pointer.
struct OpaqueCFUUID : CFRuntimeObject {
  explicit OpaqueCFUUID(const CFUUIDBytes& b) : CFRuntimeObject(kCFTypeIDUUID), bytes(b) {}
  bool equalTo(const CFRuntimeObject& other) const override {
    return std::memcmp(&bytes, &static_cast<const OpaqueCFUUID&>(other).bytes, 16) == 0;
  }
  CFHashCode hash() const override {
    CFHashCode h = 0;
    // Takes just the leading bytes, 8 where unsigned long is 64 bits. Equal UUIDs still hash
    // alike; those differing only in later bytes collide and are told apart by equalTo.
    std::memcpy(&h, &bytes, sizeof(h));
    return h;
  }
  std::string text() const {
    const UInt8* b = &bytes.byte0;
    // 32 hex digits, 4 hyphens and the NUL make 37.
    char out[37];
    std::snprintf(out, sizeof(out),
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
  }
  std::string description() const override { return text(); }
  const CFUUIDBytes bytes;
};

CFTypeID CFUUIDGetTypeID() { return kCFTypeIDUUID; }

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2,
                                         UInt8 byte3, UInt8 byte4, UInt8 byte5, UInt8 byte6,
                                         UInt8 byte7, UInt8 byte8, UInt8 byte9, UInt8 byte10,
                                         UInt8 byte11, UInt8 byte12, UInt8 byte13, UInt8 byte14,
                                         UInt8 byte15) {
  CFUUIDBytes bytes = {byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
                       byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15};
  // std::array supplies the ordering that std::map needs and CFUUIDBytes lacks.
  std::array<UInt8, 16> key;
  std::memcpy(key.data(), &bytes, 16);
  static std::mutex mutex;
  static auto* table = new std::map<std::array<UInt8, 16>, OpaqueCFUUID*>();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table->find(key);
  if (it != table->end()) return it->second;
  auto* uuid = new OpaqueCFUUID(bytes);
  uuid->makeConstant();
  table->emplace(key, uuid);
  return uuid;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  return new OpaqueCFUUID(bytes);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  const auto* u = CFRuntimeCast<const OpaqueCFUUID>(uuid, kCFTypeIDUUID);
  if (u == nullptr) return nullptr;
  return CFStringCreateWithStdString(u->text());
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  const auto* u = CFRuntimeCast<const OpaqueCFUUID>(uuid, kCFTypeIDUUID);
  // No error is reported: a null or non-UUID reference gives sixteen zero bytes.
  if (u == nullptr) return CFUUIDBytes{};
  return u->bytes;
}
