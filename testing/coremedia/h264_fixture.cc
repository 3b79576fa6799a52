// Builds the H.264 fixture with the media encoder.
#include "testing/coremedia/h264_fixture.h"

#include <gtest/gtest.h>

#include <string>

#include "media/annexb.h"
#include "media/h264_encoder.h"
#include "media/pattern.h"

H264Fixture MakeH264Fixture(int width, int height, int count) {
  H264Fixture f;
  f.width = width;
  f.height = height;
  media::EncoderConfig config;
  config.width = width;
  config.height = height;
  std::string error;
  auto encoder = media::H264Encoder::Create(config, &error);
  EXPECT_NE(encoder, nullptr) << error;
  // EXPECT_NE does not end the function, so this return avoids the null encoder. The fixture then
  // has its size but no parameter sets or samples.
  if (encoder == nullptr) return f;
  f.sps = encoder->sps();
  f.pps = encoder->pps();
  media::Frame frame;
  for (int i = 0; i < count; ++i) {
    media::DrawTestPattern(i, width, height, &frame);
    frame.index = i;
    media::AccessUnit unit;
    EXPECT_TRUE(encoder->Encode(frame, &unit));
    std::vector<uint8_t> sample;
    for (const media::NalUnit& nal : media::SplitAnnexB(unit.data.data(), unit.data.size())) {
      int type = nal.type();
      // Types 7 and 8 are the parameter sets, which travel in the format description instead, and
      // 9 is the access unit delimiter. None of them goes into a sample.
      if (type == 7 || type == 8 || type == 9) continue;
      uint32_t n = static_cast<uint32_t>(nal.size);
      // Big-endian length without the start code: a 300-byte unit (0x12C) is led by 00 00 01 2C.
      uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      sample.insert(sample.end(), length, length + 4);
      sample.insert(sample.end(), nal.data, nal.data + nal.size);
    }
    f.samples.push_back(std::move(sample));
  }
  return f;
}

CMFormatDescriptionRef MakeFormat(const H264Fixture& f) {
  const uint8_t* sets[2] = {f.sps.data(), f.pps.data()};
  size_t sizes[2] = {f.sps.size(), f.pps.size()};
  CMFormatDescriptionRef format = nullptr;
  // The 4 is the NAL length-field size and must match the prefix MakeH264Fixture() writes, or a
  // decoder would split the samples wrongly.
  EXPECT_EQ(
      CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, sets, sizes, 4, &format),
      noErr);
  return format;
}

CMSampleBufferRef MakeSample(const std::vector<uint8_t>& bytes, CMFormatDescriptionRef format,
                             int64_t ptsMs) {
  CMBlockBufferRef block = nullptr;
  // With no memory passed in, the block gets its own storage. The bytes are copied into it next,
  // so the sample does not depend on the caller's vector.
  EXPECT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, bytes.size(), nullptr, nullptr, 0,
                                               bytes.size(), 0, &block),
            noErr);
  EXPECT_EQ(CMBlockBufferReplaceDataBytes(bytes.data(), block, 0, bytes.size()), noErr);
  // Milliseconds become nanoseconds over a timescale of 1000000000: 40 gives 40000000/1000000000,
  // or 0.04 s. Duration is zero and no decode time is given.
  CMSampleTimingInfo timing = {CMTimeMake(0, 1), CMTimeMake(ptsMs * 1000000, 1000000000),
                               kCMTimeInvalid};
  size_t size = bytes.size();
  CMSampleBufferRef sample = nullptr;
  EXPECT_EQ(CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, format, 1, 1, &timing, 1,
                                 &size, &sample),
            noErr);
  // The sample buffer holds its own reference to the block, so only the creator's is dropped here.
  // The caller must release the sample.
  CFRelease(block);
  return sample;
}
