// One capture from one PipeWire node: an input stream that the session manager links to the
// node. Video pictures are copied out of PipeWire's buffers and converted to I420 on the
// connection's loop thread, then encoded and delivered on the capture's own thread; audio buffers
// become sample buffers at the node's own rate and channel count. When the node or the daemon
// goes away, or the stream fails, the sink hears deviceDidFail once, after every sample before.
#pragma once

#include <memory>
#include <string>

#include <AVFoundation/AVFoundation.h>

#include "platform/avfoundation/AVCaptureBackend.h"
#include "platform/avfoundation/backends/pipewire/pipewire_connection.h"

namespace avf::pipewire {

class CaptureStream {
 public:
  struct Target {
    uint64_t serial = 0;
    std::string displayName;  // for errors and log lines
    NodeMedia media = NodeMedia::None;
  };

  // How long a start waits for the daemon to accept the stream.
  static constexpr int kStartTimeoutMs = 5000;

  // Starts capturing from `target` into `sink`. Null with `error` set when the stream cannot be
  // made or the daemon refuses it.
  static std::unique_ptr<CaptureStream> Start(const std::shared_ptr<Connection>& connection,
                                              const Target& target,
                                              const AVCaptureSessionPreset& preset,
                                              DeviceSink* sink, std::shared_ptr<NSError>* error);
  // Stops: once it returns, the sink is not called any more. Not on the connection's loop thread.
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

 private:
  struct Impl;
  explicit CaptureStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace avf::pipewire
