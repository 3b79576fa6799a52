// What a session feeds inside every output, and the pieces the outputs share. Internal to the
// library.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <AVFoundation/AVFoundation.h>

#include "platform/avfoundation/AVCaptureSamples.h"

class AVCaptureConnection {
 public:
  explicit AVCaptureConnection(AVMediaType mediaType) : mediaType_(std::move(mediaType)) {}
  const AVMediaType& mediaType() const { return mediaType_; }

 private:
  AVMediaType mediaType_;
};

namespace avf {

class OutputCore {
 public:
  virtual ~OutputCore() = default;

  // A sample of `mediaType` from a running device, on that device's thread. The sample is
  // borrowed for the call.
  virtual void sessionDidOutputSample(CMSampleBufferRef sample, const AVMediaType& mediaType) = 0;
  virtual void sessionDidDropSample(CMSampleBufferRef sample, const AVMediaType& mediaType) {}
  virtual void sessionDidStartRunning() {}
  // After this, no sample of the stopped devices arrives any more. `error` is set when the session
  // stopped because a device failed (it was disconnected), and says so.
  virtual void sessionDidStopRunning(const std::shared_ptr<NSError>& error) {}

  // The public object, for delegate calls. Set once by the output's create().
  std::weak_ptr<AVCaptureOutput> owner;
  // Whether a session holds this output (an output belongs to one session).
  std::atomic<bool> inSession{false};
};

// The serial queue on which photo and recording delegates are called.
dispatch_queue_t DelegateQueue();

// NSNumber-style reading of a settings value: a number of any kind (or a boolean) as an integer or
// a boolean; none for a string or a non-integral real.
std::optional<int64_t> SettingInteger(const AVSettingValue& value);
std::optional<bool> SettingBool(const AVSettingValue& value);

// The media type of a sample from its format description ("" when it has none or another).
AVMediaType SampleMediaType(CMSampleBufferRef sample);

}  // namespace avf
