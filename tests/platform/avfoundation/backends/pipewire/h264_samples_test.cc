// Raw camera pictures encoded into H.264 sample buffers: parameter sets per size, sync flags, and
// pictures that decode to what went in.
#include "platform/avfoundation/backends/pipewire/h264_samples.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/pattern.h"
#include "platform/avfoundation/photo_encoder.h"

namespace avf::pipewire {
namespace {

// Encodes numbered test patterns with H264SampleMaker and checks the resulting sample buffers,
// both by their metadata and by decoding them again with libavcodec. The parameter sets come from
// a sample's format description and the picture data from its block buffer; DecodedFrameNumbers
// joins the two into a start-code stream. The number drawn into the luma survives encoding, so
// comparing the decoded numbers with those drawn shows lost, repeated or reordered pictures. A
// maker keeps its stream from call to call, so the order of the encode calls decides where sync
// samples fall.
std::vector<uint8_t> ParameterSet(CMFormatDescriptionRef format, size_t index) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, index, &data, &size, nullptr,
                                                         nullptr) != noErr) {
    return {};
  }
  return std::vector<uint8_t>(data, data + size);
}

// Copies through the block buffer's own call, because its bytes need not lie in one contiguous
// piece.
std::vector<uint8_t> SampleBytes(CMSampleBufferRef sample) {
  CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
  std::vector<uint8_t> bytes(CMBlockBufferGetDataLength(block));
  CMBlockBufferCopyDataBytes(block, 0, bytes.size(), bytes.data());
  return bytes;
}

// Decodes samples of one format (the first a sync sample) and reads each picture's frame number.
std::vector<int64_t> DecodedFrameNumbers(const std::vector<CFHolder>& samples) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  std::vector<int64_t> numbers;
  auto drain = [&] {
    // A nonzero result ends the loop both when the decoder wants more input and when it has
    // nothing left.
    while (avcodec_receive_frame(context, picture) == 0) {
      numbers.push_back(media::ReadFrameNumberFromLuma(picture->data[0], picture->width,
                                                       picture->height, picture->linesize[0]));
    }
  };
  for (size_t i = 0; i < samples.size(); ++i) {
    std::vector<uint8_t> annexB;
    // The samples do not carry the parameter sets, so the decoder gets them ahead of the first
    // one: index 0 is the sequence set, index 1 the picture set. Samples of a second format would
    // lack theirs, hence one call per format.
    if (i == 0) {
      const CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(samples[0].sample());
      for (size_t p = 0; p < 2; ++p) {
        const std::vector<uint8_t> set = ParameterSet(format, p);
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), set.begin(), set.end());
      }
    }
    const std::vector<uint8_t> bytes = SampleBytes(samples[i].sample());
    // The lengths are 4 bytes wide. The converted units must be added after what annexB already
    // holds, or the parameter sets would be lost.
    EXPECT_TRUE(LengthPrefixedToAnnexB(bytes.data(), bytes.size(), 4, &annexB));
    av_new_packet(packet, static_cast<int>(annexB.size()));
    std::memcpy(packet->data, annexB.data(), annexB.size());
    EXPECT_EQ(avcodec_send_packet(context, packet), 0);
    av_packet_unref(packet);
    drain();
  }
  // A null packet tells the decoder that the input has ended, so it releases pictures it still
  // holds back.
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&picture);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return numbers;
}

CMTime At(int64_t ms) { return CMTimeMake(ms, 1000); }

TEST(H264Samples, ASizeChangeStartsANewStreamWithItsOwnParameterSets) {
  H264SampleMaker maker;
  std::vector<CFHolder> first, second;
  media::Frame frame;
  std::string error;
  // Pictures 0 to 6 are 320x240 and 7 to 11 are 240x320, 200 ms apart to match the rate of 5 per
  // second.
  for (int n = 0; n < 12; ++n) {
    const bool turned = n >= 7;
    media::DrawTestPattern(100 + n, turned ? 240 : 320, turned ? 320 : 240, &frame);
    CFHolder sample = maker.encode(&frame, 5, At(1000 + 200 * n), &error);
    ASSERT_TRUE(sample) << error;
    (turned ? second : first).push_back(sample);
  }
  // These are borrowed references, valid because the samples in the two lists stay alive to the
  // end of the test.
  const CMFormatDescriptionRef a = CMSampleBufferGetFormatDescription(first[0].sample());
  const CMFormatDescriptionRef b = CMSampleBufferGetFormatDescription(second[0].sample());
  EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(a).width, 320);
  EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(a).height, 240);
  EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(b).width, 240);
  EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(b).height, 320);
  EXPECT_NE(ParameterSet(a, 0), ParameterSet(b, 0));
  EXPECT_FALSE(ParameterSet(a, 1).empty());
  // Samples of one size share one format; the format is the one the maker reports.
  for (const CFHolder& s : first) EXPECT_EQ(CMSampleBufferGetFormatDescription(s.sample()), a);
  EXPECT_EQ(maker.format().format(), b);

  // One sync sample a second (5 pictures at 5 per second); the new size begins with one.
  const bool syncFirst[] = {true, false, false, false, false, true, false};
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(!SampleIsNotSync(first[i].sample()), syncFirst[i]) << i;
  }
  // The old count would have put the next sync sample at picture 10; picture 7 is one only because
  // the stream started anew.
  EXPECT_FALSE(SampleIsNotSync(second[0].sample()));
  EXPECT_TRUE(SampleIsNotSync(second[1].sample()));
  // The third picture was given 1000 + 2 * 200 ms, and its time comes through unchanged.
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(first[2].sample()).value, 1400);

  EXPECT_EQ(DecodedFrameNumbers(first), (std::vector<int64_t>{100, 101, 102, 103, 104, 105, 106}));
  EXPECT_EQ(DecodedFrameNumbers(second), (std::vector<int64_t>{107, 108, 109, 110, 111}));
}

TEST(H264Samples, ARateChangeAlsoStartsANewStream) {
  H264SampleMaker maker;
  media::Frame frame;
  std::string error;
  media::DrawTestPattern(0, 128, 96, &frame);
  ASSERT_TRUE(maker.encode(&frame, 30, At(0), &error));
  ASSERT_TRUE(maker.encode(&frame, 30, At(33), &error));
  // The size is the same and only 50 ms have passed, so the new rate alone can account for a sync
  // sample here.
  CFHolder faster = maker.encode(&frame, 60, At(50), &error);
  ASSERT_TRUE(faster);
  EXPECT_FALSE(SampleIsNotSync(faster.sample()));
}

TEST(H264Samples, BitRateFollowsThePictureWithinBounds) {
  // 1280 * 720 * 30 is 27,648,000 pixels a second, and 1935 kbit/s is about 0.07 bits for each. At
  // that ratio the next two cases would give about 1 and 139,000, so they meet the bounds of 200
  // and 20000.
  EXPECT_EQ(CaptureBitrateKbps(1280, 720, 30), 1935);
  EXPECT_EQ(CaptureBitrateKbps(64, 64, 5), 200);
  EXPECT_EQ(CaptureBitrateKbps(7680, 4320, 60), 20000);
}

}  // namespace
}  // namespace avf::pipewire
