// The still picture: JPEG loading and drawing into a 32-bit ARGB pixel buffer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include <AppKit/AppKit.h>
#include <CoreGraphics/CoreGraphics.h>
#include <CoreVideo/CoreVideo.h>

namespace {

// Top half red, bottom half blue, as a JPEG file.
std::string WriteTestJpeg(int width, int height) {
  // mkstemp writes the finished name over the X's, so the template has to be a writable array. The
  // file outlives this function, and the caller must unlink it.
  char path[] = "/tmp/tolmer-image-XXXXXX";
  int fd = mkstemp(path);
  FILE* file = fdopen(fd, "wb");
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that must be set first; the quality follows, because
  // the defaults would overwrite its tables.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  while (info.next_scanline < info.image_height) {
    // next_scanline moves on with each row written: at height 48, rows 0 to 23 are red and 24 to
    // 47 blue.
    bool top = info.next_scanline < info.image_height / 2;
    for (int x = 0; x < width; ++x) {
      row[x * 3] = top ? 250 : 0;
      row[x * 3 + 1] = 0;
      row[x * 3 + 2] = top ? 0 : 250;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  // Finishing writes the last bytes through the stdio stream, so it must come before fclose, which
  // also closes fd.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  fclose(file);
  return path;
}

TEST(ImageDrawing, JpegDrawnUprightIntoARGB) {
  std::string path = WriteTestJpeg(64, 48);
  std::shared_ptr<NSImage> image = NSImage::imageWithContentsOfFile(path);
  unlink(path.c_str());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size().width, 64);
  EXPECT_EQ(image->size().height, 48);

  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 48, kCVPixelFormatType_32ARGB, nullptr, &buffer),
            kCVReturnSuccess);
  // The base address holds only while the buffer is locked, so the lock stays until the last pixel
  // is checked.
  CVPixelBufferLockBaseAddress(buffer, 0);
  auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  // Rows may be padded beyond 64 * 4 = 256 bytes, so the context and the pixel lookups below both
  // use this stride.
  size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGB);
  // The context draws straight into the buffer's memory. Skipping the first byte leaves red, green
  // and blue in bytes 1, 2 and 3, which is the ARGB order.
  CGContextRef context =
      CGBitmapContextCreate(base, 64, 48, 8, stride, space, kCGImageAlphaNoneSkipFirst);
  ASSERT_NE(context, nullptr);
  // The current context is shared state; the restore below must bring back the earlier one before
  // this context is released.
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(
      NSGraphicsContext::graphicsContextWithGraphicsPort(context, false));
  image->compositeToPoint(NSPoint{0, 0}, NSCompositingOperationCopy);
  NSGraphicsContext::restoreGraphicsState();
  EXPECT_EQ(NSGraphicsContext::currentContext(), nullptr);
  // Memory row 0 is the top of the picture: red; the last row is blue. The first byte is 255.
  const uint8_t* top = base + 5 * stride + 10 * 4;
  // Rows 5 and 42 lie well away from the colour border at row 24, so JPEG smearing there does not
  // reach them. The colour limits are loose because the compression is lossy.
  const uint8_t* bottom = base + 42 * stride + 10 * 4;
  EXPECT_EQ(top[0], 255);
  EXPECT_GT(top[1], 200);
  EXPECT_LT(top[3], 40);
  EXPECT_EQ(bottom[0], 255);
  EXPECT_LT(bottom[1], 40);
  EXPECT_GT(bottom[3], 200);
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  CGContextRelease(context);
  CGColorSpaceRelease(space);
  CFRelease(buffer);
}

TEST(ImageDrawing, ContextRefusesBadLayouts) {
  // 16 rows of 16 four-byte pixels fit exactly, so each refusal below comes from the one argument
  // that is wrong.
  std::vector<uint8_t> memory(16 * 4 * 16);
  CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGB);
  EXPECT_EQ(CGBitmapContextCreate(memory.data(), 16, 16, 8, 16 * 4 - 1, space,
                                  kCGImageAlphaNoneSkipFirst),
            nullptr);
  // At 16 bits a component, four components take 8 bytes a pixel: a row needs 128 bytes, and the
  // stride gives 64.
  EXPECT_EQ(
      CGBitmapContextCreate(memory.data(), 16, 16, 16, 16 * 4, space, kCGImageAlphaNoneSkipFirst),
      nullptr);
  EXPECT_EQ(CGBitmapContextCreate(nullptr, 16, 16, 8, 16 * 4, space, kCGImageAlphaNoneSkipFirst),
            nullptr);
  EXPECT_EQ(
      CGBitmapContextCreate(memory.data(), 16, 16, 8, 16 * 4, nullptr, kCGImageAlphaNoneSkipFirst),
      nullptr);
  EXPECT_EQ(CGColorSpaceCreateWithName(CFSTR("nonsense")), nullptr);
  CGColorSpaceRelease(space);
}

TEST(ImageDrawing, BadFilesGiveNoImage) {
  const uint8_t notJpeg[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(NSImage::imageWithJPEGData(notJpeg, sizeof(notJpeg)), nullptr);
  std::string path = WriteTestJpeg(32, 32);
  FILE* f = fopen(path.c_str(), "rb");
  std::vector<uint8_t> bytes(100000);
  size_t n = fread(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  unlink(path.c_str());
  // Every truncation either fails or gives a 32x32 picture; none crashes.
  for (size_t cut = 0; cut < n; cut += 7) {
    std::shared_ptr<NSImage> image = NSImage::imageWithJPEGData(bytes.data(), cut);
    // A cut after the headers may still decode, since libjpeg can fill in missing data, so both
    // outcomes are allowed. The first pass, with cut at 0, covers empty input.
    if (image != nullptr) {
      EXPECT_EQ(image->pixelsWide(), 32u);
    }
  }
  EXPECT_EQ(NSImage::imageWithContentsOfFile("/nonexistent/picture.jpg"), nullptr);
}

TEST(ImageDrawing, BundleResourcesBesideTheModule) {
  NSBundle bundle("/tmp/some.resources");
  // A name that climbs out of the resource folder gets the same empty string as a missing file.
  EXPECT_EQ(bundle.pathForResource("../etc/passwd"), "");
  EXPECT_EQ(bundle.pathForResource(".."), "");
  EXPECT_EQ(bundle.pathForResource("missing.jpg"), "");
  std::shared_ptr<NSBundle> main = NSBundle::mainBundle();
  ASSERT_NE(main, nullptr);
  EXPECT_NE(main->resourcePath().find("appkit_tests.resources"), std::string::npos);
}

}  // namespace
