// Encoding raw camera pictures into H.264 sample buffers.
#include "platform/avfoundation/backends/pipewire/h264_samples.h"

#include <algorithm>
#include <optional>

namespace avf::pipewire {

// Turns raw pictures into H.264 samples with one encoder kept between calls. encode() makes a new
// encoder when size or rate differ from the current one's, then rewrites its Annex B output in
// length-prefixed form and wraps it with the format built from that encoder's parameter sets. The
// bit rate follows the same size and rate: 1280x720 at 30 gives 0.07 * 27648000 / 1000, so 1935
// kbit/s.
int CaptureBitrateKbps(int width, int height, int fps) {
  const double kbps = 0.07 * width * height * fps / 1000.0;
  return static_cast<int>(std::clamp(kbps, 200.0, 20000.0));
}

CFHolder H264SampleMaker::encode(media::Frame* picture, int fps, CMTime time, std::string* error) {
  const media::Frame& frame = *picture;
  // A rate of 0 or less becomes 1, since it ends up as the timescale of the sample's duration.
  fps = std::max(fps, 1);
  if (!encoder_ || encoder_->config().width != frame.width ||
      encoder_->config().height != frame.height || encoder_->config().fps != fps) {
    media::EncoderConfig config;
    config.width = frame.width;
    config.height = frame.height;
    config.fps = fps;
    config.keyint = fps;
    config.bitrate_kbps = CaptureBitrateKbps(frame.width, frame.height, fps);
    config.low_latency = true;
    config.preset = kCaptureEncoderPreset;
    encoder_ = media::H264Encoder::Create(config, error);
    format_ = CFHolder();
    index_ = 0;
    if (!encoder_) return CFHolder();
    format_ = MakeH264Format(encoder_->sps(), encoder_->pps());
    if (!format_) {
      encoder_.reset();
      *error = "the encoder's parameter sets make no format description";
      return CFHolder();
    }
  }
  picture->index = index_++;
  const bool encoded = encoder_->Encode(frame, &unit_);
  if (!encoded || unit_.data.empty()) {
    *error = "the encoder failed";
    // Without an encoder the next call makes a fresh one, with its numbering back at 0.
    encoder_.reset();
    return CFHolder();
  }
  std::vector<uint8_t> data = AnnexBToLengthPrefixed(unit_.data.data(), unit_.data.size());
  std::optional<bool> notSync;
  if (!unit_.key) notSync = true;
  CFHolder sample = MakeVideoSample(format_.format(), data, time, CMTimeMake(1, fps), notSync);
  if (!sample) *error = "no sample buffer for the encoded picture";
  return sample;
}

}  // namespace avf::pipewire
