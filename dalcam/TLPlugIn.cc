/*
 * Answers property requests for the plug-in object and creates its single instance on first use.
 * Every request looks at the selector alone: the name can be read but not set, and any other
 * selector is logged and answered with false, a size of zero or an untouched buffer. Set requests
 * are logged and change nothing, so the object id is its only state that changes.
 */
#include "dalcam/TLPlugIn.h"

#include <cstring>
#include <mutex>

namespace {

void LogUnhandled(const char* operation, const CMIOObjectPropertyAddress& address) {
  NSLog("PINH: PlugIn unhandled %s for %s", operation,
        TLObjectStore::StringFromPropertySelector(address.mSelector).c_str());
}

}  // namespace

std::shared_ptr<TLPlugIn> TLPlugIn::SharedPlugIn() {
  static std::once_flag once;
  // Lives until the process ends, like the store that holds it.
  static std::shared_ptr<TLPlugIn>* plugIn = nullptr;
  // Threads racing on the first call wait here until the one construction is done, so all get the
  // same object.
  std::call_once(once, [] { plugIn = new std::shared_ptr<TLPlugIn>(new TLPlugIn()); });
  return *plugIn;
}

bool TLPlugIn::hasPropertyWithAddress(CMIOObjectPropertyAddress address) {
  if (address.mSelector == kCMIOObjectPropertyName) return true;
  LogUnhandled("hasPropertyWithAddress", address);
  return false;
}

bool TLPlugIn::isPropertySettableWithAddress(CMIOObjectPropertyAddress address) {
  if (address.mSelector == kCMIOObjectPropertyName) return false;
  LogUnhandled("isPropertySettableWithAddress", address);
  return false;
}

uint32_t TLPlugIn::getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address,
                                                  uint32_t qualifierDataSize,
                                                  const void* qualifierData) {
  // The value is a string reference, so this is the size of a pointer (8 bytes in a 64-bit
  // process), not the length of the text.
  if (address.mSelector == kCMIOObjectPropertyName) return sizeof(CFStringRef);
  LogUnhandled("getPropertyDataSizeWithAddress", address);
  return 0;
}

void TLPlugIn::getPropertyDataWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize, const void* qualifierData,
                                          uint32_t dataSize, uint32_t* dataUsed, void* data) {
  if (address.mSelector != kCMIOObjectPropertyName) {
    // Data-used stays as the caller set it.
    LogUnhandled("getPropertyDataWithAddress", address);
    return;
  }
  if (!TLPropertyBufferFits("PlugIn", address.mSelector, sizeof(CFStringRef), dataSize, dataUsed,
                            data)) {
    return;
  }
  // A constant string: the caller may release its reference, or keep it, without harm.
  CFStringRef name = CFSTR("Pinhole Plugin");
  // Copies the reference itself, not its characters; memcpy makes no demand on the alignment of
  // the caller's buffer.
  std::memcpy(data, &name, sizeof(name));
  if (dataUsed != nullptr) *dataUsed = sizeof(name);
}

void TLPlugIn::setPropertyDataWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize, const void* qualifierData,
                                          uint32_t dataSize, const void* data) {
  LogUnhandled("setPropertyDataWithAddress", address);
}
