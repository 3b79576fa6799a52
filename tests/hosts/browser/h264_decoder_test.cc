/*
 * Checks H.264 decoding and picture conversion on input the tests make themselves. The decoder
 * tests encode a pattern whose frames carry their number in the pixels, decode it, convert each
 * picture to RGBA and read the number back, so a lost, repeated or reordered picture shows up in a
 * list of integers. Two of them replace FFmpeg's send or receive call through H264Decoder::Api to
 * force a refusal. The converter tests use noise pictures and compare conversion in bands with
 * conversion of the whole picture.
 */
#include "hosts/browser/h264_decoder.h"

#include <gtest/gtest.h>

#include "media/frame_source.h"
#include "media/h264_encoder.h"
#include "media/pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace browser {
namespace {

TEST(H264Decoder, DecodesThePatternIntoRgbaThatStillCarriesTheFrameNumber) {
  std::string error;
  media::EncoderConfig config;
  config.width = 320;
  config.height = 240;
  config.fps = 30;
  // With a key frame every 5 frames, the 8 frames here include key frames 0 and 5 and the
  // dependent frames after each.
  config.keyint = 5;
  auto encoder = media::H264Encoder::Create(config, &error);
  ASSERT_TRUE(encoder) << error;
  auto source = media::MakePatternSource(320, 240);
  auto decoder = H264Decoder::Create(1, &error);
  ASSERT_TRUE(decoder) << error;
  PictureConverter converter;
  std::vector<int64_t> numbers;
  media::Frame frame;
  media::AccessUnit au;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(source->Next(&frame));
    ASSERT_TRUE(encoder->Encode(frame, &au));
    ASSERT_EQ(decoder->Decode(au.data.data(), au.data.size(),
                              [&](const AVFrame& f) {
                                Picture picture;
                                // ASSERT inside the lambda returns from the lambda only. The loop
                                // goes on, but the number is then missing from the final
                                // comparison.
                                ASSERT_TRUE(converter.Convert(f, &picture));
                                ASSERT_EQ(picture.width, 320);
                                ASSERT_EQ(picture.height, 240);
                                numbers.push_back(media::ReadFrameNumberFromRGBA(
                                    picture.pixels.data(), 320, 240, 320 * 4));
                              }),
              H264Decoder::Result::kDecoded)
        << decoder->error();
  }
  // Low-delay decoding: every access unit gives its picture at once.
  EXPECT_EQ(numbers, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(H264Decoder, EmptyInputDecodesToNothing) {
  std::string error;
  auto decoder = H264Decoder::Create(1, &error);
  ASSERT_TRUE(decoder);
  int pictures = 0;
  // Counts pictures over both Decode and Flush, so one held back by the empty input would still be
  // noticed.
  EXPECT_EQ(decoder->Decode(nullptr, 0, [&](const AVFrame&) { ++pictures; }),
            H264Decoder::Result::kDecoded);
  EXPECT_EQ(decoder->Flush([&](const AVFrame&) { ++pictures; }), H264Decoder::Result::kDecoded);
  EXPECT_EQ(pictures, 0);
}

// Access units of the pattern, key frames every `keyint`, with their frame numbers in order.
std::vector<std::vector<uint8_t>> PatternUnits(int count, int keyint) {
  std::string error;
  media::EncoderConfig config;
  config.width = 320;
  config.height = 240;
  config.keyint = keyint;
  auto encoder = media::H264Encoder::Create(config, &error);
  EXPECT_TRUE(encoder) << error;
  auto source = media::MakePatternSource(320, 240);
  std::vector<std::vector<uint8_t>> units;
  media::Frame frame;
  media::AccessUnit au;
  // Stops at once if there is no encoder, so callers get an empty list after the failure recorded
  // above.
  for (int i = 0; i < count && encoder; ++i) {
    EXPECT_TRUE(source->Next(&frame));
    EXPECT_TRUE(encoder->Encode(frame, &au));
    // Copies the bytes, because the next Encode writes into the same `au`.
    units.push_back(au.data);
  }
  return units;
}

// Decodes `units` in order; returns the frame number of every picture, -1 for a skipped unit.
std::vector<int64_t> FrameNumbers(H264Decoder& decoder,
                                  const std::vector<std::vector<uint8_t>>& units) {
  PictureConverter converter;
  std::vector<int64_t> numbers;
  for (const auto& unit : units) {
    auto result = decoder.Decode(unit.data(), unit.size(), [&](const AVFrame& f) {
      Picture picture;
      EXPECT_TRUE(converter.Convert(f, &picture));
      numbers.push_back(media::ReadFrameNumberFromRGBA(picture.pixels.data(), 320, 240, 320 * 4));
    });
    EXPECT_NE(result, H264Decoder::Result::kFailed) << decoder.error();
    // The callback has already run inside Decode, so entries stay in the order of the units. A
    // unit that decodes without giving a picture adds no entry and makes the list shorter.
    if (result == H264Decoder::Result::kSkipped) numbers.push_back(-1);
  }
  return numbers;
}

TEST(H264Decoder, AStreamJoinedAfterItsKeyFrameShowsPicturesFromTheNextKeyFrame) {
  auto units = PatternUnits(12, 5);
  // Confirms the layout the expected list depends on: key frames at 0, 5 and 10, and none at the
  // joining point.
  ASSERT_TRUE(HasIdrSlice(units[5].data(), units[5].size()));
  ASSERT_FALSE(HasIdrSlice(units[2].data(), units[2].size()));
  std::string error;
  auto decoder = H264Decoder::Create(1, &error);
  ASSERT_TRUE(decoder) << error;
  // Joined at frame 2: nothing before the key frame at 5 can be decoded, and nothing is lost
  // after it.
  std::vector<std::vector<uint8_t>> joined(units.begin() + 2, units.end());
  // The ten units are frames 2 to 11. Frames 2, 3 and 4 depend on pictures this decoder never
  // received, so they give three -1 entries before frame 5.
  EXPECT_EQ(FrameNumbers(*decoder, joined),
            (std::vector<int64_t>{-1, -1, -1, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(H264Decoder, GarbageInTheMiddleSkipsToTheNextKeyFrameOnly) {
  auto units = PatternUnits(12, 5);
  std::string error;
  auto decoder = H264Decoder::Create(1, &error);
  ASSERT_TRUE(decoder) << error;
  // A slice header that names a parameter set the stream never had.
  units[6] = {0, 0, 0, 1, 0x41, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Units 7 to 9 are intact but are skipped along with unit 6, since they build on the pictures
  // before them. Key frame 10 needs none of those, so the list has four -1 entries and then 10 and
  // 11. FrameNumbers also fails the test if the bad unit is reported as kFailed instead of
  // kSkipped.
  EXPECT_EQ(FrameNumbers(*decoder, units),
            (std::vector<int64_t>{0, 1, 2, 3, 4, 5, -1, -1, -1, -1, 10, 11}));
}

TEST(H264Decoder, AnAccessUnitRefusedUntilPicturesAreTakenIsSentAgain) {
  auto units = PatternUnits(3, 5);
  // FFmpeg may refuse input until its finished pictures are taken (EAGAIN); here it refuses the
  // second access unit once, and takes it after a receive call.
  int sends = 0;
  bool refused = false, received_after_refusal = false;
  H264Decoder::Api api;
  api.send_packet = [&](AVCodecContext* context, const AVPacket* packet) {
    if (++sends == 2) {
      refused = true;
      return AVERROR(EAGAIN);
    }
    return avcodec_send_packet(context, packet);
  };
  api.receive_frame = [&](AVCodecContext* context, AVFrame* frame) {
    // Receive calls made before the refusal don't count; only a later one shows that the decoder
    // tried to drain FFmpeg.
    if (refused) received_after_refusal = true;
    return avcodec_receive_frame(context, frame);
  };
  std::string error;
  auto decoder = H264Decoder::Create(1, &error, api);
  ASSERT_TRUE(decoder) << error;
  // The send count goes 1 for unit 0, 2 (refused) and 3 for unit 1, then 4 for unit 2. All three
  // numbers must still appear, so the refused unit is neither lost nor decoded twice.
  EXPECT_EQ(FrameNumbers(*decoder, units), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(sends, 4) << "the refused packet goes in once more";
  EXPECT_TRUE(received_after_refusal);
}

TEST(H264Decoder, FfmpegRefusingInputWithNothingToGiveIsAFailure) {
  auto units = PatternUnits(1, 5);
  H264Decoder::Api api;
  // Refuses every packet while receive_frame keeps its default, so FFmpeg never has a picture to
  // take. Decode must then give up with an error, as retrying until the packet is accepted would
  // never end.
  api.send_packet = [](AVCodecContext*, const AVPacket*) { return AVERROR(EAGAIN); };
  std::string error;
  auto decoder = H264Decoder::Create(1, &error, api);
  ASSERT_TRUE(decoder) << error;
  EXPECT_EQ(decoder->Decode(units[0].data(), units[0].size(), [](const AVFrame&) {}),
            H264Decoder::Result::kFailed);
  EXPECT_NE(decoder->error().find("avcodec_send_packet"), std::string::npos) << decoder->error();
}

// A picture of `format` whose every plane byte is pseudo-random (in range for 10-bit samples).
std::unique_ptr<AVFrame, void (*)(AVFrame*)> NoisePicture(AVPixelFormat format, int width,
                                                          int height) {
  // The caller owns the frame; the deleter passes av_frame_free the address of its own copy of the
  // pointer, as that function wants a pointer to a pointer.
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                     [](AVFrame* f) { av_frame_free(&f); });
  frame->format = format;
  frame->width = width;
  frame->height = height;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  // A fixed seed gives the same noise on every run, so a failure can be reproduced.
  uint32_t state = 12345;
  for (int p = 0; p < 4 && frame->data[p]; ++p) {
    const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
    // Rounds up, so an odd height keeps its last chroma row: 243 rows in 4:2:0 have 122 chroma
    // rows, not 121.
    const int rows = chroma ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
    for (int y = 0; y < rows; ++y) {
      uint8_t* row = frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p];
      // Runs over the whole line size, so padding beyond the picture's width holds noise as well.
      for (int x = 0; x < frame->linesize[p]; ++x) {
        state = state * 1103515245u + 12345u;
        // Uses higher bits of the state, because the low bits of this kind of generator repeat
        // after very short periods.
        row[x] = static_cast<uint8_t>(state >> 16);
        // Keeping two bits of the high byte limits a sample to 0x3FF, or 1023, the largest 10-bit
        // value.
        if (desc->comp[0].depth > 8 && x % 2 == 1) row[x] &= 0x03;  // little-endian high byte
      }
    }
  }
  return frame;
}

TEST(PictureConverter, BandsFromTheTopGiveTheWholePictureInEveryFormatAndHeight) {
  struct Case {
    AVPixelFormat format;
    int width;
    int height;
    // The requested band size. The checks below accept bands of other sizes, as long as they are
    // not empty and follow on from each other.
    int band_rows;
  };
  // Chroma subsampled by 2 vertically or not at all; formats converted whole (deeper samples,
  // semi-planar, packed); heights that end on a short band, and an odd one in 4:2:0; band sizes
  // that are no multiple of the subsampling. Widths of 72 and 1080 are no multiple of 16.
  const Case cases[] = {
      {AV_PIX_FMT_YUV420P, 72, 240, 64}, {AV_PIX_FMT_YUV420P, 1080, 98, 64},
      {AV_PIX_FMT_YUV420P, 72, 243, 64}, {AV_PIX_FMT_YUVJ420P, 72, 64, 7},
      {AV_PIX_FMT_YUV422P, 72, 100, 33}, {AV_PIX_FMT_YUV422P, 72, 101, 16},
      {AV_PIX_FMT_YUVJ444P, 72, 98, 16}, {AV_PIX_FMT_YUV420P10LE, 72, 96, 32},
      {AV_PIX_FMT_NV12, 72, 70, 16},     {AV_PIX_FMT_RGB24, 72, 50, 8},
      {AV_PIX_FMT_YUV420P, 72, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.format)) + " height " +
                 std::to_string(c.height) + " bands of " + std::to_string(c.band_rows));
    const int width = c.width;
    auto frame = NoisePicture(c.format, width, c.height);
    PictureConverter whole(PixelOrder::kBgra);
    Picture expected;
    ASSERT_TRUE(whole.Convert(*frame, &expected));
    // A second converter, so the bands can't benefit from anything the whole conversion left
    // behind in the first.
    PictureConverter banded(PixelOrder::kBgra);
    // The filler makes rows that no band wrote likely to differ from the expected picture.
    std::vector<uint8_t> got(expected.pixels.size(), 0xAA);
    int next_row = 0;
    ASSERT_TRUE(
        banded.ConvertInBands(*frame, c.band_rows, [&](int first, int rows, const uint8_t* px) {
          // Each band must begin where the last one ended, which rules out gaps, overlaps and
          // reordering. The check after the call then makes sure the last band reached the bottom.
          EXPECT_EQ(first, next_row);
          EXPECT_GT(rows, 0);
          next_row = first + rows;
          // `px` points at the band's own first row, with rows packed at width * 4 bytes, so only
          // the destination is offset by `first`.
          std::copy(px, px + static_cast<size_t>(rows) * width * 4,
                    got.begin() + first * width * 4);
          return true;
        }));
    EXPECT_EQ(next_row, c.height);
    ASSERT_TRUE(got == expected.pixels) << "the bands differ from the whole conversion";
  }
}

TEST(PictureConverter, ASinkThatRefusesStopsTheBandsAndPicturesWithoutPixelsAreRefused) {
  auto frame = NoisePicture(AV_PIX_FMT_YUV420P, 32, 64);
  PictureConverter converter(PixelOrder::kBgra);
  int bands = 0;
  EXPECT_FALSE(converter.ConvertInBands(*frame, 16, [&](int, int, const uint8_t*) {
    ++bands;
    return false;
  }));
  // At 16 rows a band, the 64 rows would need more calls, so a count of 1 shows that the first
  // refusal ended the conversion.
  EXPECT_EQ(bands, 1);
  AVFrame empty{};
  empty.format = AV_PIX_FMT_YUV420P;
  EXPECT_FALSE(PictureConverter::CanConvert(empty));
  EXPECT_FALSE(converter.ConvertInBands(empty, 16, [](int, int, const uint8_t*) { return true; }));
  // The reverse of the empty frame: the planes are there but the format is unknown. Freeing the
  // frame afterwards works from its buffers and doesn't need the format.
  frame->format = AV_PIX_FMT_NONE;
  EXPECT_FALSE(PictureConverter::CanConvert(*frame));
}

}  // namespace
}  // namespace browser
