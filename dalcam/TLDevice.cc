/*
 * Answers CoreMediaIO's property calls on the camera device by switching on the selector; scope,
 * element and qualifier play no part. The queries for existence, settability and size share one
 * size table, while reading has a switch of its own, so a new property needs an entry in both.
 * Most answers are constants; the ids, the master pid and the exclusion flag come from the device
 * object. Values pass through the size-checked copy helpers, so a short buffer is refused and not
 * overrun.
 */
#include "dalcam/TLDevice.h"

#include <cstring>

namespace {

constexpr const char* kOwner = "Device";
constexpr UInt32 kTransportTypeBuiltIn = TLFourCharCode("bltn");

void LogUnhandled(const char* operation, const CMIOObjectPropertyAddress& address) {
  NSLog("PINH: Device unhandled %s for %s", operation,
        TLObjectStore::StringFromPropertySelector(address.mSelector).c_str());
}

// The device's fixed texts; constant strings, so the caller's release is harmless.
CFStringRef StringValue(uint32_t selector) {
  // Null means "not a text property" and sends the read call on to its unhandled case. Each
  // selector here also needs its pointer size in AnsweredSize.
  switch (selector) {
    case kCMIOObjectPropertyElementCategoryName:
      return CFSTR("catname");
    case kCMIOObjectPropertyElementNumberName:
      return CFSTR("element number name");
    case kCMIOObjectPropertyManufacturer:
      return CFSTR("Tolmer, Inc.");
    case kCMIOObjectPropertyName:
      return CFSTR("Tolmer Screen Capture");
    case kCMIODevicePropertyModelUID:
      return CFSTR("Tolmer Screen Capture Model");
    case kCMIODevicePropertyDeviceUID:
      return CFSTR("Tolmer Screen Capture Device");
    default:
      return nullptr;
  }
}

// Whether the device answers the selector: its size, 0 for an unknown selector.
uint32_t AnsweredSize(uint32_t selector) {
  switch (selector) {
    case kCMIODevicePropertyDeviceCanBeDefaultDevice:
    case kCMIODevicePropertyDeviceHasChanged:
    case kCMIODevicePropertyDeviceIsRunning:
    case kCMIODevicePropertyDeviceIsRunningSomewhere:
    case kCMIODevicePropertyExcludeNonDALAccess:
    case kCMIODevicePropertyDeviceIsAlive:
    case kCMIODevicePropertyLatency:
    case kCMIODevicePropertyHogMode:
    case kCMIODevicePropertyPlugIn:
    case kCMIODevicePropertyDeviceMaster:
    case kCMIODevicePropertyStreams:
    case kCMIODevicePropertyTransportType:
      // Each of these is one 32-bit value. The stream list fits as well, because the device
      // reports a single stream id.
      return 4;
    case kCMIODevicePropertyCanProcessAVCCommand:
    case kCMIODevicePropertyCanProcessRS422Command:
      return 1;
    case kCMIOObjectPropertyElementCategoryName:
    case kCMIOObjectPropertyElementNumberName:
    case kCMIOObjectPropertyManufacturer:
    case kCMIOObjectPropertyName:
    case kCMIODevicePropertyModelUID:
    case kCMIODevicePropertyDeviceUID:
      // The client receives a string reference, not characters, so the size is that of a pointer
      // whatever the text's length.
      return sizeof(CFStringRef);
    default:
      return 0;
  }
}

// Known to the device but said not to exist; they still answer a size.
bool IsHiddenProperty(uint32_t selector) {
  // Listing a selector here keeps the existence, settable and size queries from logging it as
  // unhandled.
  return selector == kCMIODevicePropertyLinkedCoreAudioDeviceUID ||
         selector == kCMIODevicePropertyStreamConfiguration;
}

}  // namespace

bool TLDevice::hasPropertyWithAddress(CMIOObjectPropertyAddress address) {
  if (AnsweredSize(address.mSelector) != 0) return true;
  if (!IsHiddenProperty(address.mSelector)) LogUnhandled("hasPropertyWithAddress", address);
  return false;
}

bool TLDevice::isPropertySettableWithAddress(CMIOObjectPropertyAddress address) {
  // These two selectors must match the ones setPropertyDataWithAddress accepts. For the others the
  // answer is false, and only a selector unknown to the device is logged.
  switch (address.mSelector) {
    case kCMIODevicePropertyExcludeNonDALAccess:
    case kCMIODevicePropertyDeviceMaster:
      return true;
    default:
      if (AnsweredSize(address.mSelector) == 0 && !IsHiddenProperty(address.mSelector)) {
        LogUnhandled("isPropertySettableWithAddress", address);
      }
      return false;
  }
}

uint32_t TLDevice::getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address,
                                                  uint32_t qualifierDataSize,
                                                  const void* qualifierData) {
  // Size 0 doubles as "unknown", so no answered property may have an empty value.
  if (uint32_t size = AnsweredSize(address.mSelector)) return size;
  if (IsHiddenProperty(address.mSelector)) return sizeof(CFTypeRef);
  LogUnhandled("getPropertyDataSizeWithAddress", address);
  return 0;
}

void TLDevice::getPropertyDataWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize, const void* qualifierData,
                                          uint32_t dataSize, uint32_t* dataUsed, void* data) {
  const uint32_t selector = address.mSelector;
  // Both helpers write 4 bytes, the size AnsweredSize announces for these selectors. The signed
  // one serves the values that are process ids, where -1 has a meaning.
  auto writeUInt32 = [&](UInt32 value) {
    TLWritePropertyValue(kOwner, selector, &value, sizeof(value), dataSize, dataUsed, data);
  };
  auto writeSInt32 = [&](SInt32 value) {
    TLWritePropertyValue(kOwner, selector, &value, sizeof(value), dataSize, dataUsed, data);
  };
  switch (selector) {
    case kCMIODevicePropertyDeviceCanBeDefaultDevice:
    case kCMIODevicePropertyDeviceIsRunning:
    case kCMIODevicePropertyDeviceIsRunningSomewhere:
    case kCMIODevicePropertyDeviceIsAlive:
      writeUInt32(1);
      return;
    case kCMIODevicePropertyDeviceHasChanged:
    case kCMIODevicePropertyLatency:
      writeUInt32(0);
      return;
    case kCMIODevicePropertyExcludeNonDALAccess:
      writeUInt32(excludeNonDALAccess() != 0 ? 1 : 0);
      return;
    case kCMIODevicePropertyHogMode:
      // -1 says that no process has the device to itself.
      writeSInt32(-1);
      return;
    case kCMIODevicePropertyPlugIn:
      writeUInt32(pluginId());
      return;
    case kCMIODevicePropertyDeviceMaster:
      writeSInt32(masterPid());
      return;
    case kCMIODevicePropertyStreams:
      // One id stands for the whole list: an array with a single element.
      writeUInt32(streamId());
      return;
    case kCMIODevicePropertyTransportType:
      writeUInt32(kTransportTypeBuiltIn);
      return;
    case kCMIODevicePropertyCanProcessAVCCommand:
    case kCMIODevicePropertyCanProcessRS422Command: {
      UInt8 no = 0;
      TLWritePropertyValue(kOwner, selector, &no, sizeof(no), dataSize, dataUsed, data);
      return;
    }
    case kCMIODevicePropertyStreamConfiguration:
      // Data-used stays as the caller set it.
      NSLog("PINH: TODO kCMIODevicePropertyStreamConfiguration");
      return;
    default:
      break;
  }
  if (CFStringRef text = StringValue(selector)) {
    // What is copied is the pointer held in `text`, not the characters it leads to.
    TLWritePropertyValue(kOwner, selector, &text, sizeof(text), dataSize, dataUsed, data);
    return;
  }
  LogUnhandled("getPropertyDataWithAddress", address);
  // Reporting 0 bytes tells the caller that its buffer holds no answer.
  if (dataUsed != nullptr) *dataUsed = 0;
}

void TLDevice::setPropertyDataWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize, const void* qualifierData,
                                          uint32_t dataSize, const void* data) {
  const uint32_t selector = address.mSelector;
  if (selector != kCMIODevicePropertyDeviceMaster &&
      selector != kCMIODevicePropertyExcludeNonDALAccess) {
    LogUnhandled("setPropertyDataWithAddress", address);
    return;
  }
  int32_t value = 0;
  // `data` is checked for null and length before it is read. Longer data is accepted, and its
  // first 4 bytes count.
  if (!TLReadPropertyInt32(dataSize, data, &value)) {
    // Too few bytes to hold the value: nothing changes.
    NSLog("PINH: Device ignored setPropertyDataWithAddress for %s with %u bytes",
          TLObjectStore::StringFromPropertySelector(selector).c_str(), dataSize);
    return;
  }
  if (selector == kCMIODevicePropertyDeviceMaster) {
    // The pid is stored as given, without a check that such a process exists.
    setMasterPid(value);
  } else {
    // Reduced to 0 or 1 before it is narrowed to the 8-bit field: a plain conversion would turn
    // 256 into 0 and so lose a "true".
    setExcludeNonDALAccess(value != 0 ? 1 : 0);
  }
}
