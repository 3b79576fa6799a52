// Pixel formats mapped to PipeWire's, buffer layouts, and the copy out of a pixel buffer.
#include "hosts/pipewire_camera/video_layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace pipewire_camera {
namespace {

// Pins down how pictures are laid out in PipeWire buffers and how they are copied there. A layout
// comes either from the plug-in's pixel format or from the video format a reader picked; both ways
// give planes, strides, offsets and a total size, with rows padded to 4 bytes. CopyPicture then
// needs a picture that matches such a layout and a buffer with enough room. The tables hold
// literal results, so a change in padding or chroma rounding shows up as a changed number.
struct LayoutCase {
  OSType pixelFormat;
  size_t width, height;
  spa_video_format format;
  spa_video_color_range range;
  uint32_t planes;
  uint32_t stride[3];
  uint32_t offset[3];
  uint32_t size;
};

TEST(VideoLayout, MapsEveryPixelFormatOfThePlugInWithPaddedRows) {
  // For 1170x2531 a luma row grows to 1172 bytes; chroma is 585 wide, padded to 588, and 1266 rows
  // high. 4:2:2 with 1281 pixels takes whole pairs: 1282 * 2 = 2564 bytes, already a multiple of
  // 4.
  const LayoutCase cases[] = {
      {kCVPixelFormatType_420YpCbCr8Planar,
       1280,
       720,
       SPA_VIDEO_FORMAT_I420,
       SPA_VIDEO_COLOR_RANGE_16_235,
       3,
       {1280, 640, 640},
       {0, 921600, 1152000},
       1382400},
      // Odd width and height: chroma rounds up, every row to 4 bytes.
      {kCVPixelFormatType_420YpCbCr8Planar,
       1170,
       2531,
       SPA_VIDEO_FORMAT_I420,
       SPA_VIDEO_COLOR_RANGE_16_235,
       3,
       {1172, 588, 588},
       {0, 1172 * 2531, 1172 * 2531 + 588 * 1266},
       1172 * 2531 + 2 * 588 * 1266},
      {kCVPixelFormatType_420YpCbCr8PlanarFullRange,
       64,
       64,
       SPA_VIDEO_FORMAT_I420,
       SPA_VIDEO_COLOR_RANGE_0_255,
       3,
       {64, 32, 32},
       {0, 4096, 5120},
       6144},
      {kCVPixelFormatType_32ARGB,
       1280,
       720,
       SPA_VIDEO_FORMAT_ARGB,
       SPA_VIDEO_COLOR_RANGE_UNKNOWN,
       1,
       {5120},
       {0},
       3686400},
      {kCVPixelFormatType_32BGRA,
       3,
       2,
       SPA_VIDEO_FORMAT_BGRA,
       SPA_VIDEO_COLOR_RANGE_UNKNOWN,
       1,
       {12},
       {0},
       24},
      {kCVPixelFormatType_422YpCbCr8,
       1281,
       2,
       SPA_VIDEO_FORMAT_UYVY,
       SPA_VIDEO_COLOR_RANGE_16_235,
       1,
       {2564},
       {0},
       5128},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.pixelFormat) + " " + std::to_string(c.width));
    VideoLayout layout;
    std::string error;
    ASSERT_TRUE(LayoutForPixelFormat(c.pixelFormat, c.width, c.height, &layout, &error)) << error;
    EXPECT_EQ(layout.format, c.format);
    EXPECT_EQ(layout.colorRange, c.range);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);
    // A wrong plane count ends the test here, before the loop compares planes the layout does not
    // have.
    ASSERT_EQ(layout.planes, c.planes);
    // Table entries past the plane count are just zero filling and are not compared.
    for (uint32_t p = 0; p < c.planes; ++p) {
      EXPECT_EQ(layout.stride[p], c.stride[p]) << p;
      EXPECT_EQ(layout.offset[p], c.offset[p]) << p;
    }
    // The size is where the last plane ends. I420 at 1280x720: 1152000 + 640 * 360 = 1382400.
    EXPECT_EQ(layout.size, c.size);
  }
}

TEST(VideoLayout, LaysOutEveryFormatAReaderCanPick) {
  struct Case {
    spa_video_format format;
    size_t width, height;
    uint32_t planes;
    uint32_t stride[3];
    uint32_t size;
  };
  // NV12 at 7x3: four chroma pairs make 8 bytes a row, over two rows, so 24 + 16 = 40 bytes. UYVY
  // at 5x2: three pairs of pixels at 4 bytes give 12 a row.
  const Case cases[] = {
      {SPA_VIDEO_FORMAT_I420, 640, 360, 3, {640, 320, 320}, 640 * 360 * 3 / 2},
      {SPA_VIDEO_FORMAT_NV12, 640, 360, 2, {640, 640}, 640 * 360 * 3 / 2},
      // An odd width still takes whole chroma pairs, rows padded to 4 bytes.
      {SPA_VIDEO_FORMAT_NV12, 7, 3, 2, {8, 8}, 8 * 3 + 8 * 2},
      {SPA_VIDEO_FORMAT_YUY2, 1280, 720, 1, {2560}, 2560 * 720},
      {SPA_VIDEO_FORMAT_UYVY, 5, 2, 1, {12}, 24},
      {SPA_VIDEO_FORMAT_BGRA, 1920, 1080, 1, {7680}, 7680 * 1080},
      {SPA_VIDEO_FORMAT_ARGB, 3, 1, 1, {12}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(VideoFormatName(c.format)) + " " + std::to_string(c.width));
    VideoLayout layout;
    std::string error;
    ASSERT_TRUE(LayoutForVideoFormat(c.format, c.width, c.height, &layout, &error)) << error;
    // A layout made from a reader's choice stands for no pixel format of the plug-in, which 0
    // marks.
    EXPECT_EQ(layout.pixelFormat, 0u);
    ASSERT_EQ(layout.planes, c.planes);
    for (uint32_t p = 0; p < c.planes; ++p) EXPECT_EQ(layout.stride[p], c.stride[p]) << p;
    EXPECT_EQ(layout.size, c.size);
  }
  VideoLayout layout;
  std::string error;
  // RGB is a valid SPA format, but being known to PipeWire is not enough to get a layout.
  EXPECT_FALSE(LayoutForVideoFormat(SPA_VIDEO_FORMAT_RGB, 64, 64, &layout, &error));
  EXPECT_NE(error.find("not one the node writes"), std::string::npos) << error;
}

TEST(VideoLayout, RefusesFormatsAndSizesPipeWireCannotTake) {
  VideoLayout layout;
  std::string error;
  // The message quotes a code whose four bytes are printable; one with control bytes, as in the
  // next call, is given in hex.
  EXPECT_FALSE(LayoutForPixelFormat(TLFourCharCode("v210"), 1280, 720, &layout, &error));
  EXPECT_EQ(error, "the plug-in's pixel format 'v210' has no PipeWire video format");
  EXPECT_FALSE(LayoutForPixelFormat(0x00000001, 1280, 720, &layout, &error));
  EXPECT_EQ(error, "the plug-in's pixel format 0x00000001 has no PipeWire video format");
  // Each pair has one side out of range, at 0 or at 16385, the first value past the limit, so
  // width and height are each tested at both ends.
  for (auto [w, h] : {std::pair<size_t, size_t>{0, 720}, {1280, 0}, {16385, 720}, {1280, 16385}}) {
    EXPECT_FALSE(LayoutForPixelFormat(kCVPixelFormatType_420YpCbCr8Planar, w, h, &layout, &error));
    EXPECT_NE(error.find("outside 1..16384"), std::string::npos) << error;
  }
}

// Each comparison changes one thing against a. c has the same size, strides and offsets, so the
// colour range alone tells it apart; d differs just in its height, by two rows.
TEST(VideoLayout, SameFormatIgnoresOnlyTheLayoutItDerivesFromIt) {
  VideoLayout a, b, c, d;
  std::string error;
  ASSERT_TRUE(LayoutForPixelFormat(kCVPixelFormatType_420YpCbCr8Planar, 640, 480, &a, &error));
  ASSERT_TRUE(LayoutForPixelFormat(kCVPixelFormatType_420YpCbCr8Planar, 640, 480, &b, &error));
  ASSERT_TRUE(
      LayoutForPixelFormat(kCVPixelFormatType_420YpCbCr8PlanarFullRange, 640, 480, &c, &error));
  ASSERT_TRUE(LayoutForPixelFormat(kCVPixelFormatType_420YpCbCr8Planar, 640, 482, &d, &error));
  EXPECT_TRUE(a.SameFormat(b));
  EXPECT_FALSE(a.SameFormat(c));  // colour range is part of the PipeWire format
  EXPECT_FALSE(a.SameFormat(d));
}

// A pixel buffer whose every plane byte says where it is: plane * 100 + row + column.
CVPixelBufferRef MakeNumberedPicture(OSType format, size_t width, size_t height) {
  CVPixelBufferRef picture = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(nullptr, width, height, format, nullptr, &picture),
            kCVReturnSuccess);
  CVPixelBufferLockBaseAddress(picture, 0);
  // A packed format has no planes in Core Video's terms, so it is handled as a single one, with
  // the getters for the whole buffer below.
  size_t planes = CVPixelBufferIsPlanar(picture) ? CVPixelBufferGetPlaneCount(picture) : 1;
  for (size_t p = 0; p < planes; ++p) {
    bool planar = CVPixelBufferIsPlanar(picture);
    auto* base = static_cast<uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(picture, p)
                                              : CVPixelBufferGetBaseAddress(picture));
    size_t stride = planar ? CVPixelBufferGetBytesPerRowOfPlane(picture, p)
                           : CVPixelBufferGetBytesPerRow(picture);
    size_t rows = planar ? CVPixelBufferGetHeightOfPlane(picture, p) : height;
    // The padding at the end of each row is numbered as well as the pixels. Sums above 255 wrap in
    // the cast, and the expected values in the test wrap the same way.
    for (size_t r = 0; r < rows; ++r) {
      for (size_t x = 0; x < stride; ++x)
        base[r * stride + x] = static_cast<uint8_t>(p * 100 + r + x);
    }
  }
  CVPixelBufferUnlockBaseAddress(picture, 0);
  // The caller has to release the picture.
  return picture;
}

TEST(VideoLayout, CopiesEveryPlaneRowByRowIntoThePaddedLayout) {
  for (OSType format : {kCVPixelFormatType_420YpCbCr8Planar, kCVPixelFormatType_32ARGB}) {
    const size_t width = 37, height = 11;  // odd, and rows of the source padded to 64 bytes
    CVPixelBufferRef picture = MakeNumberedPicture(format, width, height);
    VideoLayout layout;
    std::string error;
    ASSERT_TRUE(LayoutForPixelFormat(format, width, height, &layout, &error));
    // 0xEE is 238, while the largest number expected below is 200 + 5 + 18 = 223, so a byte that
    // was not copied cannot pass for a right one.
    std::vector<uint8_t> out(layout.size, 0xEE);
    ASSERT_TRUE(CopyPicture(picture, layout, out.data(), out.size()));
    for (uint32_t p = 0; p < layout.planes; ++p) {
      // Source and target rows have different strides: 37 luma bytes lie in rows of 64 in the
      // picture and of 40 in the layout. The planar picture has 11 luma rows and 6 of each chroma
      // plane. Only rowBytes are compared, so the padding in the target may hold anything.
      for (uint32_t r = 0; r < layout.rows[p]; ++r) {
        for (uint32_t x = 0; x < layout.rowBytes[p]; ++x) {
          ASSERT_EQ(out[layout.offset[p] + r * layout.stride[p] + x],
                    static_cast<uint8_t>(p * 100 + r + x))
              << "plane " << p << " row " << r << " byte " << x;
        }
      }
    }
    // Too small a buffer, another size or another format: nothing is copied.
    std::vector<uint8_t> small(layout.size - 1);
    EXPECT_FALSE(CopyPicture(picture, layout, small.data(), small.size()));
    VideoLayout other;
    // For the planar format, widths 37 and 38 both give strides of 40, 20 and 20 and the same
    // total size. Just the width itself shows that the layout belongs to another picture.
    ASSERT_TRUE(LayoutForPixelFormat(format, width + 1, height, &other, &error));
    std::vector<uint8_t> big(other.size);
    EXPECT_FALSE(CopyPicture(picture, other, big.data(), big.size()));
    // For the ARGB picture, BGRA needs 37 * 4 * 11 = 1628 bytes and big holds 38 * 4 * 11 = 1672,
    // so there the byte order is the one reason to refuse.
    ASSERT_TRUE(LayoutForPixelFormat(kCVPixelFormatType_32BGRA, width, height, &other, &error));
    EXPECT_FALSE(CopyPicture(picture, other, big.data(), big.size()));
    CVPixelBufferRelease(picture);
  }
}

}  // namespace
}  // namespace pipewire_camera
