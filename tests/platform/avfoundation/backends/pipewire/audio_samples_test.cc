// Audio sample buffers from PipeWire's planar float buffers, and their times.
#include "platform/avfoundation/backends/pipewire/audio_samples.h"

#include <gtest/gtest.h>

#include <cstring>

namespace avf::pipewire {
namespace {

std::vector<float> SampleFloats(CMSampleBufferRef sample) {
  CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
  std::vector<float> floats(CMBlockBufferGetDataLength(block) / sizeof(float));
  CMBlockBufferCopyDataBytes(block, 0, floats.size() * sizeof(float), floats.data());
  return floats;
}

BufferBlock Block(const std::vector<float>& floats, uint64_t offsetBytes, uint64_t sizeBytes) {
  BufferBlock b;
  b.data = reinterpret_cast<const uint8_t*>(floats.data());
  b.maxsize = floats.size() * sizeof(float);
  b.offset = offsetBytes;
  b.size = sizeBytes;
  return b;
}

TEST(AudioSamples, ChannelsFollowOneAnotherFromTheirOwnBlocks) {
  CFHolder format = MakeFloatAudioFormat(44100, 2);
  const std::vector<float> left = {9, 1, 2, 3, 4, 5};
  const std::vector<float> right = {-1, -2, -3, -4, -5, -6, -7};
  // The left channel starts one float in; the right one holds a float more than the left.
  const std::vector<BufferBlock> blocks = {Block(left, 4, 20), Block(right, 0, 28)};
  EXPECT_EQ(PlanarFloatFrames(blocks, 2), 5u);
  std::string error;
  CFHolder sample = MakePlanarFloatSample(format.format(), blocks, CMTimeMake(4410, 44100), &error);
  ASSERT_TRUE(sample) << error;
  EXPECT_EQ(CMSampleBufferGetNumSamples(sample.sample()), 5);
  EXPECT_EQ(SampleFloats(sample.sample()), (std::vector<float>{1, 2, 3, 4, 5, -1, -2, -3, -4, -5}));
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample.sample()).value, 4410);
  EXPECT_EQ(CMSampleBufferGetFormatDescription(sample.sample()), format.format());
}

TEST(AudioSamples, BuffersWithoutWholeFramesOrChannelsAreRefused) {
  CFHolder stereo = MakeFloatAudioFormat(48000, 2);
  const std::vector<float> data(16, 0.25f);
  const struct {
    const char* what;
    std::vector<BufferBlock> blocks;
  } cases[] = {
      {"a channel missing", {Block(data, 0, 64)}},
      {"less than a float", {Block(data, 0, 3), Block(data, 0, 64)}},
      {"chunk beyond the memory", {Block(data, 64, 4), Block(data, 0, 64)}},
      {"offset far beyond", {Block(data, UINT64_MAX - 2, 64), Block(data, 0, 64)}},
      {"unmapped", {BufferBlock{nullptr, 64, 0, 64, 0}, Block(data, 0, 64)}},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(PlanarFloatFrames(c.blocks, 2), 0u) << c.what;
    EXPECT_FALSE(MakePlanarFloatSample(stereo.format(), c.blocks, CMTimeMake(0, 48000), &error))
        << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // The valid bytes end with the memory, whatever the chunk claims.
  EXPECT_EQ(PlanarFloatFrames({Block(data, 8, 4096), Block(data, 0, 64)}, 2), 14u);
}

TEST(AudioSamples, TimesRunOnWithoutGapsAndRestartAfterAStall) {
  AudioTimeline timeline;
  const int64_t second = 1000000000;
  // 1024 frames arriving at 10 s: they began 1024 frames earlier.
  CMTime t = timeline.next(1024, 48000, 10 * second);
  EXPECT_EQ(t.timescale, 48000);
  EXPECT_EQ(t.value, 480000 - 1024);
  // Arrival jitter does not move later buffers off the count.
  t = timeline.next(1024, 48000, 10 * second + 25 * second / 1000);
  EXPECT_EQ(t.value, 480000);
  t = timeline.next(512, 48000, 10 * second + 30 * second / 1000);
  EXPECT_EQ(t.value, 480000 + 1024);
  // A second of silence from the node: the count starts again from the clock.
  t = timeline.next(1024, 48000, 12 * second);
  EXPECT_EQ(t.value, 576000 - 1024);
  // Another rate starts a new count as well.
  t = timeline.next(441, 44100, 13 * second);
  EXPECT_EQ(t.timescale, 44100);
  EXPECT_EQ(t.value, 573300 - 441);
  EXPECT_FALSE(CMTIME_IS_VALID(timeline.next(10, 0, 13 * second)));
}

}  // namespace
}  // namespace avf::pipewire
