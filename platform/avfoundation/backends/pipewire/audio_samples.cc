// Audio sample buffers from PipeWire buffers.
#include "platform/avfoundation/backends/pipewire/audio_samples.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace avf::pipewire {

namespace {

// A sample buffer of more than about 20 s would come from a broken producer.
constexpr uint64_t kMaxFrames = uint64_t{1} << 20;

// Cuts a block's stated size down to what is mapped. Testing the offset first keeps the unsigned
// subtraction from wrapping: with maxsize 4096, offset 4000 and size 200, 96 bytes count.
uint64_t ValidBytes(const BufferBlock& b) {
  return b.offset >= b.maxsize ? 0 : std::min(b.size, b.maxsize - b.offset);
}

}  // namespace

uint32_t PlanarFloatFrames(const std::vector<BufferBlock>& blocks, uint32_t channels) {
  if (channels == 0 || blocks.size() < channels) return 0;
  uint64_t count = kMaxFrames;
  for (uint32_t c = 0; c < channels; ++c) {
    if (blocks[c].data == nullptr) return 0;
    // The division drops a trailing partial float: channels with 4096 and 4090 valid bytes hold
    // 1024 and 1022 floats, so the result is 1022.
    count = std::min(count, ValidBytes(blocks[c]) / sizeof(float));
  }
  return static_cast<uint32_t>(count);
}

CFHolder MakePlanarFloatSample(CMFormatDescriptionRef format,
                               const std::vector<BufferBlock>& blocks, CMTime time,
                               std::string* error) {
  const AudioStreamBasicDescription* asbd =
      format ? CMAudioFormatDescriptionGetStreamBasicDescription(format) : nullptr;
  if (asbd == nullptr || asbd->mChannelsPerFrame == 0) {
    *error = "no audio format";
    return CFHolder();
  }
  const uint32_t channels = asbd->mChannelsPerFrame;
  if (blocks.size() < channels) {
    *error = "the buffer has " + std::to_string(blocks.size()) + " blocks for " +
             std::to_string(channels) + " channels";
    return CFHolder();
  }
  const uint32_t frames = PlanarFloatFrames(blocks, channels);
  if (frames == 0) {
    *error = "the buffer holds no whole frame";
    return CFHolder();
  }
  std::vector<float> planes(static_cast<size_t>(frames) * channels);
  for (uint32_t c = 0; c < channels; ++c) {
    // Channel c starts at float c * frames, the layout MakeAudioSample takes. Since frames is the
    // shortest channel's count, no copy runs past a block's valid bytes.
    std::memcpy(planes.data() + static_cast<size_t>(c) * frames, blocks[c].data + blocks[c].offset,
                static_cast<size_t>(frames) * sizeof(float));
  }
  CFHolder sample = MakeAudioSample(format, planes, frames, time);
  if (!sample) *error = "no sample buffer for the audio";
  return sample;
}

CMTime AudioTimeline::next(uint32_t frames, uint32_t rate, int64_t nowNanoseconds) {
  // The rate becomes the CMTime timescale, which is a signed 32-bit number.
  if (rate == 0 || rate > INT32_MAX) return kCMTimeInvalid;
  // When the buffer's first frame was recorded, on the host clock, in frames.
  const int64_t nowFrames =
      static_cast<int64_t>(static_cast<__int128>(nowNanoseconds) * rate / 1000000000);
  // At 48000 Hz, 480 frames arriving at 1 s began at frame 47520. The product above is 128-bit
  // because 64 bits would overflow after about 53 hours of host time at that rate.
  const int64_t observed = nowFrames - frames;
  const int64_t expected = start_ + count_;
  const int64_t tolerance =
      static_cast<int64_t>(static_cast<__int128>(kResyncNanoseconds) * rate / 1000000000);
  // The first call always anchors here, since rate_ starts at 0. At 48000 Hz the tolerance is 9600
  // frames either way; smaller jitter leaves the count unbroken.
  if (rate != rate_ || expected - observed > tolerance || observed - expected > tolerance) {
    rate_ = rate;
    start_ = observed;
    count_ = 0;
  }
  const CMTime time = CMTimeMake(start_ + count_, static_cast<int32_t>(rate));
  count_ += frames;
  return time;
}

}  // namespace avf::pipewire
