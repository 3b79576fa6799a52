// x264 encoding: access-unit shape, parameter sets, and the pattern surviving a round trip.
#include <gtest/gtest.h>

#include "media/annexb.h"
#include "media/h264_encoder.h"
#include "media/pattern.h"
#include "tests/media/test_decoder.h"

namespace media {
namespace {

// Types keep stream order, so callers can check what stands first and last in an access unit.
std::vector<int> NalTypes(const AccessUnit& au) {
  std::vector<int> types;
  for (const NalUnit& u : SplitAnnexB(au.data.data(), au.data.size())) types.push_back(u.type());
  return types;
}

// Emulation prevention keeps the bytes 0, 0, 0, 1 from occurring inside a unit, so each match is a
// real start code. The bound is written as i + 4 because d.size() - 4 would wrap around for
// vectors shorter than four bytes.
size_t CountFourByteStartCodes(const std::vector<uint8_t>& d) {
  size_t n = 0;
  for (size_t i = 0; i + 4 <= d.size(); ++i) {
    n += d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1;
  }
  return n;
}

// One parameter row. Size and preset also form the test's name, so two rows that differ only in
// bitrate would clash.
struct RoundTrip {
  int width, height, bitrate_kbps;
  const char* preset;
};

class EncoderRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Encodes frames across the 16-bit wrap, decodes them with FFmpeg and reads every number back,
// from the decoded picture and from a half-size copy of it.
TEST_P(EncoderRoundTrip, FrameNumbersSurvive) {
  const RoundTrip& p = GetParam();
  EncoderConfig config;
  config.width = p.width;
  config.height = p.height;
  config.fps = 30;
  // With a key frame every 5 pictures, the 14 pictures span several key intervals, so both key and
  // predicted pictures are read back.
  config.keyint = 5;
  config.bitrate_kbps = p.bitrate_kbps;
  config.preset = p.preset;
  std::string error;
  auto encoder = H264Encoder::Create(config, &error);
  ASSERT_TRUE(encoder) << error;
  testing::H264Decoder decoder;
  std::vector<Frame> decoded;
  // Indices run from 65530 to 65543, so the numbers expected back are 65530 to 65535 and then 0 to
  // 7.
  const int64_t first = 65530;
  const int count = 14;
  Frame frame;
  AccessUnit au;
  for (int64_t i = first; i < first + count; ++i) {
    DrawTestPattern(i, p.width, p.height, &frame);
    ASSERT_TRUE(encoder->Encode(frame, &au));
    // The default configuration must hand back each picture in the same call.
    // ReorderingEncoderFlushes covers the mode where an empty result is allowed.
    ASSERT_FALSE(au.data.empty());
    ASSERT_TRUE(decoder.Decode(au.data, &decoded));
  }
  // The decoder may still hold pictures after the last access unit, so the count is only final
  // once it has been drained.
  ASSERT_TRUE(decoder.Drain(&decoded));
  // Fatal on a mismatch, because the loop below indexes decoded up to count.
  ASSERT_EQ(decoded.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Frame& d = decoded[i];
    ASSERT_EQ(d.width, p.width);
    ASSERT_EQ(d.height, p.height);
    const int64_t want = (first + i) % 65536;
    EXPECT_EQ(ReadFrameNumberFromLuma(d.y.data(), d.width, d.height, d.width), want) << i;
    // Neither side goes below 32 pixels. The smallest row, 64x64, lands exactly on that floor,
    // while 1920x1080 becomes 960x540.
    const int hw = std::max(32, p.width / 2), hh = std::max(32, p.height / 2);
    const std::vector<uint8_t> half = testing::ToRGBA(d, hw, hh);
    EXPECT_EQ(ReadFrameNumberFromRGBA(half.data(), hw, hh, hw * 4), want) << i << " at half size";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, EncoderRoundTrip,
    ::testing::Values(RoundTrip{64, 64, 100, "fast"}, RoundTrip{320, 240, 300, "fast"},
                      RoundTrip{1280, 720, 1000, "fast"}, RoundTrip{720, 1280, 1000, "fast"},
                      RoundTrip{1920, 1080, 2000, "fast"}, RoundTrip{1280, 720, 1000, "superfast"},
                      RoundTrip{640, 360, 500, "ultrafast"}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) {
      // Gives names such as 1280x720_superfast. GoogleTest wants unique names made of letters,
      // digits and underscores.
      return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "_" +
             info.param.preset;
    });

TEST(H264Encoder, KeyFramesCarryParameterSets) {
  EncoderConfig config;
  config.width = 320;
  config.height = 240;
  config.fps = 30;
  // Over ten pictures this puts key frames at 0, 4 and 8.
  config.keyint = 4;
  config.bitrate_kbps = 500;
  std::string error;
  auto encoder = H264Encoder::Create(config, &error);
  ASSERT_TRUE(encoder) << error;
  ASSERT_FALSE(encoder->sps().empty());
  ASSERT_FALSE(encoder->pps().empty());
  // sps() and pps() start directly at the NAL header byte, with no start code, so the type can be
  // masked out of byte 0.
  EXPECT_EQ(encoder->sps()[0] & 0x1f, 7);
  EXPECT_EQ(encoder->pps()[0] & 0x1f, 8);
  EXPECT_EQ(encoder->sps()[1], 66);  // profile_idc: baseline
  Frame frame;
  AccessUnit au;
  for (int64_t i = 0; i < 10; ++i) {
    DrawTestPattern(i, 320, 240, &frame);
    ASSERT_TRUE(encoder->Encode(frame, &au));
    EXPECT_EQ(au.index, i);
    // The time is worked out from the index and truncated: 0, 33, 66, 100. Adding up a rounded 33
    // ms step would give 99 for index 3 and drift further with each picture.
    EXPECT_EQ(au.pts_ms, i * 1000 / 30);
    EXPECT_EQ(au.key, i % 4 == 0) << i;
    // Start-code form with a 4-byte code before every unit.
    ASSERT_GE(au.data.size(), 5u);
    EXPECT_EQ(au.data[0], 0);
    EXPECT_EQ(au.data[1], 0);
    EXPECT_EQ(au.data[2], 0);
    EXPECT_EQ(au.data[3], 1);
    const std::vector<NalUnit> units = SplitAnnexB(au.data.data(), au.data.size());
    // SplitAnnexB also accepts 3-byte start codes, so its unit count alone would not show which
    // form was written. Equal counts mean that each unit has the 4-byte one.
    EXPECT_EQ(CountFourByteStartCodes(au.data), units.size());
    const std::vector<int> types = NalTypes(au);
    if (au.key) {
      // SPS and PPS, exactly as sps()/pps() report them, in front of the IDR slice.
      ASSERT_GE(units.size(), 3u);
      EXPECT_EQ(types[0], 7);
      EXPECT_EQ(types[1], 8);
      EXPECT_EQ(std::vector<uint8_t>(units[0].data, units[0].data + units[0].size), encoder->sps());
      EXPECT_EQ(std::vector<uint8_t>(units[1].data, units[1].data + units[1].size), encoder->pps());
      // Only the first two places and the last are fixed, so other units may sit between the PPS
      // and the slice.
      EXPECT_EQ(types.back(), 5);
    } else {
      // A picture between key frames must hold no IDR slice and no parameter sets, and must end in
      // an ordinary slice, type 1.
      for (int t : types) {
        EXPECT_NE(t, 5);
        EXPECT_NE(t, 7);
        EXPECT_NE(t, 8);
      }
      EXPECT_EQ(types.back(), 1);
    }
  }
}

TEST(H264Encoder, RequestedKeyFrame) {
  EncoderConfig config;
  config.width = 128;
  config.height = 96;
  // Far beyond the six pictures encoded, so the key frame at index 3 can only come from the
  // request.
  config.keyint = 100;
  auto encoder = H264Encoder::Create(config, nullptr);
  ASSERT_TRUE(encoder);
  Frame frame;
  AccessUnit au;
  std::vector<bool> keys;
  for (int64_t i = 0; i < 6; ++i) {
    // The request applies to the very next Encode call and is used up by it: picture 3 is a key
    // frame, 4 and 5 are not.
    if (i == 3) encoder->RequestKeyFrame();
    DrawTestPattern(i, 128, 96, &frame);
    ASSERT_TRUE(encoder->Encode(frame, &au));
    keys.push_back(au.key);
    if (au.key) {
      // A requested key frame must open with the SPS just like a scheduled one, so that a decoder
      // can start there.
      EXPECT_EQ(NalTypes(au)[0], 7);
    }
  }
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false}));
}

// Sliced threads split a picture into several slice NAL units on a multi-core machine; the
// single-slice setting must always give exactly one, key frame or not.
TEST(H264Encoder, SingleSliceGivesOneSliceUnitPerPicture) {
  EncoderConfig config;
  config.width = 1280;
  config.height = 720;
  // Key frames fall on pictures 0 and 4 of the six, so both kinds of picture are counted.
  config.keyint = 4;
  config.preset = "superfast";
  config.single_slice = true;
  auto encoder = H264Encoder::Create(config, nullptr);
  ASSERT_TRUE(encoder);
  Frame frame;
  AccessUnit au;
  for (int64_t i = 0; i < 6; ++i) {
    DrawTestPattern(i, 1280, 720, &frame);
    ASSERT_TRUE(encoder->Encode(frame, &au));
    int slices = 0;
    // Types 1 and 5 are the slice types of ordinary and IDR pictures. Parameter sets and other
    // units do not count.
    for (int type : NalTypes(au)) slices += type == 1 || type == 5;
    EXPECT_EQ(slices, 1) << "picture " << i;
  }
}

TEST(H264Encoder, ReorderingEncoderFlushes) {
  EncoderConfig config;
  config.width = 320;
  config.height = 240;
  config.fps = 25;
  config.keyint = 12;
  config.bitrate_kbps = 800;
  // Lets the encoder hold pictures back and emit them in decoding order, which can differ from the
  // order they were passed in.
  config.low_latency = false;
  auto encoder = H264Encoder::Create(config, nullptr);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->sps()[1], 77);  // profile_idc: main
  testing::H264Decoder decoder;
  std::vector<Frame> decoded;
  std::vector<int64_t> indices;
  Frame frame;
  AccessUnit au;
  const int count = 20;
  for (int64_t i = 0; i < count; ++i) {
    DrawTestPattern(i, 320, 240, &frame);
    ASSERT_TRUE(encoder->Encode(frame, &au));
    // Success with empty data means the encoder has kept the picture for now. It comes out of a
    // later Encode or of Flush.
    if (au.data.empty()) continue;
    indices.push_back(au.index);
    ASSERT_TRUE(decoder.Decode(au.data, &decoded));
  }
  // Each Flush call gives one held access unit, and false ends the loop. These units must still
  // reach the decoder before Drain.
  while (encoder->Flush(&au)) {
    indices.push_back(au.index);
    // The time belongs to the picture and not to its place in the output: at 25 fps, index 3 is at
    // 120 ms wherever it appears.
    EXPECT_EQ(au.pts_ms, au.index * 1000 / 25);
    ASSERT_TRUE(decoder.Decode(au.data, &decoded));
  }
  ASSERT_TRUE(decoder.Drain(&decoded));
  // Indices were collected in decoding order. Once sorted, they must be exactly 0 to 19, which
  // rules out both lost and repeated pictures.
  std::sort(indices.begin(), indices.end());
  ASSERT_EQ(indices.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(indices[i], i);
  ASSERT_EQ(decoded.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // No sorting here: the decoder gives pictures back in display order, so the numbers must
    // already run upwards.
    EXPECT_EQ(ReadFrameNumberFromLuma(decoded[i].y.data(), 320, 240, 320), i);
  }
}

TEST(H264Encoder, RejectsBadConfigAndFrames) {
  struct Bad {
    const char* what;
    EncoderConfig config;
  };
  // Each configuration spoils a single field and leaves the others at their defaults, so a
  // rejection points to that field.
  EncoderConfig odd;
  odd.width = 321;
  EncoderConfig no_fps;
  no_fps.fps = 0;
  EncoderConfig no_keyint;
  no_keyint.keyint = 0;
  EncoderConfig no_bitrate;
  no_bitrate.bitrate_kbps = -5;
  EncoderConfig no_preset;
  no_preset.preset = "warp-speed";
  for (const Bad& b : {Bad{"odd width", odd}, Bad{"fps", no_fps}, Bad{"keyint", no_keyint},
                       Bad{"bitrate", no_bitrate}, Bad{"preset", no_preset}}) {
    std::string error;
    // A refusal has two parts: a null encoder and a non-empty reason.
    EXPECT_EQ(H264Encoder::Create(b.config, &error), nullptr) << b.what;
    EXPECT_FALSE(error.empty()) << b.what;
  }
  EncoderConfig config;
  config.width = 64;
  config.height = 64;
  auto encoder = H264Encoder::Create(config, nullptr);
  ASSERT_TRUE(encoder);
  Frame wrong;
  // A well-formed picture, but 66 pixels wide for an encoder made for 64.
  DrawTestPattern(0, 66, 64, &wrong);
  AccessUnit au;
  EXPECT_FALSE(encoder->Encode(wrong, &au));
  Frame short_planes;
  DrawTestPattern(0, 64, 64, &short_planes);
  // Width and height still match, but a 64x64 picture needs 32 * 32 = 1024 bytes in this plane.
  // The encoder has to compare plane sizes too, or it would read past the end.
  short_planes.v.resize(10);
  EXPECT_FALSE(encoder->Encode(short_planes, &au));
}

}  // namespace
}  // namespace media
