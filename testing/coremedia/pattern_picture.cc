// Pattern pictures in the plug-in's pixel formats.
#include "testing/coremedia/pattern_picture.h"

#include <cstring>
#include <vector>

#include "media/pattern.h"

CVPixelBufferRef MakePatternPicture(int64_t index, int width, int height, OSType format) {
  // Checked before anything is created, so a refused format leaves nothing to release.
  if (format != kCVPixelFormatType_420YpCbCr8Planar && format != kCVPixelFormatType_32ARGB) {
    return nullptr;
  }
  CVPixelBufferRef picture = nullptr;
  if (CVPixelBufferCreate(nullptr, width, height, format, nullptr, &picture) != kCVReturnSuccess) {
    return nullptr;
  }
  media::Frame frame;
  media::DrawTestPattern(index, width, height, &frame);
  // The base addresses may be used only between this lock and the unlock below.
  CVPixelBufferLockBaseAddress(picture, 0);
  if (format == kCVPixelFormatType_420YpCbCr8Planar) {
    const std::vector<uint8_t>* planes[3] = {&frame.y, &frame.u, &frame.v};
    for (size_t p = 0; p < 3; ++p) {
      auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(picture, p));
      size_t stride = CVPixelBufferGetBytesPerRowOfPlane(picture, p);
      // Chroma planes are half size, rounded up so that odd sizes keep their last column and row:
      // a 5 x 3 picture has 3 x 2 chroma planes.
      size_t w = p == 0 ? width : (width + 1) / 2, h = p == 0 ? height : (height + 1) / 2;
      for (size_t row = 0; row < h; ++row) {
        // Copied row by row because the buffer's stride may exceed the row width, while the
        // pattern's rows are packed.
        std::memcpy(base + row * stride, planes[p]->data() + row * w, w);
      }
    }
  } else {
    auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(picture));
    size_t stride = CVPixelBufferGetBytesPerRow(picture);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint8_t v = frame.y[static_cast<size_t>(y) * width + x];
        uint8_t* px = base + y * stride + x * 4;
        // Bytes in memory are A, R, G, B. A luma of 80 gives 255, 80, 80, 80, an opaque grey; the
        // pattern's chroma is not used.
        px[0] = 255, px[1] = v, px[2] = v, px[3] = v;
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(picture, 0);
  return picture;
}
