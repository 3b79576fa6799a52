// Scripted devices and their backend, for tests that hand over samples themselves.
#include "testing/avfoundation/AVCaptureScriptedDevice.h"

#include <algorithm>

namespace avf {

ScriptedDevice::ScriptedDevice(DeviceDescription description)
    : description_(std::move(description)) {}

void ScriptedDevice::failOpen(const std::string& localizedDescription) {
  std::lock_guard<std::mutex> lock(mutex_);
  openError_ = localizedDescription;
}

void ScriptedDevice::failStart(const std::string& localizedDescription) {
  std::lock_guard<std::mutex> lock(mutex_);
  startError_ = localizedDescription;
}

// Holds deliverMutex_ for the whole hand-over but mutex_ only while copying the pointer. The sink
// can therefore call isRunning() or the counters from its callback, while start() and stop() on
// other threads wait until it returns. Neither mutex is recursive, so a sink that calls start(),
// stop() or deliver() on the same thread from its callback would deadlock.
bool ScriptedDevice::deliver(CMSampleBufferRef sample) {
  std::lock_guard<std::mutex> delivering(deliverMutex_);
  DeviceSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = sink_;
  }
  if (sink == nullptr) return false;
  sink->deviceDidOutputSample(sample);
  return true;
}

bool ScriptedDevice::drop(CMSampleBufferRef sample) {
  std::lock_guard<std::mutex> delivering(deliverMutex_);
  DeviceSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = sink_;
  }
  if (sink == nullptr) return false;
  sink->deviceDidDropSample(sample);
  return true;
}

// Leaves sink_ in place, so the device still counts as running after the failure until stop() is
// called.
bool ScriptedDevice::fail(std::shared_ptr<NSError> error) {
  std::lock_guard<std::mutex> delivering(deliverMutex_);
  DeviceSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = sink_;
  }
  if (sink == nullptr) return false;
  sink->deviceDidFail(error);
  return true;
}

bool ScriptedDevice::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_ != nullptr;
}

// Tests the state before sleeping, so it returns at once if the device is already as asked.
// start() and stop() wake it after changing sink_.
void ScriptedDevice::waitUntilRunning(bool running) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return (sink_ != nullptr) == running; });
}

AVCaptureSessionPreset ScriptedDevice::lastPreset() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastPreset_;
}

int ScriptedDevice::openCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

int ScriptedDevice::startCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

bool ScriptedDevice::open(std::shared_ptr<NSError>* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A refused open returns before the counter, so openCount() counts successes only.
  if (!openError_.empty()) {
    if (error) {
      *error =
          std::make_shared<NSError>(AVFoundationErrorDomain, AVErrorDeviceNotConnected, openError_);
    }
    return false;
  }
  ++opens_;
  return true;
}

bool ScriptedDevice::start(const AVCaptureSessionPreset& preset, DeviceSink* sink,
                           std::shared_ptr<NSError>* error) {
  // A delivery in progress finishes with the previous sink before the new one takes over.
  std::lock_guard<std::mutex> delivering(deliverMutex_);
  // Taken after deliverMutex_, the same order as in deliver(), drop(), fail() and stop(); the
  // reverse order in one place could deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  // A refused start leaves the previous sink, preset and count as they were.
  if (!startError_.empty()) {
    if (error) {
      *error = std::make_shared<NSError>(AVFoundationErrorDomain, AVErrorDeviceNotConnected,
                                         startError_);
    }
    return false;
  }
  ++starts_;
  lastPreset_ = preset;
  sink_ = sink;
  changed_.notify_all();
  return true;
}

// Once this returns, no callback to `sink` is in progress, and none follows unless it is started
// again.
void ScriptedDevice::stop(DeviceSink* sink) {
  std::lock_guard<std::mutex> delivering(deliverMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  // A late stop from a replaced sink changes nothing: after start(A) and start(B), stop(A) leaves
  // B running.
  if (sink_ != sink) return;
  sink_ = nullptr;
  changed_.notify_all();
}

void ScriptedBackend::add(std::shared_ptr<DeviceDriver> device) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.push_back(std::move(device));
}

void ScriptedBackend::remove(const std::string& uniqueID) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Removes every device with this ID; an unknown ID changes nothing. Other holders of the shared
  // pointer keep the device alive.
  devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                [&](const std::shared_ptr<DeviceDriver>& d) {
                                  return d->description().uniqueID == uniqueID;
                                }),
                 devices_.end());
}

std::vector<std::shared_ptr<DeviceDriver>> ScriptedBackend::devices() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller walks the list without the lock while add() and remove() go on.
  return devices_;
}

}  // namespace avf
