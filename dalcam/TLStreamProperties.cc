// The stream's property answers: frame rates, names, the format description and the clock.
#include <cstring>

#include "dalcam/TLStream.h"

namespace {

constexpr const char* kOwner = "Stream";
// Must agree with the delivery timing, where a picture lasts 100 ticks of a 6000-tick second: 6000
// / 100 = 60.
constexpr Float64 kFrameRate = 60.0;

// A frame-rate range: minimum, then maximum.
struct FrameRateRange {
  // The struct is copied to the client byte for byte, so the order and type of these two fields
  // are part of the answer's format.
  Float64 minimum;
  Float64 maximum;
};

std::string SelectorName(const CMIOObjectPropertyAddress& address) {
  return TLObjectStore::StringFromPropertySelector(address.mSelector);
}

void LogUnhandled(const char* operation, const CMIOObjectPropertyAddress& address) {
  // The temporary string lives until the end of the full statement, so its characters remain valid
  // during the logging call.
  NSLog("PINH: Stream unhandled %s for %s", operation, SelectorName(address).c_str());
}

void LogToDo(const CMIOObjectPropertyAddress& address) {
  NSLog("PINH: TODO: %s", SelectorName(address).c_str());
}

// Properties the stream knows of but does not answer: they say they do not exist, have a size,
// and leave the caller's data-used untouched.
bool IsToDoProperty(uint32_t selector) {
  // Each selector listed here also needs a size in getPropertyDataSizeWithAddress; without one it
  // would be logged as unhandled and reported as 0 bytes.
  switch (selector) {
    case kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio:
    case kCMIOObjectPropertyElementCategoryName:
    case kCMIOObjectPropertyElementNumberName:
    case kCMIOObjectPropertyManufacturer:
    case kCMIODevicePropertyLatency:
    case kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback:
    case kCMIOStreamPropertyStartingChannel:
    case kCMIOStreamPropertyTerminalType:
      return true;
    default:
      return false;
  }
}

// Hands a new object reference to the caller, when the pointer fits its buffer.
template <typename MakeObject>
void WriteObject(uint32_t selector, uint32_t dataSize, uint32_t* dataUsed, void* data,
                 MakeObject make) {
  // The check comes before the object is made. Otherwise a buffer that is too small would leave a
  // new reference that nobody releases.
  if (!TLPropertyBufferFits(kOwner, selector, sizeof(CFTypeRef), dataSize, dataUsed, data)) {
    return;
  }
  // The callable must return a reference the caller may release, or null. Null is written out like
  // any other pointer and still counts as one pointer's worth of data.
  CFTypeRef object = make();
  // Copied as bytes, since the caller's buffer is untyped and need not be aligned for a pointer.
  std::memcpy(data, &object, sizeof(object));
  if (dataUsed != nullptr) *dataUsed = sizeof(object);
}

}  // namespace

// Answers yes for names, rates, formats and the clock. Each selector accepted here needs a
// matching case in both the size and the data method, because a client typically asks for all
// three in turn.
bool TLStream::hasPropertyWithAddress(CMIOObjectPropertyAddress address) {
  switch (address.mSelector) {
    case kCMIOStreamPropertyFrameRateRanges:
    case kCMIOObjectPropertyElementName:
    case kCMIOObjectPropertyName:
    case kCMIOStreamPropertyMinimumFrameRate:
    case kCMIOStreamPropertyFrameRates:
    case kCMIOStreamPropertyFrameRate:
    case kCMIOStreamPropertyFormatDescription:
    case kCMIOStreamPropertyFormatDescriptions:
    case kCMIOStreamPropertyClock:
      return true;
    case kCMIOStreamPropertyDirection:
      LogToDo(address);
      return false;
    default:
      if (IsToDoProperty(address.mSelector)) {
        LogToDo(address);
      } else {
        LogUnhandled("hasPropertyWithAddress", address);
      }
      return false;
  }
}

// No property can be changed from outside, so the answer is the same for each selector, and the
// setter below just logs the attempt.
bool TLStream::isPropertySettableWithAddress(CMIOObjectPropertyAddress address) {
  LogUnhandled("isPropertySettableWithAddress", address);
  return false;
}

// The sizes must equal what getPropertyDataWithAddress writes, as clients allocate their buffers
// from them: two Float64 values, 16 bytes, for the rate range, one Float64, 8 bytes, for a rate,
// and one pointer for an object. An unknown selector gives 0.
uint32_t TLStream::getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address,
                                                  uint32_t qualifierDataSize,
                                                  const void* qualifierData) {
  switch (address.mSelector) {
    case kCMIOStreamPropertyFrameRateRanges:
      return sizeof(FrameRateRange);
    case kCMIOObjectPropertyElementName:
    case kCMIOObjectPropertyName:
    case kCMIOStreamPropertyFormatDescription:
    case kCMIOStreamPropertyFormatDescriptions:
    case kCMIOStreamPropertyClock:
      return sizeof(CFTypeRef);
    case kCMIOStreamPropertyMinimumFrameRate:
    case kCMIOStreamPropertyFrameRates:
    case kCMIOStreamPropertyFrameRate:
      return sizeof(Float64);
    case kCMIOStreamPropertyDirection:
      return sizeof(UInt32);
    case kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio:
      return 24;
    case kCMIOObjectPropertyElementCategoryName:
    case kCMIOObjectPropertyElementNumberName:
    case kCMIOObjectPropertyManufacturer:
      return sizeof(CFTypeRef);
    case kCMIODevicePropertyLatency:
    case kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback:
    case kCMIOStreamPropertyStartingChannel:
    case kCMIOStreamPropertyTerminalType:
      return sizeof(UInt32);
    default:
      LogUnhandled("getPropertyDataSizeWithAddress", address);
      return 0;
  }
}

// Plain values are copied out through TLWritePropertyValue, while objects go through WriteObject
// and leave the caller with a reference to release. The qualifier plays no part in the answers.
void TLStream::getPropertyDataWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize, const void* qualifierData,
                                          uint32_t dataSize, uint32_t* dataUsed, void* data) {
  const uint32_t selector = address.mSelector;
  switch (selector) {
    case kCMIOStreamPropertyFrameRateRanges: {
      // Minimum and maximum are equal because the stream offers a single fixed rate.
      FrameRateRange range{kFrameRate, kFrameRate};
      TLWritePropertyValue(kOwner, selector, &range, sizeof(range), dataSize, dataUsed, data);
      return;
    }
    case kCMIOObjectPropertyElementName:
      // A constant string needs no retain here: releasing one has no effect, so the caller may
      // treat it like any other object.
      WriteObject(selector, dataSize, dataUsed, data,
                  []() -> CFTypeRef { return CFSTR("Pinhole Stream Element"); });
      return;
    case kCMIOObjectPropertyName:
      WriteObject(selector, dataSize, dataUsed, data,
                  []() -> CFTypeRef { return CFSTR("Pinhole Stream"); });
      return;
    // One value serves all three: the list of rates has a single entry, so its bytes are the same
    // as those of the current and the minimum rate.
    case kCMIOStreamPropertyMinimumFrameRate:
    case kCMIOStreamPropertyFrameRates:
    case kCMIOStreamPropertyFrameRate: {
      Float64 rate = kFrameRate;
      TLWritePropertyValue(kOwner, selector, &rate, sizeof(rate), dataSize, dataUsed, data);
      return;
    }
    case kCMIOStreamPropertyFormatDescription:
      // getFormatDescription already returns a reference of its own, which passes to the client
      // without another retain.
      WriteObject(selector, dataSize, dataUsed, data,
                  [this]() -> CFTypeRef { return getFormatDescription(); });
      return;
    case kCMIOStreamPropertyFormatDescriptions:
      WriteObject(selector, dataSize, dataUsed, data, [this]() -> CFTypeRef {
        // The array holds its own reference to the description.
        TLCFRef<CMFormatDescriptionRef> format(getFormatDescription());
        const void* values[1] = {format.get()};
        // Without a description the count is 0 and the client gets an empty array. A null entry
        // must not go in, because the array's callbacks retain each element.
        return CFArrayCreate(kCFAllocatorDefault, values, format ? 1 : 0, &kCFTypeArrayCallBacks);
      });
      return;
    case kCMIOStreamPropertyClock:
      WriteObject(selector, dataSize, dataUsed, data, [this]() -> CFTypeRef {
        CMIOStreamClockRef streamClock = clock();
        // The stream keeps its own reference to the clock, so the client gets an added one. The
        // null test is needed because CFRetain crashes on null.
        return streamClock != nullptr ? CFRetain(streamClock) : nullptr;
      });
      return;
    case kCMIOStreamPropertyDirection: {
      UInt32 direction = 1;
      TLWritePropertyValue(kOwner, selector, &direction, sizeof(direction), dataSize, dataUsed,
                           data);
      return;
    }
    default:
      if (IsToDoProperty(selector)) {
        LogToDo(address);
        return;
      }
      LogUnhandled("getPropertyDataWithAddress", address);
      // Tells the client that nothing was written, so it does not read its buffer as an answer.
      // The pointer is optional and may be null.
      if (dataUsed != nullptr) *dataUsed = 0;
      return;
  }
}

void TLStream::setPropertyDataWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize, const void* qualifierData,
                                          uint32_t dataSize, const void* data) {
  // The data is ignored and the caller gets no error back; the log line is the one trace of the
  // attempt.
  LogUnhandled("setPropertyDataWithAddress", address);
}
