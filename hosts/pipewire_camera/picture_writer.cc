// Scaling and converting the plug-in's pictures into the reader's buffer.
#include "hosts/pipewire_camera/picture_writer.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace pipewire_camera {
namespace {

// Formats outside these six give AV_PIX_FMT_NONE, which Scale turns into a failure before it
// touches swscale.
AVPixelFormat AvFormat(spa_video_format format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_I420:
      return AV_PIX_FMT_YUV420P;
    case SPA_VIDEO_FORMAT_NV12:
      return AV_PIX_FMT_NV12;
    case SPA_VIDEO_FORMAT_YUY2:
      return AV_PIX_FMT_YUYV422;
    case SPA_VIDEO_FORMAT_UYVY:
      return AV_PIX_FMT_UYVY422;
    case SPA_VIDEO_FORMAT_BGRA:
      return AV_PIX_FMT_BGRA;
    case SPA_VIDEO_FORMAT_ARGB:
      return AV_PIX_FMT_ARGB;
    default:
      return AV_PIX_FMT_NONE;
  }
}

// Anything but the two RGB formats counts as YUV, so another RGB format must be named here too, or
// Scale would treat it as limited range.
bool IsYuv(spa_video_format format) {
  return format != SPA_VIDEO_FORMAT_BGRA && format != SPA_VIDEO_FORMAT_ARGB;
}

// A plane's geometry in bytes and rows for a span of pixels and rows of the picture.
struct PlaneSpan {
  // Bytes count from the row's start, rows from the plane's start; both ends are exclusive.
  uint32_t byteStart, byteEnd, rowStart, rowEnd;
};

// Starts round down and ends round up to whole chroma samples, so an odd edge keeps the sample it
// shares. With x 438 and width 404, I420 luma covers bytes 438 to 842, its chroma 219 to 421, and
// YUY2 876 to 1684.
PlaneSpan SpanOf(const VideoLayout& layout, uint32_t plane, const Placement& p) {
  switch (layout.format) {
    case SPA_VIDEO_FORMAT_I420:
      if (plane == 0) return {p.x, p.x + p.width, p.y, p.y + p.height};
      return {p.x / 2, (p.x + p.width + 1) / 2, p.y / 2, (p.y + p.height + 1) / 2};
    case SPA_VIDEO_FORMAT_NV12:
      if (plane == 0) return {p.x, p.x + p.width, p.y, p.y + p.height};
      // The two chroma bytes of a pixel pair sit side by side, so the span must begin and end on a
      // whole pair.
      return {p.x / 2 * 2, (p.x + p.width + 1) / 2 * 2, p.y / 2, (p.y + p.height + 1) / 2};
    case SPA_VIDEO_FORMAT_YUY2:
    case SPA_VIDEO_FORMAT_UYVY:
      return {p.x / 2 * 4, (p.x + p.width + 1) / 2 * 4, p.y, p.y + p.height};
    default:
      return {p.x * 4, (p.x + p.width) * 4, p.y, p.y + p.height};
  }
}

// Black in each format, as the repeating group of bytes of one plane.
struct Black {
  uint8_t bytes[4];
  uint32_t length;
};

// YUV black is limited range (luma 16, chroma 128), matching the range Scale sets for YUV targets;
// the RGB formats get opaque alpha.
Black BlackOf(spa_video_format format, uint32_t plane) {
  switch (format) {
    case SPA_VIDEO_FORMAT_I420:
    case SPA_VIDEO_FORMAT_NV12:
      return plane == 0 ? Black{{16}, 1} : Black{{128}, 1};
    case SPA_VIDEO_FORMAT_YUY2:
      return {{16, 128, 16, 128}, 4};
    case SPA_VIDEO_FORMAT_UYVY:
      return {{128, 16, 128, 16}, 4};
    case SPA_VIDEO_FORMAT_BGRA:
      return {{0, 0, 0, 255}, 4};
    default:  // ARGB
      return {{255, 0, 0, 0}, 4};
  }
}

// The pattern starts at `from`, so for four-byte groups `from` must lie on a group boundary, as
// SpanOf's packed offsets do. A tail shorter than a group stays unpainted.
void Paint(uint8_t* row, uint32_t from, uint32_t to, const Black& black) {
  if (to <= from) return;
  if (black.length == 1) {
    std::memset(row + from, black.bytes[0], to - from);
    return;
  }
  for (uint32_t i = from; i + black.length <= to; i += black.length) {
    std::memcpy(row + i, black.bytes, black.length);
  }
}

}  // namespace

// A zero side yields the whole frame, which also avoids dividing by zero. A 720x1280 picture in a
// 1280x720 frame gets width 405, made even as 404, and x 438.
Placement FitInside(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t frameWidth,
                    uint32_t frameHeight) {
  Placement p{0, 0, frameWidth, frameHeight};
  if (sourceWidth == 0 || sourceHeight == 0 || frameWidth == 0 || frameHeight == 0) return p;
  // Cross-multiplying compares the aspect ratios without rounding, in 64 bits so the products
  // cannot overflow. Equal products skip both branches and fill the frame.
  uint64_t wide = uint64_t{sourceWidth} * frameHeight, tall = uint64_t{sourceHeight} * frameWidth;
  // Caps at the frame's side, then rounds down to even, but never below 2 unless the side itself
  // is smaller: an extremely thin picture still gets a size swscale can be asked for.
  auto even = [](uint64_t n, uint32_t limit) {
    uint32_t v = static_cast<uint32_t>(std::min<uint64_t>(n, limit));
    return std::max<uint32_t>(v & ~1u, std::min<uint32_t>(2, limit));
  };
  if (wide > tall) {
    // Wider than the frame: full width, bars above and below.
    p.height =
        even((uint64_t{frameWidth} * sourceHeight + sourceWidth / 2) / sourceWidth, frameHeight);
    p.y = ((frameHeight - p.height) / 2) & ~1u;
  } else if (wide < tall) {
    p.width =
        even((uint64_t{frameHeight} * sourceWidth + sourceHeight / 2) / sourceHeight, frameWidth);
    p.x = ((frameWidth - p.width) / 2) & ~1u;
  }
  return p;
}

void FillOutside(const VideoLayout& target, const Placement& placement, uint8_t* destination) {
  for (uint32_t plane = 0; plane < target.planes; ++plane) {
    PlaneSpan span = SpanOf(target, plane, placement);
    Black black = BlackOf(target.format, plane);
    uint32_t rowBytes = target.rowBytes[plane];
    for (uint32_t row = 0; row < target.rows[plane]; ++row) {
      uint8_t* line = destination + target.offset[plane] + size_t{row} * target.stride[plane];
      if (row < span.rowStart || row >= span.rowEnd) {
        Paint(line, 0, rowBytes, black);
      } else {
        // The spans round up, so with an odd frame width they could pass the row's end; the clamps
        // keep the painting inside the row.
        Paint(line, 0, std::min(span.byteStart, rowBytes), black);
        Paint(line, std::min(span.byteEnd, rowBytes), rowBytes, black);
      }
    }
  }
}

PictureWriter::~PictureWriter() { sws_freeContext(sws_); }

bool PictureWriter::Write(CVPixelBufferRef picture, const VideoLayout& target, uint8_t* destination,
                          size_t capacity) {
  VideoLayout source;
  std::string error;
  if (picture == nullptr || capacity < size_t{target.size} + kSlack ||
      !LayoutForPixelFormat(CVPixelBufferGetPixelFormatType(picture),
                            CVPixelBufferGetWidth(picture), CVPixelBufferGetHeight(picture),
                            &source, &error)) {
    return false;
  }
  if (source.SameFormat(target)) return CopyPicture(picture, target, destination, capacity);
  Placement placement = FitInside(source.width, source.height, target.width, target.height);
  if (!Scale(picture, source, target, placement, destination)) return false;
  // After the scale: whatever it wrote past a row's end lands in the bars, painted now.
  FillOutside(target, placement, destination);
  return true;
}

bool PictureWriter::Scale(CVPixelBufferRef picture, const VideoLayout& source,
                          const VideoLayout& target, const Placement& placement,
                          uint8_t* destination) {
  AVPixelFormat from = AvFormat(source.format), to = AvFormat(target.format);
  if (from == AV_PIX_FMT_NONE || to == AV_PIX_FMT_NONE) return false;
  bool sourceFull = source.colorRange == SPA_VIDEO_COLOR_RANGE_0_255 || !IsYuv(source.format);
  bool targetFull = !IsYuv(target.format);
  // The placement's x and y are left out: they only move the output pointers, so the same context
  // serves them.
  ScaleKey key{
      from,       to,        source.width, source.height, placement.width, placement.height,
      sourceFull, targetFull};
  if (sws_ == nullptr || !(key == key_)) {
    // Bilinear: the quality of a webcam's own scaler at a fraction of bicubic's cost.
    sws_ = sws_getCachedContext(
        sws_, static_cast<int>(source.width), static_cast<int>(source.height), from,
        static_cast<int>(placement.width), static_cast<int>(placement.height), to, SWS_BILINEAR,
        nullptr, nullptr, nullptr);
    // The null is now in sws_, so the next picture tries again whatever key_ holds.
    if (sws_ == nullptr) return false;
    const int* table = sws_getCoefficients(SWS_CS_ITU601);
    // Range is not among the context's creation parameters, so it is set here, and a change of
    // range alone must come through this branch too. Brightness is 0; contrast and saturation are
    // 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(sws_, table, sourceFull ? 1 : 0, table, targetFull ? 1 : 0, 0, 1 << 16,
                             1 << 16);
    key_ = key;
  }

  // The base addresses are valid only while locked. From here on failures go through `ok` instead
  // of returning, so that the unlock below is always reached.
  if (CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    return false;
  }
  const uint8_t* in[4] = {};
  int inStride[4] = {};
  bool planar = CVPixelBufferIsPlanar(picture);
  size_t planes = planar ? CVPixelBufferGetPlaneCount(picture) : 1;
  bool ok = planes == source.planes;
  for (size_t p = 0; ok && p < planes; ++p) {
    in[p] = static_cast<const uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(picture, p)
                                               : CVPixelBufferGetBaseAddress(picture));
    inStride[p] = static_cast<int>(planar ? CVPixelBufferGetBytesPerRowOfPlane(picture, p)
                                          : CVPixelBufferGetBytesPerRow(picture));
    // A stride shorter than the layout's row would make swscale read one row's bytes as part of
    // another.
    ok = in[p] != nullptr && inStride[p] >= static_cast<int>(source.rowBytes[p]);
  }
  if (ok) {
    uint8_t* out[4] = {};
    int outStride[4] = {};
    for (uint32_t p = 0; p < target.planes; ++p) {
      PlaneSpan span = SpanOf(target, p, placement);
      // Each pointer starts at the placement's corner while the stride stays the whole frame's, so
      // swscale writes a smaller picture between the bars without knowing about them.
      out[p] = destination + target.offset[p] + size_t{span.rowStart} * target.stride[p] +
               span.byteStart;
      outStride[p] = static_cast<int>(target.stride[p]);
    }
    int rows = sws_scale(sws_, in, inStride, 0, static_cast<int>(source.height), out, outStride);
    // swscale returns the rows it wrote; fewer than the placement's height means an incomplete
    // picture.
    ok = rows == static_cast<int>(placement.height);
  }
  CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
  return ok;
}

}  // namespace pipewire_camera
