// A PipeWire node as a capture device.
#include "platform/avfoundation/backends/pipewire/pipewire_device.h"

namespace avf::pipewire {

PipeWireDevice::PipeWireDevice(std::shared_ptr<Connection> connection, uint64_t serial,
                               NodeMedia media, DeviceDescription description)
    : connection_(std::move(connection)),
      serial_(serial),
      media_(media),
      description_(std::move(description)) {}

PipeWireDevice::~PipeWireDevice() {
  std::lock_guard<std::mutex> run(runMutex_);
  capture_.reset();
}

// Takes no lock, because start() calls it while holding runMutex_, which is not recursive.
// markGone() doesn't take that mutex either, hence the atomic flag.
bool PipeWireDevice::open(std::shared_ptr<NSError>* error) {
  if (gone_ || !connection_->connected()) {
    if (error) {
      *error = std::make_shared<NSError>(
          AVFoundationErrorDomain, AVErrorDeviceNotConnected,
          "The device \"" + description_.localizedName + "\" is no longer connected");
    }
    return false;
  }
  return true;
}

bool PipeWireDevice::start(const AVCaptureSessionPreset& preset, DeviceSink* sink,
                           std::shared_ptr<NSError>* error) {
  std::lock_guard<std::mutex> run(runMutex_);
  // A device serves one sink: a new start takes it over.
  capture_.reset();
  // Cleared before anything can fail: a failed start leaves the device with no sink and no
  // capture, and the previous sink's capture has ended all the same.
  sink_ = nullptr;
  if (!open(error)) return false;
  CaptureStream::Target target;
  target.serial = serial_;
  target.displayName = description_.localizedName;
  target.media = media_;
  capture_ = CaptureStream::Start(connection_, target, preset, sink, error);
  if (!capture_) return false;
  // Recorded only on success, so a non-null sink_ goes with a running capture_.
  sink_ = sink;
  return true;
}

void PipeWireDevice::stop(DeviceSink* sink) {
  std::lock_guard<std::mutex> run(runMutex_);
  // Ignores a sink that was replaced: after start(A) and start(B), stop(A) leaves B's capture
  // running.
  if (sink_ != sink) return;
  capture_.reset();
  sink_ = nullptr;
}

}  // namespace avf::pipewire
