/*
 * Feeds pattern frames through a real H.264 encoder, decodes each access unit, converts the
 * picture to RGBA and reads back the number carried in its pixels, so a lost, repeated or
 * reordered picture shows up as a wrong number.
 */
#include "h264_decoder.h"

#include <gtest/gtest.h>

#include "videosrc.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace browser {
namespace {

TEST(H264Decoder, DecodesThePatternIntoRgbaThatStillCarriesTheFrameNumber) {
  std::string error;
  videosrc::EncoderConfig config;
  config.width = 320;
  config.height = 240;
  config.fps = 30;
  config.keyint = 5;
  auto encoder = videosrc::H264Encoder::Create(config, &error);
  ASSERT_TRUE(encoder) << error;
  auto source = videosrc::MakePatternSource(320, 240);
  auto decoder = H264Decoder::Create(1, &error);
  ASSERT_TRUE(decoder) << error;
  RgbaConverter converter;
  std::vector<int64_t> numbers;
  videosrc::Frame frame;
  videosrc::AccessUnit au;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(source->Next(&frame));
    ASSERT_TRUE(encoder->Encode(frame, &au));
    // A failing ASSERT inside the callback returns from the lambda, not from the test. The loop
    // goes on and the missing number then breaks the final comparison too.
    ASSERT_TRUE(decoder->Decode(au.data.data(), au.data.size(), [&](const AVFrame& f) {
      RgbaPicture picture;
      ASSERT_TRUE(converter.Convert(f, &picture));
      ASSERT_EQ(picture.width, 320);
      ASSERT_EQ(picture.height, 240);
      numbers.push_back(
          videosrc::ReadFrameNumberFromRGBA(picture.pixels.data(), 320, 240, 320 * 4));
    })) << decoder->error();
  }
  // Low-delay decoding: every access unit gives its picture at once.
  EXPECT_EQ(numbers, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(H264Decoder, EmptyInputDecodesToNothing) {
  std::string error;
  auto decoder = H264Decoder::Create(1, &error);
  ASSERT_TRUE(decoder);
  int pictures = 0;
  // A null pointer with size 0 has to count as success, and flushing a decoder that was given no
  // data must not invent a picture.
  EXPECT_TRUE(decoder->Decode(nullptr, 0, [&](const AVFrame&) { ++pictures; }));
  EXPECT_TRUE(decoder->Flush([&](const AVFrame&) { ++pictures; }));
  EXPECT_EQ(pictures, 0);
}

}  // namespace
}  // namespace browser
