// Drives the plug-in's property entries with arbitrary selectors, objects and data sizes. Every
// buffer handed in has exactly the size the call names, so that a read or write beyond it is
// caught; object values handed out are released, so that a leaked reference is reported.
#include <cstdint>
#include <cstring>
#include <memory>

#include <CoreMediaIO/CoreMediaIO.h>

#include "dalcam/TLObjectStore.h"
#include "dalcam/TLPlugInInterface.h"
#include "platform/foundation/SystemLog.h"

extern "C" void* TLPlugInMain(CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID);

namespace {

struct Plug {
  CMIOHardwarePlugInRef ref = nullptr;
  CMIOObjectID ids[4] = {};  // plug-in, device, stream, and one that names nothing
};

const Plug& Initialised() {
  static const Plug plug = [] {
    TLSystemLogSetEcho(false);
    Plug p;
    p.ref = static_cast<CMIOHardwarePlugInRef>(TLPlugInMain(nullptr, kCMIOHardwarePlugInTypeID));
    p.ids[0] = TLCMIOCreatePlugInObjectID();
    (*p.ref)->InitializeWithObjectID(p.ref, p.ids[0]);
    auto published = TLCMIOCopyPublishedObjects();
    if (published.size() >= 2) {
      p.ids[1] = published[0].objectID;
      p.ids[2] = published[1].objectID;
    }
    p.ids[3] = 0x7FFFFFFF;
    return p;
  }();
  return plug;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const Plug& plug = Initialised();
  CMIOHardwarePlugInInterface* table = *plug.ref;
  CMIOObjectPropertyAddress address;
  std::memcpy(&address.mSelector, data, 4);
  address.mScope = kCMIOObjectPropertyScopeGlobal;
  address.mElement = 0;
  const CMIOObjectID object = plug.ids[data[4] % 4];
  const uint8_t operation = data[5];
  const uint32_t dataSize = data[6] % 40;
  data += 7;
  size -= 7;

  // Exactly `dataSize` bytes, filled from the input where it lasts.
  auto buffer = std::make_unique<uint8_t[]>(dataSize);
  if (dataSize > 0) std::memset(buffer.get(), 0, dataSize);
  std::memcpy(buffer.get(), data, std::min<size_t>(size, dataSize));
  void* bytes = dataSize > 0 ? buffer.get() : nullptr;

  switch (operation % 5) {
    case 0:
      table->ObjectHasProperty(plug.ref, object, &address);
      break;
    case 1: {
      Boolean settable = 0;
      table->ObjectIsPropertySettable(plug.ref, object, &address, &settable);
      break;
    }
    case 2: {
      UInt32 needed = 0;
      table->ObjectGetPropertyDataSize(plug.ref, object, &address, 0, nullptr, &needed);
      break;
    }
    case 3: {
      UInt32 used = 0;
      table->ObjectGetPropertyData(plug.ref, object, &address, 0, nullptr, dataSize, &used, bytes);
      if (used > dataSize) __builtin_trap();
      if (used == sizeof(CFTypeRef) && TLObjectStore::IsBridgedTypeForSelector(address.mSelector)) {
        CFTypeRef value;
        std::memcpy(&value, bytes, sizeof(value));
        CFRelease(value);
      }
      break;
    }
    case 4:
      table->ObjectSetPropertyData(plug.ref, object, &address, 0, nullptr, dataSize, bytes);
      break;
  }
  return 0;
}
