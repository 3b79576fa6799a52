// The seam behind the capture classes: where devices come from and how a running device hands over
// its samples. The default backend lists PipeWire's cameras and microphones (backends/pipewire/),
// and with TOLMER_CAPTURE_SIM=1 the simulated phone screen and microphone (backends/sim/) before
// them. Tests install their own backend, for example one with scripted devices
// (testing/avfoundation/AVCaptureScriptedDevice.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <AVFoundation/AVFoundation.h>

namespace avf {

struct DeviceDescription {
  std::string uniqueID;
  std::string localizedName;
  std::string manufacturer;
  std::string modelID;
  AVCaptureDeviceType deviceType = AVCaptureDeviceTypeExternalUnknown;
  // Listed only while the system allows screen-capture devices.
  bool screenCapture = false;
  bool hasVideo = false;
  bool hasAudio = false;
};

// Where a running device delivers. Called on the device's own thread, one call at a time.
class DeviceSink {
 public:
  virtual ~DeviceSink() = default;
  virtual void deviceDidOutputSample(CMSampleBufferRef sample) = 0;
  // The device lost a sample (it was late, or a buffer ran over); `sample` carries its format and
  // timing and may have no data.
  virtual void deviceDidDropSample(CMSampleBufferRef sample) = 0;
  // The device stopped delivering for good (it was unplugged, or the service behind it went
  // away): called once, after every sample it delivered; the session stops with `error`.
  virtual void deviceDidFail(const std::shared_ptr<NSError>& error) {}
};

class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;
  virtual const DeviceDescription& description() const = 0;
  // Called by AVCaptureDeviceInput::initWithDevice. False with `error` set when the device cannot
  // be used.
  virtual bool open(std::shared_ptr<NSError>* error) = 0;
  // Starts delivering to `sink` in the format `preset` selects, and returns once it delivers. A
  // device serves one sink: a start with another sink takes the device over from the previous one.
  virtual bool start(const AVCaptureSessionPreset& preset, DeviceSink* sink,
                     std::shared_ptr<NSError>* error) = 0;
  // Stops delivering to `sink` (nothing when the device serves another sink). Once it returns,
  // `sink` is not called again.
  virtual void stop(DeviceSink* sink) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Every device the backend knows, in listing order; screen-capture devices included (the
  // discovery session filters them).
  virtual std::vector<std::shared_ptr<DeviceDriver>> devices() = 0;
};

// The backend in use. The first call chooses the default from the environment.
std::shared_ptr<Backend> CurrentBackend();
// Replaces the backend (null: back to the default from the environment). For tests.
void SetBackend(std::shared_ptr<Backend> backend);

// Whether screen-capture devices may be listed; asks CoreMediaIO's system object.
bool ScreenCaptureDevicesAllowed();

}  // namespace avf
