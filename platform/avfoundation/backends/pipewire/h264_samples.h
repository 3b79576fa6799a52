// Raw pictures of a PipeWire camera become the H.264 samples a capture device delivers: x264
// encodes them, one encoder per picture size and rate (a change starts a new stream whose first
// sample is a sync sample and whose format holds the new parameter sets), samples in
// length-prefixed form, non-sync samples marked with kCMSampleAttachmentKey_NotSync.
#pragma once

#include <memory>
#include <string>

#include "media/frame.h"
#include "media/h264_encoder.h"
#include "platform/avfoundation/AVCaptureSamples.h"

namespace avf::pipewire {

// x264 speed preset of the capture path: see bench/avfoundation for what it costs.
inline constexpr char kCaptureEncoderPreset[] = "veryfast";

// Bit rate for a picture size and rate: about 0.07 bits per pixel, within 200 kbit/s and
// 20 Mbit/s.
int CaptureBitrateKbps(int width, int height, int fps);

class H264SampleMaker {
 public:
  // One sync sample per second of pictures at `fps`.
  H264SampleMaker() = default;

  // Encodes `frame` (I420, positive even size) taken at `time`; `fps` is the node's picture
  // rate. Sets the frame's index to its number in the current stream, which x264 needs to rise.
  // Empty with `error` set when the encoder cannot be made or fails.
  CFHolder encode(media::Frame* frame, int fps, CMTime time, std::string* error);
  // The format of the latest sample (empty before the first), for drop notices.
  const CFHolder& format() const { return format_; }

 private:
  std::unique_ptr<media::H264Encoder> encoder_;
  CFHolder format_;
  int64_t index_ = 0;  // pictures given to the current encoder
  media::AccessUnit unit_;
};

}  // namespace avf::pipewire
