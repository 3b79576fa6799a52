// Y4M and PNG output of pixel buffers, converted with swscale.
#include "hosts/camera_client/picture_writer.h"

extern "C" {
#include <libswscale/swscale.h>
}
#include <png.h>

namespace camera_client {

namespace {

// Both converters add this behind the picture, so the size of their output vector is not the size
// of the picture.
constexpr size_t kSlack = 4096;

// A pixel buffer in swscale's terms. The plane pointers hold only while the buffer's base address
// is locked.
struct Source {
  AVPixelFormat format;
  const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int strides[4] = {0, 0, 0, 0};
};

// Needs the base address locked by the caller. On an unknown pixel format it returns false with
// format unset, and Convert then does not read it.
bool Describe(CVPixelBufferRef buffer, Source* s) {
  switch (CVPixelBufferGetPixelFormatType(buffer)) {
    case kCVPixelFormatType_420YpCbCr8Planar:
      s->format = AV_PIX_FMT_YUV420P;
      break;
    case kCVPixelFormatType_420YpCbCr8PlanarFullRange:
      // The J variant tells swscale that the samples use the full 0 to 255 range.
      s->format = AV_PIX_FMT_YUVJ420P;
      break;
    case kCVPixelFormatType_32ARGB:
      s->format = AV_PIX_FMT_ARGB;
      break;
    case kCVPixelFormatType_32BGRA:
      s->format = AV_PIX_FMT_BGRA;
      break;
    case kCVPixelFormatType_422YpCbCr8:
      // This format stores its bytes in the order Cb, Y, Cr, Y, which is UYVY.
      s->format = AV_PIX_FMT_UYVY422;
      break;
    default:
      return false;
  }
  if (CVPixelBufferIsPlanar(buffer)) {
    for (size_t i = 0; i < CVPixelBufferGetPlaneCount(buffer) && i < 4; ++i) {
      s->planes[i] = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, i));
      s->strides[i] = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, i));
    }
  } else {
    s->planes[0] = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    s->strides[0] = static_cast<int>(CVPixelBufferGetBytesPerRow(buffer));
  }
  return s->planes[0] != nullptr;
}

// Stretches the whole picture to width x height without keeping its proportions. There is no early
// return between lock and unlock, so the lock is released for unknown formats too.
bool Convert(CVPixelBufferRef buffer, int width, int height, AVPixelFormat target,
             uint8_t* const planes[4], const int strides[4]) {
  Source s;
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  bool ok = Describe(buffer, &s);
  int sw = static_cast<int>(CVPixelBufferGetWidth(buffer));
  int sh = static_cast<int>(CVPixelBufferGetHeight(buffer));
  SwsContext* sws = ok ? sws_getContext(sw, sh, s.format, width, height, target, SWS_BILINEAR,
                                        nullptr, nullptr, nullptr)
                       : nullptr;
  if (sws != nullptr) {
    sws_scale(sws, s.planes, s.strides, 0, sh, planes, strides);
    sws_freeContext(sws);
  }
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return sws != nullptr;
}

}  // namespace

bool PixelBufferToI420(CVPixelBufferRef buffer, int width, int height, std::vector<uint8_t>* out) {
  size_t y = static_cast<size_t>(width) * height;
  // Chroma sizes round up so that odd sizes keep their last column and row. A 5 x 3 picture has 15
  // luma bytes and 3 * 2 = 6 per chroma plane, which puts the planes at offsets 0, 15 and 21.
  size_t c = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  // swscale may write a little past the last row; the slack keeps that inside the vector.
  out->resize(y + 2 * c + kSlack);
  uint8_t* planes[4] = {out->data(), out->data() + y, out->data() + y + c, nullptr};
  int strides[4] = {width, (width + 1) / 2, (width + 1) / 2, 0};
  return Convert(buffer, width, height, AV_PIX_FMT_YUV420P, planes, strides);
}

bool PixelBufferToRGB(CVPixelBufferRef buffer, std::vector<uint8_t>* out) {
  int width = static_cast<int>(CVPixelBufferGetWidth(buffer));
  int height = static_cast<int>(CVPixelBufferGetHeight(buffer));
  out->resize(static_cast<size_t>(width) * height * 3 + kSlack);
  uint8_t* planes[4] = {out->data(), nullptr, nullptr, nullptr};
  // Rows have no padding, which is the stride WritePNG hands to libpng.
  int strides[4] = {width * 3, 0, 0, 0};
  return Convert(buffer, width, height, AV_PIX_FMT_RGB24, planes, strides);
}

Y4MWriter::~Y4MWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Y4MWriter::Open(const std::string& path, std::string* error) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    *error = "cannot create " + path;
    return false;
  }
  return true;
}

bool Y4MWriter::Write(CVPixelBufferRef buffer) {
  if (file_ == nullptr) return false;
  if (frames_ == 0) {
    // Rounded down to even, 641 to 640, so that halving here gives the same chroma size as the
    // rounding up in PixelBufferToI420. A side of one pixel becomes 0 and is refused.
    width_ = static_cast<int>(CVPixelBufferGetWidth(buffer)) & ~1;
    height_ = static_cast<int>(CVPixelBufferGetHeight(buffer)) & ~1;
    if (width_ <= 0 || height_ <= 0) return false;
    // The rate is a fixed 60 pictures a second; the real timing of the pictures is not recorded.
    std::fprintf(file_, "YUV4MPEG2 W%d H%d F60:1 Ip A1:1 C420jpeg\n", width_, height_);
  }
  if (!PixelBufferToI420(buffer, width_, height_, &scratch_)) return false;
  // The picture without the slack: 640 x 480 gives 307200 + 2 * 76800 = 460800 bytes.
  size_t bytes =
      static_cast<size_t>(width_) * height_ + 2 * static_cast<size_t>(width_ / 2) * (height_ / 2);
  std::fputs("FRAME\n", file_);
  if (std::fwrite(scratch_.data(), 1, bytes, file_) != bytes) return false;
  // Counts only pictures written in full.
  ++frames_;
  return true;
}

bool WritePNG(CVPixelBufferRef buffer, const std::string& path) {
  std::vector<uint8_t> rgb;
  if (!PixelBufferToRGB(buffer, &rgb)) return false;
  png_image image{};
  // libpng's simplified interface needs a zeroed structure with the version set.
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(CVPixelBufferGetWidth(buffer));
  image.height = static_cast<png_uint_32>(CVPixelBufferGetHeight(buffer));
  image.format = PNG_FORMAT_RGB;
  int ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(),
                                   static_cast<png_int_32>(image.width * 3), nullptr);
  png_image_free(&image);
  return ok != 0;
}

}  // namespace camera_client
