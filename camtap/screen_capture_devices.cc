/*
 * Sets a system-wide CoreMediaIO property and builds a discovery session; the property has to be
 * set before the session's devices are read, or an attached phone's screen may be absent from
 * them.
 */
#include "camtap/screen_capture_devices.h"

#include <CoreMediaIO/CoreMediaIO.h>

void enableScreenCaptureDevices() {
  CMIOObjectPropertyAddress address = {kCMIOHardwarePropertyAllowScreenCaptureDevices,
                                       kCMIOObjectPropertyScopeGlobal,
                                       kCMIOObjectPropertyElementMain};
  UInt32 allow = 1;
  CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, sizeof(allow), &allow);
}

std::shared_ptr<AVCaptureDeviceDiscoverySession> externalDeviceDiscoverySession() {
  return AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
      {AVCaptureDeviceTypeExternalUnknown}, "", AVCaptureDevicePositionUnspecified);
}
