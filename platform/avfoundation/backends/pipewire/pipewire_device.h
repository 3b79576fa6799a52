// A PipeWire capture node as a capture device: its description, and one capture at a time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/avfoundation/AVCaptureBackend.h"
#include "platform/avfoundation/backends/pipewire/capture_stream.h"
#include "platform/avfoundation/backends/pipewire/pipewire_connection.h"

namespace avf::pipewire {

class PipeWireDevice : public DeviceDriver {
 public:
  PipeWireDevice(std::shared_ptr<Connection> connection, uint64_t serial, NodeMedia media,
                 DeviceDescription description);
  ~PipeWireDevice() override;

  const DeviceDescription& description() const override { return description_; }
  // Fails once the node is gone.
  bool open(std::shared_ptr<NSError>* error) override;
  bool start(const AVCaptureSessionPreset& preset, DeviceSink* sink,
             std::shared_ptr<NSError>* error) override;
  void stop(DeviceSink* sink) override;

  uint64_t serial() const { return serial_; }
  // The backend no longer lists the node.
  void markGone() { gone_ = true; }

 private:
  std::shared_ptr<Connection> connection_;
  const uint64_t serial_;
  const NodeMedia media_;
  const DeviceDescription description_;
  std::atomic<bool> gone_{false};

  std::mutex runMutex_;  // serialises start and stop
  DeviceSink* sink_ = nullptr;
  std::unique_ptr<CaptureStream> capture_;
};

}  // namespace avf::pipewire
