// PipeWire video formats the node writes, the plug-in's pixel formats mapped to them, and the
// copy of a picture that is already in the reader's format and size.
#include "hosts/pipewire_camera/video_layout.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pipewire_camera {
namespace {

// PipeWire readers agree on buffer layouts only up to 16384 pixels a side, as CoreVideo does.
constexpr size_t kMaxSide = 16384;

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
uint32_t Align4(uint32_t n) { return (n + 3u) & ~3u; }

// How a format's samples are spread over planes. It decides the plane count, row bytes and row
// counts in LayoutForVideoFormat, so formats that differ only in byte order share a shape.
enum class Shape { kPlanar420, kSemiPlanar420, kPacked422, kPacked32 };

struct FormatShape {
  spa_video_format format;
  Shape shape;
  spa_video_color_range range;  // what the node writes in this format
  const char* name;
};

// The formats the node can write. A format missing here is refused by LayoutForVideoFormat and
// named "?" by VideoFormatName.
constexpr FormatShape kShapes[] = {
    {SPA_VIDEO_FORMAT_I420, Shape::kPlanar420, SPA_VIDEO_COLOR_RANGE_16_235, "I420"},
    {SPA_VIDEO_FORMAT_NV12, Shape::kSemiPlanar420, SPA_VIDEO_COLOR_RANGE_16_235, "NV12"},
    {SPA_VIDEO_FORMAT_YUY2, Shape::kPacked422, SPA_VIDEO_COLOR_RANGE_16_235, "YUY2"},
    {SPA_VIDEO_FORMAT_UYVY, Shape::kPacked422, SPA_VIDEO_COLOR_RANGE_16_235, "UYVY"},
    {SPA_VIDEO_FORMAT_BGRA, Shape::kPacked32, SPA_VIDEO_COLOR_RANGE_UNKNOWN, "BGRA"},
    {SPA_VIDEO_FORMAT_ARGB, Shape::kPacked32, SPA_VIDEO_COLOR_RANGE_UNKNOWN, "ARGB"},
};

// The result points into the constant table, so it stays valid and is not to be freed. Null means
// that the format is not in the table.
const FormatShape* FindShape(spa_video_format format) {
  for (const FormatShape& entry : kShapes) {
    if (entry.format == format) return &entry;
  }
  return nullptr;
}

struct PixelFormatEntry {
  OSType pixelFormat;
  spa_video_format format;
  spa_video_color_range range;
};

// Each pixel format maps to a PipeWire format of the same byte layout, so no conversion is needed.
// Both planar 4:2:0 entries lead to I420 and differ only in range. Each format used here must also
// be in kShapes, or its pictures are rejected.
constexpr PixelFormatEntry kPixelFormats[] = {
    {kCVPixelFormatType_420YpCbCr8Planar, SPA_VIDEO_FORMAT_I420, SPA_VIDEO_COLOR_RANGE_16_235},
    {kCVPixelFormatType_420YpCbCr8PlanarFullRange, SPA_VIDEO_FORMAT_I420,
     SPA_VIDEO_COLOR_RANGE_0_255},
    {kCVPixelFormatType_32ARGB, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_COLOR_RANGE_UNKNOWN},
    {kCVPixelFormatType_32BGRA, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_COLOR_RANGE_UNKNOWN},
    {kCVPixelFormatType_422YpCbCr8, SPA_VIDEO_FORMAT_UYVY, SPA_VIDEO_COLOR_RANGE_16_235},
};

// Shows a pixel format as its four characters, highest byte first, so 0x32767579 reads '2vuy'. If
// any byte is not printable ASCII, the whole code is shown in hex instead.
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

// Copies into a reader's buffer without pulling it through the cache: the picture is for another
// process, and the decoder's reference pictures stay cached (at 1080p this halves the copy's cost
// and speeds up the decoding that follows). Call StreamFence() once the picture is complete.
void StreamCopy(uint8_t* destination, const uint8_t* source, size_t bytes) {
#if defined(__SSE2__)
  // Bytes up to the next 16-byte boundary of the destination, because the streaming stores below
  // fault on an unaligned address. An address ending in 5 gives 11; an aligned one gives 0 thanks
  // to the outer mask.
  size_t head = (16 - (reinterpret_cast<uintptr_t>(destination) & 15)) & 15;
  // Too short for even one 64-byte block after the head, so an ordinary copy does it all.
  if (bytes < head + 64) {
    std::memcpy(destination, source, bytes);
    return;
  }
  std::memcpy(destination, source, head);
  size_t i = head;
  // Only the destination is aligned by now, hence the unaligned loads. For 200 bytes with a head
  // of 11, blocks start at 11 and 75, and the loop stops at 139.
  for (; i + 64 <= bytes; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + i + 48), d);
  }
  // The remaining 0 to 63 bytes, 61 in the example above.
  std::memcpy(destination + i, source + i, bytes - i);
#else
  std::memcpy(destination, source, bytes);
#endif
}

// Streaming stores are weakly ordered. The fence makes them visible before any later store, such
// as one that tells a reader the buffer is ready.
void StreamFence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace

bool LayoutForVideoFormat(spa_video_format format, size_t width, size_t height, VideoLayout* layout,
                          std::string* error) {
  // The work is done on a local layout that is assigned only at the end, so a failure leaves the
  // caller's layout untouched.
  const FormatShape* entry = FindShape(format);
  if (entry == nullptr) {
    *error = "PipeWire video format " + std::to_string(format) + " is not one the node writes";
    return false;
  }
  // The upper bound also keeps the 32-bit sums below from overflowing: the largest case, 16384 x
  // 16384 at 4 bytes a pixel, is 2^30 bytes.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    *error = "picture size " + std::to_string(width) + "x" + std::to_string(height) +
             " is outside 1..16384";
    return false;
  }
  VideoLayout l;
  l.format = format;
  l.colorRange = entry->range;
  l.width = static_cast<uint32_t>(width);
  l.height = static_cast<uint32_t>(height);
  // Rounded up, so that an odd last column or row still has chroma: a 5x3 picture gets 3x2 chroma
  // samples.
  uint32_t chromaWidth = (l.width + 1) / 2, chromaHeight = (l.height + 1) / 2;
  switch (entry->shape) {
    case Shape::kPlanar420:
      l.planes = 3;
      l.rowBytes[0] = l.width;
      l.rowBytes[1] = l.rowBytes[2] = chromaWidth;
      l.rows[0] = l.height;
      l.rows[1] = l.rows[2] = chromaHeight;
      break;
    case Shape::kSemiPlanar420:
      l.planes = 2;
      l.rowBytes[0] = l.width;
      // U and V alternate in one plane, so each chroma sample position takes two bytes.
      l.rowBytes[1] = chromaWidth * 2;
      l.rows[0] = l.height;
      l.rows[1] = chromaHeight;
      break;
    case Shape::kPacked422:
      // Two pixels share one 4-byte group; an odd width still fills its last group.
      l.planes = 1;
      // A width of 5 needs three groups, 12 bytes.
      l.rowBytes[0] = chromaWidth * 4;
      l.rows[0] = l.height;
      break;
    case Shape::kPacked32:
      l.planes = 1;
      l.rowBytes[0] = l.width * 4;
      l.rows[0] = l.height;
      break;
  }
  // Planes follow each other without gaps, each row padded to its stride. I420 at 6x4 has strides
  // 8, 4 and 4, offsets 0, 32 and 40, and a size of 48.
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

bool LayoutForPixelFormat(OSType pixelFormat, size_t width, size_t height, VideoLayout* layout,
                          std::string* error) {
  for (const PixelFormatEntry& entry : kPixelFormats) {
    if (entry.pixelFormat != pixelFormat) continue;
    // An unusable size is the error that can arise here, as long as the two tables agree.
    if (!LayoutForVideoFormat(entry.format, width, height, layout, error)) return false;
    layout->pixelFormat = pixelFormat;
    // Replaces the range that the node writes with the range the picture really has. A full-range
    // I420 picture thus fails SameFormat against a layout from LayoutForVideoFormat, and
    // CopyPicture refuses it instead of passing its samples off as video range.
    layout->colorRange = entry.range;
    return true;
  }
  *error = "the plug-in's pixel format " + PixelFormatText(pixelFormat) +
           " has no PipeWire video format";
  return false;
}

bool CopyPicture(CVPixelBufferRef picture, const VideoLayout& layout, uint8_t* destination,
                 size_t capacity) {
  // The picture's layout is worked out afresh and compared, so a picture whose size or format has
  // changed since the layout was agreed is refused before any byte is written.
  VideoLayout own;
  std::string error;
  if (picture == nullptr || capacity < layout.size ||
      !LayoutForPixelFormat(CVPixelBufferGetPixelFormatType(picture),
                            CVPixelBufferGetWidth(picture), CVPixelBufferGetHeight(picture), &own,
                            &error) ||
      !own.SameFormat(layout)) {
    return false;
  }
  // The base addresses may be read by the CPU only while the buffer is locked. From here on there
  // is no early return, so the unlock at the end is reached on failure too.
  if (CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    return false;
  }
  bool planar = CVPixelBufferIsPlanar(picture);
  // A buffer that is not planar has a single base address and can only fill a one-plane layout.
  bool ok = planar ? CVPixelBufferGetPlaneCount(picture) == layout.planes : layout.planes == 1;
  for (uint32_t p = 0; ok && p < layout.planes; ++p) {
    const auto* source =
        static_cast<const uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(picture, p)
                                           : CVPixelBufferGetBaseAddress(picture));
    size_t sourceStride = planar ? CVPixelBufferGetBytesPerRowOfPlane(picture, p)
                                 : CVPixelBufferGetBytesPerRow(picture);
    // A buffer without planes has no row count per plane; its height was already matched against
    // the layout.
    size_t sourceRows = planar ? CVPixelBufferGetHeightOfPlane(picture, p) : layout.height;
    // Guards against reading past a source row or plane. When a later plane fails, the earlier
    // ones are already in the destination, so its content must not be used after a false result.
    if (source == nullptr || sourceStride < layout.rowBytes[p] || sourceRows < layout.rows[p]) {
      ok = false;
      break;
    }
    uint8_t* target = destination + layout.offset[p];
    // With equal strides the whole plane goes in one copy, padding included.
    if (sourceStride == layout.stride[p]) {
      StreamCopy(target, source, static_cast<size_t>(layout.stride[p]) * layout.rows[p]);
      continue;
    }
    // Strides differ, so each row is placed on its own and only its picture bytes are copied. The
    // padding in the destination keeps whatever it held.
    for (uint32_t row = 0; row < layout.rows[p]; ++row) {
      StreamCopy(target + static_cast<size_t>(row) * layout.stride[p], source + row * sourceStride,
                 layout.rowBytes[p]);
    }
  }
  StreamFence();
  // The flags must match those given to the lock.
  CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
  return ok;
}

const char* VideoFormatName(spa_video_format format) {
  const FormatShape* entry = FindShape(format);
  return entry != nullptr ? entry->name : "?";
}

// Only full range is spelled out; video range and unknown range read the same.
std::string DescribeLayout(const VideoLayout& layout) {
  return std::string(VideoFormatName(layout.format)) + " " + std::to_string(layout.width) + "x" +
         std::to_string(layout.height) +
         (layout.colorRange == SPA_VIDEO_COLOR_RANGE_0_255 ? " full range" : "");
}

}  // namespace pipewire_camera
