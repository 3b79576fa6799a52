// Loads a DAL plug-in the way a camera client's media layer does: dlopen, the factory with the
// plug-in type, the interface query, InitializeWithObjectID, then the published device and stream
// (read from the CoreMediaIO registry), their properties, start and stop, and the buffer queue.
#pragma once

#include <string>

#include <CoreMediaIO/CoreMediaIO.h>

namespace dal_client {

class PlugInHost {
 public:
  PlugInHost() = default;
  PlugInHost(const PlugInHost&) = delete;
  PlugInHost& operator=(const PlugInHost&) = delete;

  // Loads the library and initialises the plug-in. False with `error` filled on failure.
  bool Load(const std::string& path, std::string* error);

  CMIOObjectID deviceId() const { return deviceId_; }
  CMIOObjectID streamId() const { return streamId_; }
  CMIOHardwarePlugInRef plugIn() const { return plugIn_; }

  // A string property as text ("" when the object has none).
  std::string StringProperty(CMIOObjectID object, CMIOObjectPropertySelector selector);
  // 'pft ': the stream's format description, owned by the caller (null when none).
  CMFormatDescriptionRef CopyFormatDescription();
  // 'nfrt': the stream's frame rate (0 when none).
  double FrameRate();
  // 'pmcl': the stream's clock, owned by the caller (null when none).
  CFTypeRef CopyClock();

  OSStatus Start();
  OSStatus Stop();
  // The stream's queue with the client's callback; the caller owns the queue.
  OSStatus CopyBufferQueue(CMIODeviceStreamQueueAlteredProc proc, void* refCon,
                           CMSimpleQueueRef* queue);

 private:
  OSStatus GetProperty(CMIOObjectID object, CMIOObjectPropertySelector selector, UInt32 size,
                       void* data, UInt32* used);

  void* library_ = nullptr;  // never closed: the plug-in's objects live until the process ends
  CMIOHardwarePlugInRef plugIn_ = nullptr;
  CMIOObjectID pluginObjectId_ = 0;
  CMIOObjectID deviceId_ = 0;
  CMIOObjectID streamId_ = 0;
};

// "'2vuy' 1280x720" style text of a format description.
std::string DescribeFormat(CMFormatDescriptionRef format);
std::string FourCCText(UInt32 code);

}  // namespace dal_client
