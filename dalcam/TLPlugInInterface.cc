/*
 * Implements the C entry table through which CoreMediaIO drives the plug-in, and turns each call
 * into a call on one of our objects. Start-up with an object id must come first: it fills the
 * shared store with the plug-in, device and stream, then publishes the last two. Later property
 * calls look the object up by id and forward to its virtual methods, while start, stop and queue
 * calls need an id that names a stream. Failures come back as status codes, with a log line for an
 * unknown id. The remaining entries only log and return a fixed answer.
 */
#include "dalcam/TLPlugInInterface.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "dalcam/TLDevice.h"
#include "dalcam/TLObjectStore.h"
#include "dalcam/TLPlugIn.h"
#include "dalcam/TLStream.h"

namespace {

// Only counted and logged; nothing is released at zero. Atomic so that entries called on
// several of the client's threads at once count every call.
std::atomic<int32_t> sRefCount{0};

// The class name of an object, as the log lines print it.
std::string ClassName(const CMIOObject& object) {
  // typeid on a reference to a polymorphic class gives the dynamic type, so a stream is named
  // TLStream here and not CMIOObject.
  const char* mangled = typeid(object).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // If demangling fails, the raw name is logged instead. The text is copied into the string before
  // the buffer, which __cxa_demangle allocates with malloc, is freed; freeing null does nothing.
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

// The address must not be null; callers test it before they build their log line.
std::string SelectorName(const CMIOObjectPropertyAddress* address) {
  return TLObjectStore::StringFromPropertySelector(address->mSelector);
}

// The stream named by `streamId`; null (after the log line) when the id names no stream, also
// when it names the plug-in or the device object.
std::shared_ptr<TLStream> LookUpStream(const char* entry, CMIOStreamID streamId) {
  auto stream = std::dynamic_pointer_cast<TLStream>(TLObjectStore::GetObjectWithId(streamId));
  if (stream == nullptr) NSLog("PINH: %s ERR nil object", entry);
  return stream;
}

// Accepts an object of any kind, unlike the stream lookup. The returned shared_ptr also keeps the
// object alive until the calling entry is done with it.
std::shared_ptr<CMIOObject> LookUpObject(const char* entry, CMIOObjectID objectId) {
  auto object = TLObjectStore::GetObjectWithId(objectId);
  if (object == nullptr) NSLog("PINH: %s ERR nil object", entry);
  return object;
}

HRESULT HardwarePlugIn_QueryInterface(void* self, REFIID uuid, LPVOID* interface) {
  NSLog("PINH: %s", "HardwarePlugIn_QueryInterface");
  // Tested before anything is created, so this return has nothing to release. Past this point the
  // result is set to null first, and a refused request therefore never leaves an old pointer with
  // the caller.
  if (interface == nullptr) {
    NSLog("PINH: %s Received an empty interface", "HardwarePlugIn_QueryInterface");
    return E_POINTER;
  }
  *interface = nullptr;
  // The id arrives as raw bytes. Both ids are turned into strings, and the strings are compared;
  // the requested one also serves the log line below.
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid);
  CFStringRef requestedText = CFUUIDCreateString(kCFAllocatorDefault, requested);
  CFStringRef interfaceText =
      CFUUIDCreateString(kCFAllocatorDefault, kCMIOHardwarePlugInInterfaceID);
  HRESULT result;
  if (CFEqual(requestedText, interfaceText)) {
    // A successful query hands out a reference, so it counts like an AddRef.
    ++sRefCount;
    *interface = TLPlugInRef();
    result = S_OK;
  } else {
    // IUnknown is refused too: only the plug-in interface is offered.
    NSLog("PINH: %s ERR Queried for some weird UUID %@", "HardwarePlugIn_QueryInterface",
          requestedText);
    result = E_NOINTERFACE;
  }
  // All three come from Create functions and are owned here. Both outcomes run through this point,
  // so neither leaks them.
  CFRelease(interfaceText);
  CFRelease(requestedText);
  CFRelease(requested);
  return result;
}

ULONG HardwarePlugIn_AddRef(void* self) {
  // The result of the atomic increment is kept and used for both the log and the return value;
  // reading the counter again could pick up another thread's change.
  int32_t count = ++sRefCount;
  NSLog("PINH: %s sRefCount now = %d", "HardwarePlugIn_AddRef", count);
  return ULONG(count);
}

ULONG HardwarePlugIn_Release(void* self) {
  int32_t count = --sRefCount;
  NSLog("PINH: %s sRefCount now = %d", "HardwarePlugIn_Release", count);
  return ULONG(count);
}

// Start-up without an object id always fails, because the id under which the plug-in object is
// stored arrives only through the entry below.
OSStatus HardwarePlugIn_Initialize(CMIOHardwarePlugInRef self) {
  NSLog("PINH: %s ERR self=%p", "HardwarePlugIn_Initialize", static_cast<void*>(self));
  return kCMIOHardwareUnspecifiedError;
}

// Builds the object tree: the plug-in under the id given by the caller, a device owned by the
// system object, and a stream owned by that device. Ids come from CMIOObjectCreate, and each
// object is stored before anything is published, so that a query for a published id finds its
// object. The first CoreMediaIO error ends the sequence and is returned as it is.
OSStatus HardwarePlugIn_InitializeWithObjectID(CMIOHardwarePlugInRef self, CMIOObjectID pluginId) {
  NSLog("PINH: %s self=%p", "HardwarePlugIn_InitializeWithObjectID", static_cast<void*>(self));
  TLObjectStore& store = TLObjectStore::SharedObjectStore();
  std::shared_ptr<TLPlugIn> plugIn = TLPlugIn::SharedPlugIn();
  // The object learns its id before the store makes it visible to other threads.
  plugIn->setObjectId(pluginId);
  store.setObject(plugIn, pluginId);

  auto device = std::make_shared<TLDevice>();
  CMIOObjectID deviceId = 0;
  // This call only reserves an id of the device class; the object behind it is our own TLDevice,
  // tied to the id by the store entry below.
  OSStatus err =
      CMIOObjectCreate(TLPlugInRef(), kCMIOObjectSystemObject, kCMIODeviceClassID, &deviceId);
  if (err != noErr) {
    NSLog("PINH: CMIOObjectCreate Error %d", err);
    return err;
  }
  device->setObjectId(deviceId);
  device->setPluginId(pluginId);
  // The store's reference keeps the device alive after the local one goes away at the end of this
  // function.
  store.setObject(device, deviceId);

  auto stream = std::make_shared<TLStream>();
  CMIOObjectID streamId = 0;
  // The device id is passed as the owner, so the device has to be created before the stream.
  err = CMIOObjectCreate(TLPlugInRef(), deviceId, kCMIOStreamClassID, &streamId);
  if (err != noErr) {
    NSLog("PINH: CMIOObjectCreate Error %d", err);
    return err;
  }
  stream->setObjectId(streamId);
  store.setObject(stream, streamId);
  // Links the device to its stream before the device is published, so the id is in place by the
  // time clients can see the device.
  device->setStreamId(streamId);

  // One object published and none died. The device goes first because the next call names it as
  // the owner of the stream.
  err =
      CMIOObjectsPublishedAndDied(TLPlugInRef(), kCMIOObjectSystemObject, 1, &deviceId, 0, nullptr);
  if (err != noErr) {
    NSLog("PINH: CMIOObjectsPublishedAndDied plugin/device Error %d", err);
    return err;
  }
  err = CMIOObjectsPublishedAndDied(TLPlugInRef(), deviceId, 1, &streamId, 0, nullptr);
  if (err != noErr) {
    NSLog("PINH: CMIOObjectsPublishedAndDied device/stream Error %d", err);
    return err;
  }
  return kCMIOHardwareNoError;
}

// The plug-in's teardown does nothing and the store keeps its entries, so the ids still lead to
// their objects afterwards.
OSStatus HardwarePlugIn_Teardown(CMIOHardwarePlugInRef self) {
  NSLog("PINH: %s self=%p", "HardwarePlugIn_Teardown", static_cast<void*>(self));
  TLPlugIn::SharedPlugIn()->teardown();
  return kCMIOHardwareNoError;
}

// Only the call is logged; the object is neither looked up nor described.
void HardwarePlugIn_ObjectShow(CMIOHardwarePlugInRef self, CMIOObjectID objectId) {
  NSLog("PINH: %s self=%p", "HardwarePlugIn_ObjectShow", static_cast<void*>(self));
}

Boolean HardwarePlugIn_ObjectHasProperty(CMIOHardwarePlugInRef self, CMIOObjectID objectId,
                                         const CMIOObjectPropertyAddress* address) {
  auto object = LookUpObject("HardwarePlugIn_ObjectHasProperty", objectId);
  // This entry has no status code to return, so an unknown id and a null address both read as "no
  // such property".
  if (object == nullptr || address == nullptr) return false;
  return object->hasPropertyWithAddress(*address);
}

OSStatus HardwarePlugIn_ObjectIsPropertySettable(CMIOHardwarePlugInRef self, CMIOObjectID objectId,
                                                 const CMIOObjectPropertyAddress* address,
                                                 Boolean* isSettable) {
  auto object = LookUpObject("HardwarePlugIn_ObjectIsPropertySettable", objectId);
  // The object is checked before the address, here and in the other property entries: an unknown
  // id together with a null address gives the bad-object error.
  if (object == nullptr) return kCMIOHardwareBadObjectError;
  if (address == nullptr) return kCMIOHardwareIllegalOperationError;
  bool settable = object->isPropertySettableWithAddress(*address);
  // The out-parameter is optional; the log line below prints the local value and so works without
  // it.
  if (isSettable != nullptr) *isSettable = settable;
  NSLog("PINH: %s %s(%d) %s self=%p settable=%d", "HardwarePlugIn_ObjectIsPropertySettable",
        ClassName(*object).c_str(), objectId, SelectorName(address).c_str(),
        static_cast<void*>(self), settable ? 1 : 0);
  return kCMIOHardwareNoError;
}

OSStatus HardwarePlugIn_ObjectGetPropertyDataSize(CMIOHardwarePlugInRef self, CMIOObjectID objectId,
                                                  const CMIOObjectPropertyAddress* address,
                                                  UInt32 qualifierDataSize,
                                                  const void* qualifierData, UInt32* dataSize) {
  auto object = LookUpObject("HardwarePlugIn_ObjectGetPropertyDataSize", objectId);
  if (object == nullptr) return kCMIOHardwareBadObjectError;
  if (address == nullptr) return kCMIOHardwareIllegalOperationError;
  // A selector the object does not support is no error at this level. For the plug-in object, for
  // example, it gives size 0 and the entry still returns success.
  UInt32 size = object->getPropertyDataSizeWithAddress(*address, qualifierDataSize, qualifierData);
  if (dataSize != nullptr) *dataSize = size;
  return kCMIOHardwareNoError;
}

OSStatus HardwarePlugIn_ObjectGetPropertyData(CMIOHardwarePlugInRef self, CMIOObjectID objectId,
                                              const CMIOObjectPropertyAddress* address,
                                              UInt32 qualifierDataSize, const void* qualifierData,
                                              UInt32 dataSize, UInt32* dataUsed, void* data) {
  auto object = LookUpObject("HardwarePlugIn_ObjectGetPropertyData", objectId);
  if (object == nullptr) return kCMIOHardwareBadObjectError;
  if (address == nullptr) return kCMIOHardwareIllegalOperationError;
  // The object checks the buffer size and sets data-used itself. Its method returns nothing, so a
  // buffer that is too small shows up as data-used 0 and not as an error status.
  object->getPropertyDataWithAddress(*address, qualifierDataSize, qualifierData, dataSize, dataUsed,
                                     data);
  return kCMIOHardwareNoError;
}

OSStatus HardwarePlugIn_ObjectSetPropertyData(CMIOHardwarePlugInRef self, CMIOObjectID objectId,
                                              const CMIOObjectPropertyAddress* address,
                                              UInt32 qualifierDataSize, const void* qualifierData,
                                              UInt32 dataSize, const void* data) {
  auto object = LookUpObject("HardwarePlugIn_ObjectSetPropertyData", objectId);
  if (object == nullptr) return kCMIOHardwareBadObjectError;
  if (address == nullptr) return kCMIOHardwareIllegalOperationError;
  // Fewer than four bytes are logged as 0; nothing beyond the data is read.
  int32_t firstWord = 0;
  TLReadPropertyInt32(dataSize, data, &firstWord);
  // Logged before the object sees the data, so the line appears even when the object ignores the
  // selector.
  NSLog("PINH: %s %s(%d) %s self=%p data(int)=%d", "HardwarePlugIn_ObjectSetPropertyData",
        ClassName(*object).c_str(), objectId, SelectorName(address).c_str(),
        static_cast<void*>(self), firstWord);
  object->setPropertyDataWithAddress(*address, qualifierDataSize, qualifierData, dataSize, data);
  return kCMIOHardwareNoError;
}

// Suspend and resume are accepted without effect; a running stream keeps its state.
OSStatus HardwarePlugIn_DeviceSuspend(CMIOHardwarePlugInRef self, CMIODeviceID device) {
  NSLog("PINH: %s self=%p", "HardwarePlugIn_DeviceSuspend", static_cast<void*>(self));
  return kCMIOHardwareNoError;
}

OSStatus HardwarePlugIn_DeviceResume(CMIOHardwarePlugInRef self, CMIODeviceID device) {
  NSLog("PINH: %s self=%p", "HardwarePlugIn_DeviceResume", static_cast<void*>(self));
  return kCMIOHardwareNoError;
}

OSStatus HardwarePlugIn_DeviceStartStream(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                          CMIOStreamID streamId) {
  NSLog("PINH: %s self=%p device=%d stream=%d", "HardwarePlugIn_DeviceStartStream",
        static_cast<void*>(self), device, streamId);
  // The stream id alone decides what is started. The device id is only logged and is not checked
  // against the stream's owner.
  auto stream = LookUpStream("HardwarePlugIn_DeviceStartStream", streamId);
  if (stream == nullptr) return kCMIOHardwareBadObjectError;
  stream->startServingFrames();
  return kCMIOHardwareNoError;
}

OSStatus HardwarePlugIn_DeviceStopStream(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                         CMIOStreamID streamId) {
  NSLog("PINH: %s self=%p device=%d stream=%d", "HardwarePlugIn_DeviceStopStream",
        static_cast<void*>(self), device, streamId);
  // Looks the stream up just as start does, so an id of the device or the plug-in is refused with
  // the bad-object error.
  auto stream = LookUpStream("HardwarePlugIn_DeviceStopStream", streamId);
  if (stream == nullptr) return kCMIOHardwareBadObjectError;
  stream->stopServingFrames();
  return kCMIOHardwareNoError;
}

// Reports success without reading or filling in the command; the RS422 entry below does the same.
OSStatus HardwarePlugIn_DeviceProcessAVCCommand(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                                CMIODeviceAVCCommand* command) {
  NSLog("PINH: %s self=%p", "HardwarePlugIn_DeviceProcessAVCCommand", static_cast<void*>(self));
  return kCMIOHardwareNoError;
}

OSStatus HardwarePlugIn_DeviceProcessRS422Command(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                                  CMIODeviceRS422Command* command) {
  NSLog("PINH: %s self=%p", "HardwarePlugIn_DeviceProcessRS422Command", static_cast<void*>(self));
  return kCMIOHardwareNoError;
}

OSStatus HardwarePlugIn_StreamCopyBufferQueue(CMIOHardwarePlugInRef self, CMIOStreamID streamId,
                                              CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                              void* queueAlteredRefCon, CMSimpleQueueRef* queue) {
  auto stream = LookUpStream("HardwarePlugIn_StreamCopyBufferQueue", streamId);
  if (stream == nullptr) return kCMIOHardwareBadObjectError;
  // Tested before the stream is called, so a refused request does not hand the stream a new
  // callback.
  if (queue == nullptr) return kCMIOHardwareIllegalOperationError;
  *queue = stream->copyBufferQueueWithAlteredProc(queueAlteredProc, queueAlteredRefCon);
  char description[64];
  // With 64-bit pointers the text takes about 30 characters (11 before the pointer, up to 18 for
  // it, 1 after), well within 64; snprintf would cut anything longer and still terminate it.
  std::snprintf(description, sizeof(description), "<TLStream: %p>",
                static_cast<void*>(stream.get()));
  NSLog("PINH: %s %s (id=%d) self=%p queue=%@", "HardwarePlugIn_StreamCopyBufferQueue", description,
        streamId, static_cast<void*>(self), static_cast<CFTypeRef>(*queue));
  return kCMIOHardwareNoError;
}

// This and the three deck entries after it refuse the operation whatever the stream id, which is
// not looked up.
OSStatus HardwarePlugIn_StreamDeckPlay(CMIOHardwarePlugInRef self, CMIOStreamID stream) {
  NSLog("PINH: %s self=%p", "HardwarePlugIn_StreamDeckPlay", static_cast<void*>(self));
  return kCMIOHardwareIllegalOperationError;
}

OSStatus HardwarePlugIn_StreamDeckStop(CMIOHardwarePlugInRef self, CMIOStreamID stream) {
  NSLog("PINH: %s self=%p", "HardwarePlugIn_StreamDeckStop", static_cast<void*>(self));
  return kCMIOHardwareIllegalOperationError;
}

OSStatus HardwarePlugIn_StreamDeckJog(CMIOHardwarePlugInRef self, CMIOStreamID stream,
                                      SInt32 speed) {
  NSLog("PINH: %s self=%p", "HardwarePlugIn_StreamDeckJog", static_cast<void*>(self));
  return kCMIOHardwareIllegalOperationError;
}

OSStatus HardwarePlugIn_StreamDeckCueTo(CMIOHardwarePlugInRef self, CMIOStreamID stream,
                                        Float64 frameNumber, Boolean playOnCue) {
  NSLog("PINH: %s self=%p", "HardwarePlugIn_StreamDeckCueTo", static_cast<void*>(self));
  return kCMIOHardwareIllegalOperationError;
}

// The initialisers are positional, so their order must match the fields of the CoreMediaIO
// structure. Swapping two entries of the same signature, such as suspend and resume, would still
// compile.
CMIOHardwarePlugInInterface sInterface = {
    nullptr,  // reserved
    HardwarePlugIn_QueryInterface,
    HardwarePlugIn_AddRef,
    HardwarePlugIn_Release,
    HardwarePlugIn_Initialize,
    HardwarePlugIn_InitializeWithObjectID,
    HardwarePlugIn_Teardown,
    HardwarePlugIn_ObjectShow,
    HardwarePlugIn_ObjectHasProperty,
    HardwarePlugIn_ObjectIsPropertySettable,
    HardwarePlugIn_ObjectGetPropertyDataSize,
    HardwarePlugIn_ObjectGetPropertyData,
    HardwarePlugIn_ObjectSetPropertyData,
    HardwarePlugIn_DeviceSuspend,
    HardwarePlugIn_DeviceResume,
    HardwarePlugIn_DeviceStartStream,
    HardwarePlugIn_DeviceStopStream,
    HardwarePlugIn_DeviceProcessAVCCommand,
    HardwarePlugIn_DeviceProcessRS422Command,
    HardwarePlugIn_StreamCopyBufferQueue,
    HardwarePlugIn_StreamDeckPlay,
    HardwarePlugIn_StreamDeckStop,
    HardwarePlugIn_StreamDeckJog,
    HardwarePlugIn_StreamDeckCueTo,
};

// CoreMediaIO expects a pointer to a pointer to the table, as COM does, so the table pointer needs
// storage of its own that lasts as long as the process.
CMIOHardwarePlugInInterface* sInterfacePtr = &sInterface;

}  // namespace

// Gives the same address on every call, so the factory, the interface query and the CoreMediaIO
// calls all pass one identical reference.
CMIOHardwarePlugInRef TLPlugInRef() { return &sInterfacePtr; }
