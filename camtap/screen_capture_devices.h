// Platform set-up shared by the device listing and the "capture" command.
#pragma once

#include <memory>

#include <AVFoundation/AVFoundation.h>

// Lets the system list screen-capture devices (an attached phone offering its screen) among the
// external capture devices. The result is not looked at: without it the listing is just shorter.
void enableScreenCaptureDevices();

// A discovery session for external capture devices of any media, at any position.
std::shared_ptr<AVCaptureDeviceDiscoverySession> externalDeviceDiscoverySession();
