// PipeWire audio buffers become the sample buffers an audio capture device delivers: 32-bit
// float linear PCM, non-interleaved (one block buffer holding channel 0's frames, then channel
// 1's, ...), timed on the host clock at the sample rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/avfoundation/AVCaptureSamples.h"
#include "platform/avfoundation/backends/pipewire/buffer_block.h"

namespace avf::pipewire {

// The number of whole frames in planar 32-bit float data of `channels` channels, one block per
// channel: that of the shortest channel, counting a block's valid bytes within its mapped memory.
// 0 when a channel is missing or unmapped.
uint32_t PlanarFloatFrames(const std::vector<BufferBlock>& blocks, uint32_t channels);

// One sample buffer from planar 32-bit float data, one block per channel (`format` says how many
// channels) holding PlanarFloatFrames() frames. Empty with `error` set when a channel is missing or
// unmapped, or no whole frame is there.
CFHolder MakePlanarFloatSample(CMFormatDescriptionRef format,
                               const std::vector<BufferBlock>& blocks, CMTime time,
                               std::string* error);

// Presentation times for consecutive audio buffers: one continuous count of frames at the sample
// rate, anchored to the host clock, so that buffer n+1 begins exactly where buffer n ended. When
// the count and the clock part by more than `kResyncNanoseconds` (the node stalled or buffers
// were lost), the count starts again from the clock.
class AudioTimeline {
 public:
  static constexpr int64_t kResyncNanoseconds = 200000000;
  // The time of the first frame of a buffer of `frames` frames that has just arrived at host time
  // `nowNanoseconds`.
  CMTime next(uint32_t frames, uint32_t rate, int64_t nowNanoseconds);

 private:
  uint32_t rate_ = 0;
  int64_t start_ = 0;  // first frame, in frames on the host clock
  int64_t count_ = 0;  // frames since then
};

}  // namespace avf::pipewire
