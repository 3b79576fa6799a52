// Errors, file URLs, capture devices, their discovery and device inputs.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include <AVFoundation/AVFoundation.h>

#include "platform/avfoundation/AVCaptureBackend.h"

NSError::NSError(std::string domain, int64_t code, std::string localizedDescription,
                 NSErrorUserInfo userInfo)
    : domain_(std::move(domain)),
      code_(code),
      localizedDescription_(std::move(localizedDescription)),
      userInfo_(std::move(userInfo)) {}

// For domain "D", code -5 and text "gone" this gives: Error Domain=D Code=-5 "gone". The user info
// is left out.
std::string NSError::description() const {
  return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
         localizedDescription_ + "\"";
}

// A relative path is fixed to the working directory at the time of the call, so a later chdir does
// not move it: "a.mp4" in /home/u becomes /home/u/a.mp4. Parts such as ".." stay as written, and
// the file need not exist.
NSURL NSURL::fileURLWithPath(const std::string& path) {
  NSURL url;
  if (!path.empty() && path[0] == '/') {
    url.path_ = path;
    return url;
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    // Without a working directory the path can only stay relative.
    url.path_ = path;
    return url;
  }
  std::string base = cwd;
  // In the root directory the base is already "/", and a second slash must not be added.
  if (base.empty() || base.back() != '/') base += '/';
  url.path_ = base + path;
  return url;
}

AVCaptureDevice::AVCaptureDevice(std::shared_ptr<avf::DeviceDriver> driver)
    : driver_(std::move(driver)) {}

// The getters read through to the driver's description; the device object stores nothing but the
// driver.
const std::string& AVCaptureDevice::uniqueID() const { return driver_->description().uniqueID; }
const std::string& AVCaptureDevice::localizedName() const {
  return driver_->description().localizedName;
}
const std::string& AVCaptureDevice::manufacturer() const {
  return driver_->description().manufacturer;
}
const std::string& AVCaptureDevice::modelID() const { return driver_->description().modelID; }
const AVCaptureDeviceType& AVCaptureDevice::deviceType() const {
  return driver_->description().deviceType;
}

// A device with both picture and sound answers true for either type; any other media type gives
// false.
bool AVCaptureDevice::hasMediaType(const AVMediaType& mediaType) const {
  const avf::DeviceDescription& d = driver_->description();
  return (mediaType == AVMediaTypeVideo && d.hasVideo) ||
         (mediaType == AVMediaTypeAudio && d.hasAudio);
}

// Only records the criteria. The search itself happens in devices().
std::shared_ptr<AVCaptureDeviceDiscoverySession>
AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
    const std::vector<AVCaptureDeviceType>& deviceTypes, const AVMediaType& mediaType,
    AVCaptureDevicePosition position) {
  auto session = std::make_shared<AVCaptureDeviceDiscoverySession>();
  session->deviceTypes_ = deviceTypes;
  session->mediaType_ = mediaType;
  session->position_ = position;
  return session;
}

// Each call asks the current backend again and wraps every driver in a new AVCaptureDevice, so two
// calls return different objects for the same hardware; compare uniqueID, not pointers.
std::vector<std::shared_ptr<AVCaptureDevice>> AVCaptureDeviceDiscoverySession::devices() const {
  std::vector<std::shared_ptr<AVCaptureDevice>> found;
  // Asked once, so the whole list is filtered by the same answer.
  const bool screensAllowed = avf::ScreenCaptureDevicesAllowed();
  for (std::shared_ptr<avf::DeviceDriver>& driver : avf::CurrentBackend()->devices()) {
    if (!driver) continue;
    auto device = std::make_shared<AVCaptureDevice>(driver);
    const avf::DeviceDescription& d = driver->description();
    if (d.screenCapture && !screensAllowed) continue;
    // An empty list of types therefore finds nothing, whereas an empty media type below filters
    // nothing out.
    if (std::find(deviceTypes_.begin(), deviceTypes_.end(), d.deviceType) == deviceTypes_.end()) {
      continue;
    }
    if (!mediaType_.empty() && !device->hasMediaType(mediaType_)) continue;
    // Our devices have no position; only the unspecified position matches them all.
    if (position_ != AVCaptureDevicePositionUnspecified) continue;
    found.push_back(std::move(device));
  }
  return found;
}

AVCaptureDeviceInput::AVCaptureDeviceInput(std::shared_ptr<AVCaptureDevice> device)
    : device_(std::move(device)) {}

// The device is opened here, before the input exists, so a returned input means that open
// succeeded. On failure the result is null and the reason goes to `outError` if given; on success
// `outError` is not written.
std::shared_ptr<AVCaptureDeviceInput> AVCaptureDeviceInput::initWithDevice(
    const std::shared_ptr<AVCaptureDevice>& device, std::shared_ptr<NSError>* outError) {
  std::shared_ptr<NSError> error;
  if (!device) {
    error = std::make_shared<NSError>(AVFoundationErrorDomain, AVErrorDeviceNotConnected,
                                      "Cannot use a device that does not exist");
  } else if (!device->driver()->open(&error)) {
    // A driver may fail without giving a reason; the caller still gets an error object.
    if (!error) {
      error = std::make_shared<NSError>(AVFoundationErrorDomain, AVErrorUnknown,
                                        "The device could not be opened");
    }
  } else {
    return std::make_shared<AVCaptureDeviceInput>(device);
  }
  if (outError) *outError = error;
  return nullptr;
}
