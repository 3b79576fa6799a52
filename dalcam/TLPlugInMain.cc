// The factory CoreMediaIO calls after loading the plug-in bundle.
#include <CoreMediaIO/CoreMediaIO.h>

#include "dalcam/TLPlugInInterface.h"

extern "C" __attribute__((visibility("default"))) void* TLPlugInMain(CFAllocatorRef allocator,
                                                                     CFUUIDRef requestedTypeUUID) {
  NSLog("PINH: %s", "TLPlugInMain");
  // Only the CoreMediaIO plug-in type is served. Null is tested first because CFEqual must not be
  // given a null reference.
  if (requestedTypeUUID == nullptr || !CFEqual(requestedTypeUUID, kCMIOHardwarePlugInTypeID)) {
    return nullptr;
  }
  return TLPlugInRef();
}
