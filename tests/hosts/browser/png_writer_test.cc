/*
 * Writes small pictures with WritePng and reads them back through libpng, comparing every byte.
 * The same image is supplied in both channel orders and must decode to the same RGBA pixels.
 * Pictures that are empty or too short for their size, and paths that cannot be opened, must be
 * refused.
 */
#include "hosts/browser/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace browser {
namespace {

TEST(PngWriter, WritesPixelsThatLibpngReadsBackExactlyInEitherByteOrder) {
  // Six pixels with alphas of 255, 4, 0 and 128: colour under a low or zero alpha must survive, so
  // premultiplying would show up as a mismatch.
  const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0,   255, 0,   255, 0, 0, 255, 255,
                                     1,   2, 3, 4,   250, 251, 252, 0,   9, 8, 7,   128};
  for (PixelOrder order : {PixelOrder::kRgba, PixelOrder::kBgra}) {
    Picture picture;
    picture.width = 3;
    picture.height = 2;
    picture.order = order;
    picture.pixels = rgba;
    // Swapping bytes 0 and 2 of each pixel turns RGBA into BGRA, so both passes describe one
    // picture and share one expected result.
    if (order == PixelOrder::kBgra) {
      for (size_t i = 0; i < rgba.size(); i += 4)
        std::swap(picture.pixels[i], picture.pixels[i + 2]);
    }
    std::string path = ::testing::TempDir() + "/png_writer_test.png";
    std::string error;
    ASSERT_TRUE(WritePng(path, picture, &error)) << error;

    png_image image;
    // libpng's simplified API requires a zeroed struct with its version set before reading begins.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
    // The format must be set before PNG_IMAGE_SIZE, which depends on it: 3 x 2 pixels at 4 bytes
    // give 24.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(back, rgba) << (order == PixelOrder::kBgra ? "BGRA" : "RGBA");
    std::remove(path.c_str());
  }
}

TEST(PngWriter, RefusesEmptyPicturesAndUnwritablePaths) {
  std::string error;
  Picture empty;
  EXPECT_FALSE(WritePng(::testing::TempDir() + "/empty.png", empty, &error));
  Picture short_pixels;
  short_pixels.width = 2;
  short_pixels.height = 2;
  // A 2 x 2 picture needs 16 bytes, so this is one short.
  short_pixels.pixels.resize(15);
  EXPECT_FALSE(WritePng(::testing::TempDir() + "/short.png", short_pixels, &error));
  Picture one;
  one.width = one.height = 1;
  one.pixels = {1, 2, 3, 4};
  EXPECT_FALSE(WritePng("/nonexistent-dir/x.png", one, &error));
  EXPECT_NE(error.find("/nonexistent-dir/x.png"), std::string::npos);
}

}  // namespace
}  // namespace browser
