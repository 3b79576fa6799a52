// Pixel formats of the plug-in mapped to PipeWire's, and the copy into a PipeWire buffer.
#include "hosts/pipewire_camera/video_layout.h"

#include <cstdio>
#include <cstring>

namespace pipewire_camera {
namespace {

// PipeWire readers agree on buffer layouts only up to 16384 pixels a side, as CoreVideo does.
constexpr size_t kMaxSide = 16384;

uint32_t Align4(uint32_t n) { return (n + 3u) & ~3u; }

struct FormatEntry {
  OSType pixelFormat;
  spa_video_format format;
  spa_video_color_range range;
  uint32_t bytesPerPixel;  // 0: planar 4:2:0
  const char* name;
};

constexpr FormatEntry kFormats[] = {
    {kCVPixelFormatType_420YpCbCr8Planar, SPA_VIDEO_FORMAT_I420, SPA_VIDEO_COLOR_RANGE_16_235, 0,
     "I420"},
    {kCVPixelFormatType_420YpCbCr8PlanarFullRange, SPA_VIDEO_FORMAT_I420,
     SPA_VIDEO_COLOR_RANGE_0_255, 0, "I420"},
    {kCVPixelFormatType_32ARGB, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_COLOR_RANGE_UNKNOWN, 4, "ARGB"},
    {kCVPixelFormatType_32BGRA, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_COLOR_RANGE_UNKNOWN, 4, "BGRA"},
    {kCVPixelFormatType_422YpCbCr8, SPA_VIDEO_FORMAT_UYVY, SPA_VIDEO_COLOR_RANGE_16_235, 2, "UYVY"},
};

const FormatEntry* FindFormat(OSType pixelFormat) {
  for (const FormatEntry& entry : kFormats) {
    if (entry.pixelFormat == pixelFormat) return &entry;
  }
  return nullptr;
}

std::string PixelFormatText(OSType code) {
  char text[32];
  bool printable = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = static_cast<unsigned char>(code >> shift);
    printable = printable && c >= 32 && c < 127;
  }
  if (printable) {
    std::snprintf(text, sizeof(text), "'%c%c%c%c'", static_cast<char>(code >> 24),
                  static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                  static_cast<char>(code));
  } else {
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(code));
  }
  return text;
}

}  // namespace

bool LayoutForPixelFormat(OSType pixelFormat, size_t width, size_t height, VideoLayout* layout,
                          std::string* error) {
  const FormatEntry* entry = FindFormat(pixelFormat);
  if (entry == nullptr) {
    *error = "the plug-in's pixel format " + PixelFormatText(pixelFormat) +
             " has no PipeWire video format";
    return false;
  }
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    *error = "picture size " + std::to_string(width) + "x" + std::to_string(height) +
             " is outside 1..16384";
    return false;
  }
  VideoLayout l;
  l.pixelFormat = pixelFormat;
  l.format = entry->format;
  l.colorRange = entry->range;
  l.width = static_cast<uint32_t>(width);
  l.height = static_cast<uint32_t>(height);
  if (entry->bytesPerPixel == 0) {
    uint32_t chromaWidth = (l.width + 1) / 2, chromaHeight = (l.height + 1) / 2;
    l.planes = 3;
    l.rowBytes[0] = l.width;
    l.rowBytes[1] = l.rowBytes[2] = chromaWidth;
    l.rows[0] = l.height;
    l.rows[1] = l.rows[2] = chromaHeight;
  } else {
    l.planes = 1;
    l.rowBytes[0] = l.width * entry->bytesPerPixel;
    l.rows[0] = l.height;
  }
  uint32_t offset = 0;
  for (uint32_t p = 0; p < l.planes; ++p) {
    l.stride[p] = Align4(l.rowBytes[p]);
    l.offset[p] = offset;
    offset += l.stride[p] * l.rows[p];
  }
  l.size = offset;
  *layout = l;
  return true;
}

bool CopyPicture(CVPixelBufferRef picture, const VideoLayout& layout, uint8_t* destination,
                 size_t capacity) {
  if (picture == nullptr || capacity < layout.size ||
      CVPixelBufferGetPixelFormatType(picture) != layout.pixelFormat ||
      CVPixelBufferGetWidth(picture) != layout.width ||
      CVPixelBufferGetHeight(picture) != layout.height) {
    return false;
  }
  if (CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    return false;
  }
  bool planar = CVPixelBufferIsPlanar(picture);
  bool ok = planar ? CVPixelBufferGetPlaneCount(picture) == layout.planes : layout.planes == 1;
  for (uint32_t p = 0; ok && p < layout.planes; ++p) {
    const auto* source =
        static_cast<const uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(picture, p)
                                           : CVPixelBufferGetBaseAddress(picture));
    size_t sourceStride = planar ? CVPixelBufferGetBytesPerRowOfPlane(picture, p)
                                 : CVPixelBufferGetBytesPerRow(picture);
    size_t sourceRows = planar ? CVPixelBufferGetHeightOfPlane(picture, p) : layout.height;
    if (source == nullptr || sourceStride < layout.rowBytes[p] || sourceRows < layout.rows[p]) {
      ok = false;
      break;
    }
    uint8_t* target = destination + layout.offset[p];
    if (sourceStride == layout.stride[p]) {
      std::memcpy(target, source, static_cast<size_t>(layout.stride[p]) * layout.rows[p]);
      continue;
    }
    for (uint32_t row = 0; row < layout.rows[p]; ++row) {
      std::memcpy(target + static_cast<size_t>(row) * layout.stride[p], source + row * sourceStride,
                  layout.rowBytes[p]);
    }
  }
  CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
  return ok;
}

std::string DescribeLayout(const VideoLayout& layout) {
  const FormatEntry* entry = FindFormat(layout.pixelFormat);
  return std::string(entry != nullptr ? entry->name : "?") + " " + std::to_string(layout.width) +
         "x" + std::to_string(layout.height) +
         (layout.colorRange == SPA_VIDEO_COLOR_RANGE_0_255 ? " full range" : "");
}

}  // namespace pipewire_camera
