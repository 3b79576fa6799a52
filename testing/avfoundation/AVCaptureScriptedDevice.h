// Devices whose samples a test hands over itself, in its own thread, through the backend seam: to
// deliver chosen samples, report drops, fail an input or a start, and see what the session asked.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/avfoundation/AVCaptureBackend.h"

namespace avf {

class ScriptedDevice : public DeviceDriver {
 public:
  explicit ScriptedDevice(DeviceDescription description);
  const DeviceDescription& description() const override { return description_; }

  // The next opens (device inputs) fail with AVErrorDeviceNotConnected and this text as localized
  // description. An empty text makes them succeed again.
  void failOpen(const std::string& localizedDescription);
  // The next starts fail with this text (empty: succeed again).
  void failStart(const std::string& localizedDescription);

  // Hands a sample (or a drop notice) to the running session, on the calling thread. False when
  // the device is not running (nothing delivered).
  bool deliver(CMSampleBufferRef sample);
  bool drop(CMSampleBufferRef sample);
  // Reports that the device can deliver no more (as when it is unplugged), on the calling
  // thread. False when the device is not running.
  bool fail(std::shared_ptr<NSError> error);

  bool isRunning() const;
  // Waits (without limit) until the device runs, or until it no longer runs.
  void waitUntilRunning(bool running) const;
  // The preset of the last start; how many times the device was opened and started.
  AVCaptureSessionPreset lastPreset() const;
  int openCount() const;
  int startCount() const;

  bool open(std::shared_ptr<NSError>* error) override;
  bool start(const AVCaptureSessionPreset& preset, DeviceSink* sink,
             std::shared_ptr<NSError>* error) override;
  void stop(DeviceSink* sink) override;

 private:
  const DeviceDescription description_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Held while a sample is handed to the sink, so stop() waits for a delivery in progress.
  std::mutex deliverMutex_;
  DeviceSink* sink_ = nullptr;
  std::string openError_, startError_;
  AVCaptureSessionPreset lastPreset_;
  int opens_ = 0, starts_ = 0;
};

// A backend listing exactly the devices added to it, in that order.
class ScriptedBackend : public Backend {
 public:
  void add(std::shared_ptr<DeviceDriver> device);
  void remove(const std::string& uniqueID);
  std::vector<std::shared_ptr<DeviceDriver>> devices() override;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<DeviceDriver>> devices_;
};

}  // namespace avf
