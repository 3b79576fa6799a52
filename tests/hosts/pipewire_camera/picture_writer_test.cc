// The picture pipeline: every picture of the plug-in into every format a reader can pick, its
// aspect kept with black bars, into buffers with exactly the room the node gives them.
#include "hosts/pipewire_camera/picture_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/frame.h"
#include "media/pattern.h"
#include "testing/coremedia/pattern_picture.h"

namespace pipewire_camera {
namespace {

// Checks where a picture lands in a reader's frame and which bytes are then written there.
// FitInside gives the rectangle, LayoutForVideoFormat the planes and strides, and
// PictureWriter::Write fills a buffer of the layout's size plus kSlack. The tests make a solid or
// patterned picture, write it, and read it back through ReadPixel or by comparing whole planes.
// The rectangle from FitInside tells them where picture ends and bar begins, so its own numbers
// are pinned down first.
TEST(PictureWriter, FitsPicturesInsideTheFrameWithTheirAspectKept) {
  struct Case {
    uint32_t sw, sh, fw, fh;
    Placement expected;
  };
  // The side that limits the scale fills the frame; the other is scaled and rounded down to even,
  // and so is the offset. 720x1280 in 1280x720: 720 * 720 / 1280 = 405, so 404 wide, at (1280 -
  // 404) / 2 = 438. 1080x2340 in 640x360: 166 wide, and (640 - 166) / 2 = 237 becomes 236. For
  // 1x16384 the width would round to 0 and is raised to 2.
  const Case cases[] = {
      {1280, 720, 1280, 720, {0, 0, 1280, 720}},
      {1920, 1080, 640, 360, {0, 0, 640, 360}},
      // A portrait phone in a landscape frame: pillar-boxed, on even pixels.
      {720, 1280, 1280, 720, {438, 0, 404, 720}},
      {1080, 2340, 640, 360, {236, 0, 166, 360}},
      // Wider than the frame: bars above and below.
      {2560, 1080, 1280, 720, {0, 90, 1280, 540}},
      // 4:3 into 16:9 and back.
      {640, 480, 1280, 720, {160, 0, 960, 720}},
      {1280, 720, 640, 480, {0, 60, 640, 360}},
      // Extremes stay inside the frame and at least two pixels wide.
      {1, 16384, 640, 360, {318, 0, 2, 360}},
      {16384, 1, 640, 360, {0, 178, 640, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " in " + std::to_string(c.fw) +
                 "x" + std::to_string(c.fh));
    Placement p = FitInside(c.sw, c.sh, c.fw, c.fh);
    EXPECT_EQ(p.x, c.expected.x);
    EXPECT_EQ(p.y, c.expected.y);
    EXPECT_EQ(p.width, c.expected.width);
    EXPECT_EQ(p.height, c.expected.height);
    // Rounding and the two-pixel minimum must not push the rectangle over the frame's edge, as
    // pixels are written at these coordinates.
    EXPECT_LE(p.x + p.width, c.fw);
    EXPECT_LE(p.y + p.height, c.fh);
  }
}

// A picture of one colour in a pixel format of the plug-in.
CVPixelBufferRef SolidPicture(OSType format, size_t width, size_t height, uint8_t r, uint8_t g,
                              uint8_t b) {
  CVPixelBufferRef picture = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(nullptr, width, height, format, nullptr, &picture),
            kCVReturnSuccess);
  // Core Video's base address may be used only between lock and unlock; flag 0 locks for writing
  // as well as reading.
  CVPixelBufferLockBaseAddress(picture, 0);
  auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(picture));
  size_t stride = CVPixelBufferGetBytesPerRow(picture);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      uint8_t* px = base + y * stride + x * 4;
      // Both formats take four bytes a pixel and differ in byte order alone. Anything that is not
      // 32ARGB is filled as BGRA, so pass no other format.
      if (format == kCVPixelFormatType_32ARGB) {
        px[0] = 255, px[1] = r, px[2] = g, px[3] = b;
      } else {
        px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(picture, 0);
  // The caller owns the picture and has to release it.
  return picture;
}

// One pixel of a written buffer as Y, U, V (YUV formats) or R, G, B.
struct Pixel {
  int a, b, c;
};

Pixel ReadPixel(const std::vector<uint8_t>& buffer, const VideoLayout& l, uint32_t x, uint32_t y) {
  const uint8_t* d = buffer.data();
  // Goes through the layout's own offsets and strides, so padded rows and planes at any offset are
  // read correctly.
  auto at = [&](uint32_t plane, uint32_t row, uint32_t byte) {
    return d[l.offset[plane] + size_t{row} * l.stride[plane] + byte];
  };
  // Chroma is shared by two neighbouring pixels, so x / 2 picks the pair before it is scaled to
  // bytes. For x = 5 the pair is 2: NV12 has U at byte 4 and V at 5; YUY2 has Y at 10, U at 9 and
  // V at 11; UYVY has Y at 11, U at 8 and V at 10. In the 4:2:0 formats y / 2 shares rows in the
  // same way.
  switch (l.format) {
    case SPA_VIDEO_FORMAT_I420:
      return {at(0, y, x), at(1, y / 2, x / 2), at(2, y / 2, x / 2)};
    case SPA_VIDEO_FORMAT_NV12:
      return {at(0, y, x), at(1, y / 2, x / 2 * 2), at(1, y / 2, x / 2 * 2 + 1)};
    case SPA_VIDEO_FORMAT_YUY2:
      return {at(0, y, x * 2), at(0, y, x / 2 * 4 + 1), at(0, y, x / 2 * 4 + 3)};
    case SPA_VIDEO_FORMAT_UYVY:
      return {at(0, y, x * 2 + 1), at(0, y, x / 2 * 4), at(0, y, x / 2 * 4 + 2)};
    case SPA_VIDEO_FORMAT_BGRA:
      return {at(0, y, x * 4 + 2), at(0, y, x * 4 + 1), at(0, y, x * 4)};
    default:  // ARGB
      return {at(0, y, x * 4 + 1), at(0, y, x * 4 + 2), at(0, y, x * 4 + 3)};
  }
}

// Three steps of tolerance leave room for rounding in scaling and colour conversion, yet keep red
// and black far apart.
void ExpectNear(Pixel got, Pixel want, const char* what) {
  EXPECT_NEAR(got.a, want.a, 3) << what;
  EXPECT_NEAR(got.b, want.b, 3) << what;
  EXPECT_NEAR(got.c, want.c, 3) << what;
}

TEST(PictureWriter, WritesAPortraitPictureIntoEveryFormatPillarBoxedInBlack) {
  struct Case {
    spa_video_format format;
    Pixel red, black;
  };
  // Pure red: BT.601 limited range Y 81, U 90, V 240.
  const Case cases[] = {
      {SPA_VIDEO_FORMAT_I420, {81, 90, 240}, {16, 128, 128}},
      {SPA_VIDEO_FORMAT_NV12, {81, 90, 240}, {16, 128, 128}},
      {SPA_VIDEO_FORMAT_YUY2, {81, 90, 240}, {16, 128, 128}},
      {SPA_VIDEO_FORMAT_UYVY, {81, 90, 240}, {16, 128, 128}},
      {SPA_VIDEO_FORMAT_BGRA, {255, 0, 0}, {0, 0, 0}},
      {SPA_VIDEO_FORMAT_ARGB, {255, 0, 0}, {0, 0, 0}},
  };
  // The inactive picture's pixel format, and a size whose rows are no multiple of 16.
  CVPixelBufferRef picture = SolidPicture(kCVPixelFormatType_32ARGB, 90, 160, 255, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(VideoFormatName(c.format));
    VideoLayout target;
    std::string error;
    ASSERT_TRUE(LayoutForVideoFormat(c.format, 160, 90, &target, &error)) << error;
    // Exactly the room the node's buffers have, filled with rubbish first.
    std::vector<uint8_t> buffer(target.size + PictureWriter::kSlack, 0x5A);
    PictureWriter writer;
    ASSERT_TRUE(writer.Write(picture, target, buffer.data(), buffer.size()));
    // 90 * 90 / 160 = 50.6 gives a width of 50, and (160 - 50) / 2 = 55 goes down to 54. The
    // picture covers columns 54 to 103, leaving bars of 54 columns on the left and 56 on the
    // right.
    Placement p = FitInside(90, 160, 160, 90);
    ASSERT_EQ(p.x, 54u);
    ASSERT_EQ(p.width, 50u);
    ExpectNear(ReadPixel(buffer, target, 80, 45), c.red, "centre");
    // The edges show that no colour leaks across: the picture starts on an even column and has an
    // even width, so no chroma pair is half picture and half bar.
    ExpectNear(ReadPixel(buffer, target, p.x, 0), c.red, "first column of the picture");
    ExpectNear(ReadPixel(buffer, target, p.x + p.width - 1, 89), c.red, "its last column");
    // The filling 0x5A reads as 90, which is more than 3 away from 16, 128 and 0, so a bar that
    // was never written fails here.
    for (uint32_t y : {0u, 45u, 89u}) {
      ExpectNear(ReadPixel(buffer, target, 0, y), c.black, "left bar");
      ExpectNear(ReadPixel(buffer, target, p.x - 1, y), c.black, "left bar's edge");
      ExpectNear(ReadPixel(buffer, target, p.x + p.width, y), c.black, "right bar's edge");
      ExpectNear(ReadPixel(buffer, target, 159, y), c.black, "right bar");
    }
  }
  CVPixelBufferRelease(picture);
}

TEST(PictureWriter, CopiesAPictureAlreadyInTheReadersFormatAndSizeByteForByte) {
  CVPixelBufferRef picture =
      MakePatternPicture(1234, 640, 360, kCVPixelFormatType_420YpCbCr8Planar);
  VideoLayout target;
  std::string error;
  ASSERT_TRUE(LayoutForVideoFormat(SPA_VIDEO_FORMAT_I420, 640, 360, &target, &error));
  std::vector<uint8_t> buffer(target.size + PictureWriter::kSlack);
  PictureWriter writer;
  ASSERT_TRUE(writer.Write(picture, target, buffer.data(), buffer.size()));
  media::Frame frame;
  media::DrawTestPattern(1234, 640, 360, &frame);
  // Whole planes can be compared at once because rows of 640 and 320 bytes are multiples of 4 and
  // get no padding in the target.
  EXPECT_EQ(0, std::memcmp(buffer.data(), frame.y.data(), frame.y.size()));
  EXPECT_EQ(0, std::memcmp(buffer.data() + target.offset[1], frame.u.data(), frame.u.size()));
  EXPECT_EQ(0, std::memcmp(buffer.data() + target.offset[2], frame.v.data(), frame.v.size()));
  CVPixelBufferRelease(picture);
}

TEST(PictureWriter, ThePhonesFrameNumberSurvivesScalingIntoTheReadersSize) {
  struct Case {
    int width, height;        // the phone's
    spa_video_format format;  // the reader's
    uint32_t frameW, frameH;
  };
  const Case cases[] = {
      {1280, 720, SPA_VIDEO_FORMAT_I420, 640, 360},
      {640, 360, SPA_VIDEO_FORMAT_NV12, 1920, 1080},
      {720, 1280, SPA_VIDEO_FORMAT_I420, 1280, 720},  // rotated phone, pillar-boxed
      {1280, 720, SPA_VIDEO_FORMAT_YUY2, 1280, 720},  // converted only
  };
  PictureWriter writer;  // one writer, as the node keeps one across pictures of every kind
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " into " +
                 VideoFormatName(c.format));
    CVPixelBufferRef picture =
        MakePatternPicture(777, c.width, c.height, kCVPixelFormatType_420YpCbCr8Planar);
    VideoLayout target;
    std::string error;
    ASSERT_TRUE(LayoutForVideoFormat(c.format, c.frameW, c.frameH, &target, &error));
    std::vector<uint8_t> buffer(target.size + PictureWriter::kSlack);
    ASSERT_TRUE(writer.Write(picture, target, buffer.data(), buffer.size()));
    // Asks for the same rectangle the writer should have used, so that the bars are left out of
    // the luma read below. For the rotated phone that is 404x720 at x = 438.
    Placement p = FitInside(c.width, c.height, c.frameW, c.frameH);
    // The luma of the placed picture, whatever the format keeps it in.
    std::vector<uint8_t> luma(size_t{p.width} * p.height);
    for (uint32_t y = 0; y < p.height; ++y) {
      for (uint32_t x = 0; x < p.width; ++x) {
        // The first member is Y just for the YUV formats; with BGRA or ARGB in the table it would
        // be red, not luma.
        luma[size_t{y} * p.width + x] =
            static_cast<uint8_t>(ReadPixel(buffer, target, p.x + x, p.y + y).a);
      }
    }
    // The luma was collected without padding, so the width is passed again as the stride.
    EXPECT_EQ(media::ReadFrameNumberFromLuma(luma.data(), static_cast<int>(p.width),
                                             static_cast<int>(p.height), static_cast<int>(p.width)),
              777);
    CVPixelBufferRelease(picture);
  }
}

TEST(PictureWriter, RefusesTooSmallABufferAndAMissingPicture) {
  CVPixelBufferRef picture = SolidPicture(kCVPixelFormatType_32BGRA, 64, 64, 0, 0, 255);
  VideoLayout target;
  std::string error;
  ASSERT_TRUE(LayoutForVideoFormat(SPA_VIDEO_FORMAT_I420, 64, 64, &target, &error));
  std::vector<uint8_t> buffer(target.size + PictureWriter::kSlack);
  PictureWriter writer;
  // One byte short of layout plus slack is refused, although the layout's own bytes would fit: the
  // slack is part of the room a caller must give.
  EXPECT_FALSE(writer.Write(picture, target, buffer.data(), buffer.size() - 1));
  EXPECT_FALSE(writer.Write(nullptr, target, buffer.data(), buffer.size()));
  // The same writer and picture succeed with the full size, so the refusals came from the
  // arguments and left the writer usable.
  EXPECT_TRUE(writer.Write(picture, target, buffer.data(), buffer.size()));
  CVPixelBufferRelease(picture);
}

}  // namespace
}  // namespace pipewire_camera
