// Loading and driving a DAL plug-in.
#include "hosts/dal_client/plugin_host.h"

#include <dlfcn.h>

namespace dal_client {

// Loads a camera plug-in from a shared library and drives it through its function table. Load must
// succeed first: it fills in the plug-in interface and the device and stream ids that the
// remaining calls rely on, and those calls do not check for them. Property reads share one path,
// GetProperty, which checks existence and size before fetching; the typed readers turn a failed
// read into an empty, zero or null result. Start, Stop and CopyBufferQueue forward to the plug-in
// and hand back its status unchanged. The free functions turn format codes and picture formats
// into text.
std::string FourCCText(UInt32 code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    text += (c >= 32 && c < 127) ? c : '?';
  }
  return text;
}

std::string DescribeFormat(CMFormatDescriptionRef format) {
  if (format == nullptr) return "none";
  CMVideoDimensions d = CMVideoFormatDescriptionGetDimensions(format);
  return "'" + FourCCText(CMFormatDescriptionGetMediaSubType(format)) + "' " +
         std::to_string(d.width) + "x" + std::to_string(d.height);
}

// Each step needs the one before it, and the first failure ends the load with a message in
// `error`. A failure does not undo earlier steps, so the library stays loaded.
bool PlugInHost::Load(const std::string& path, std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail here with a reason, not later in the middle of a
  // call. RTLD_LOCAL keeps the plug-in's symbols from being used to resolve those of libraries
  // loaded afterwards.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load " + path + ": " + (reason ? reason : "unknown error");
    return false;
  }
  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(library_, "TLPlugInMain"));
  if (factory == nullptr) {
    *error = path + " has no TLPlugInMain";
    return false;
  }
  auto* reference =
      static_cast<CMIOHardwarePlugInRef>(factory(kCFAllocatorDefault, kCMIOHardwarePlugInTypeID));
  if (reference == nullptr) {
    *error = "the factory refused the DAL plug-in type";
    return false;
  }
  void* interface = nullptr;
  // The reference points to a pointer to the function table, so calls go through `*reference` and
  // pass `reference` itself as the object. A success code with a null interface is treated as a
  // refusal too.
  HRESULT result =
      (*reference)
          ->QueryInterface(reference, CFUUIDGetUUIDBytes(kCMIOHardwarePlugInInterfaceID),
                           &interface);
  if (result != S_OK || interface == nullptr) {
    *error = "the plug-in refused its interface (" + std::to_string(result) + ")";
    return false;
  }
  plugIn_ = static_cast<CMIOHardwarePlugInRef>(interface);
  // The id has to exist before initialisation, because the plug-in receives it as an argument
  // there.
  pluginObjectId_ = TLCMIOCreatePlugInObjectID();
  OSStatus status = (*plugIn_)->InitializeWithObjectID(plugIn_, pluginObjectId_);
  if (status != kCMIOHardwareNoError) {
    *error = "InitializeWithObjectID failed: " + std::to_string(status);
    return false;
  }
  // The registry can hold objects of other plug-ins, hence the comparison with plugIn_. The first
  // matching device wins; the zero check keeps later ones from replacing it.
  for (const TLCMIOPublishedObject& object : TLCMIOCopyPublishedObjects()) {
    if (object.plugIn != plugIn_) continue;
    if (object.classID == kCMIODeviceClassID && deviceId_ == 0) deviceId_ = object.objectID;
  }
  // A second pass, because a stream is matched by its owner and may be listed before its device.
  // In the order stream 5 (owner 4), device 4, a single pass would miss the stream.
  for (const TLCMIOPublishedObject& object : TLCMIOCopyPublishedObjects()) {
    if (object.plugIn == plugIn_ && object.classID == kCMIOStreamClassID &&
        object.owner == deviceId_ && streamId_ == 0) {
      streamId_ = object.objectID;
    }
  }
  if (deviceId_ == 0 || streamId_ == 0) {
    *error = "the plug-in published no device with a stream";
    return false;
  }
  return true;
}

// `size` is the exact size of the caller's variable. `used` is written only once the property is
// known to exist with that size, so callers look at the status first and then compare `used`.
OSStatus PlugInHost::GetProperty(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                 UInt32 size, void* data, UInt32* used) {
  CMIOObjectPropertyAddress address{selector, kCMIOObjectPropertyScopeGlobal,
                                    kCMIOObjectPropertyElementMain};
  if (!(*plugIn_)->ObjectHasProperty(plugIn_, object, &address)) {
    return kCMIOHardwareUnknownPropertyError;
  }
  UInt32 needed = 0;
  OSStatus status =
      (*plugIn_)->ObjectGetPropertyDataSize(plugIn_, object, &address, 0, nullptr, &needed);
  if (status != kCMIOHardwareNoError) return status;
  // A larger value would not fit the caller's variable and a smaller one would leave part of it
  // unset, so either mismatch is an error before any data is copied.
  if (needed != size) return kCMIOHardwareBadPropertySizeError;
  *used = 0;
  return (*plugIn_)->ObjectGetPropertyData(plugIn_, object, &address, 0, nullptr, size, used, data);
}

std::string PlugInHost::StringProperty(CMIOObjectID object, CMIOObjectPropertySelector selector) {
  CFStringRef value = nullptr;
  UInt32 used = 0;
  if (GetProperty(object, selector, sizeof(value), &value, &used) != kCMIOHardwareNoError ||
      used != sizeof(value) || CFGetTypeID(value) != CFStringGetTypeID()) {
    return std::string();
  }
  std::string text = CFStringGetCStringPtr(value, kCFStringEncodingUTF8);
  // The read handed over a reference, which is given up once the text has been copied.
  CFRelease(value);
  return text;
}

// The type check keeps some other kind of object from being passed on as a format. On success the
// reference is not released here; that is left to the caller.
CMFormatDescriptionRef PlugInHost::CopyFormatDescription() {
  CMFormatDescriptionRef format = nullptr;
  UInt32 used = 0;
  if (GetProperty(streamId_, kCMIOStreamPropertyFormatDescription, sizeof(format), &format,
                  &used) != kCMIOHardwareNoError ||
      used != sizeof(format) || CFGetTypeID(format) != CMFormatDescriptionGetTypeID()) {
    return nullptr;
  }
  return format;
}

double PlugInHost::FrameRate() {
  Float64 rate = 0;
  UInt32 used = 0;
  if (GetProperty(streamId_, kCMIOStreamPropertyFrameRate, sizeof(rate), &rate, &used) !=
          kCMIOHardwareNoError ||
      used != sizeof(rate)) {
    return 0;
  }
  return rate;
}

// Unlike the format, the clock is returned without a type check, so the caller gets a plain
// CFTypeRef.
CFTypeRef PlugInHost::CopyClock() {
  CFTypeRef clock = nullptr;
  UInt32 used = 0;
  if (GetProperty(streamId_, kCMIOStreamPropertyClock, sizeof(clock), &clock, &used) !=
          kCMIOHardwareNoError ||
      used != sizeof(clock)) {
    return nullptr;
  }
  return clock;
}

// Uses the device and stream ids found by Load, which must have succeeded: plugIn_ is null before
// that.
OSStatus PlugInHost::Start() {
  return (*plugIn_)->DeviceStartStream(plugIn_, deviceId_, streamId_);
}

OSStatus PlugInHost::Stop() { return (*plugIn_)->DeviceStopStream(plugIn_, deviceId_, streamId_); }

OSStatus PlugInHost::CopyBufferQueue(CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                                     CMSimpleQueueRef* queue) {
  return (*plugIn_)->StreamCopyBufferQueue(plugIn_, streamId_, proc, refCon, queue);
}

}  // namespace dal_client
