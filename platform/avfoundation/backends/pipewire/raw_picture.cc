// Finding the planes of a raw picture in a PipeWire buffer and converting it to I420: at the
// capture's own size by converters that read the producer's rows as they are (libyuv's, and ours
// for four-byte RGB and grey), scaled by libswscale.
#include "platform/avfoundation/backends/pipewire/raw_picture.h"

#include <libyuv/convert.h>

#include <cstring>

#include "platform/avfoundation/backends/pipewire/rgb_to_i420.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace avf::pipewire {

namespace {

// Sizes beyond these come from a broken producer; refusing them keeps every product below in
// 64-bit range.
constexpr int kMaxSide = 16384;
constexpr int64_t kMaxStride = int64_t{1} << 28;
// Row alignment and spare rows of the scaler's copies.
constexpr int64_t kScalerAlign = 64;
constexpr int64_t kScalerSpareRows = 4;

struct FormatInfo {
  PixelFormat format;
  const char* name;
  AVPixelFormat av;
  int planes;
  int bytesPerPixel;  // of plane 0 for packed formats; 1 for planar ones
  bool swapChroma;    // YV12: V before U
};

constexpr FormatInfo kFormats[] = {
    {PixelFormat::I420, "I420", AV_PIX_FMT_YUV420P, 3, 1, false},
    {PixelFormat::YV12, "YV12", AV_PIX_FMT_YUV420P, 3, 1, true},
    {PixelFormat::NV12, "NV12", AV_PIX_FMT_NV12, 2, 1, false},
    {PixelFormat::NV21, "NV21", AV_PIX_FMT_NV21, 2, 1, false},
    {PixelFormat::YUY2, "YUY2", AV_PIX_FMT_YUYV422, 1, 2, false},
    {PixelFormat::UYVY, "UYVY", AV_PIX_FMT_UYVY422, 1, 2, false},
    {PixelFormat::YVYU, "YVYU", AV_PIX_FMT_YVYU422, 1, 2, false},
    {PixelFormat::RGBx, "RGBx", AV_PIX_FMT_RGB0, 1, 4, false},
    {PixelFormat::BGRx, "BGRx", AV_PIX_FMT_BGR0, 1, 4, false},
    {PixelFormat::xRGB, "xRGB", AV_PIX_FMT_0RGB, 1, 4, false},
    {PixelFormat::xBGR, "xBGR", AV_PIX_FMT_0BGR, 1, 4, false},
    {PixelFormat::RGBA, "RGBA", AV_PIX_FMT_RGBA, 1, 4, false},
    {PixelFormat::BGRA, "BGRA", AV_PIX_FMT_BGRA, 1, 4, false},
    {PixelFormat::ARGB, "ARGB", AV_PIX_FMT_ARGB, 1, 4, false},
    {PixelFormat::ABGR, "ABGR", AV_PIX_FMT_ABGR, 1, 4, false},
    {PixelFormat::RGB, "RGB", AV_PIX_FMT_RGB24, 1, 3, false},
    {PixelFormat::BGR, "BGR", AV_PIX_FMT_BGR24, 1, 3, false},
    {PixelFormat::GRAY8, "GRAY8", AV_PIX_FMT_GRAY8, 1, 1, false},
};

const FormatInfo& Info(PixelFormat format) {
  for (const FormatInfo& info : kFormats) {
    if (info.format == format) return info;
  }
  return kFormats[0];
}

// The four-byte RGB formats, which have a converter of their own at the same size.
bool Rgb32OrderOf(PixelFormat format, Rgb32Order* order) {
  switch (format) {
    case PixelFormat::RGBx:
    case PixelFormat::RGBA:
      *order = Rgb32Order::kRGBx;
      return true;
    case PixelFormat::BGRx:
    case PixelFormat::BGRA:
      *order = Rgb32Order::kBGRx;
      return true;
    case PixelFormat::xRGB:
    case PixelFormat::ARGB:
      *order = Rgb32Order::kxRGB;
      return true;
    case PixelFormat::xBGR:
    case PixelFormat::ABGR:
      *order = Rgb32Order::kxBGR;
      return true;
    default:
      return false;
  }
}

int64_t RoundUp(int64_t value, int64_t to) { return (value + to - 1) / to * to; }

// Row length and row count of plane `p`.
void PlaneShape(const FormatInfo& info, int p, int width, int height, int64_t* rowBytes,
                int64_t* rows) {
  const int64_t halfWidth = (width + 1) / 2, halfHeight = (height + 1) / 2;
  if (info.planes == 1) {
    // Packed 4:2:2 formats hold two pixels in four bytes.
    *rowBytes = info.bytesPerPixel == 2 ? halfWidth * 4 : int64_t{width} * info.bytesPerPixel;
    *rows = height;
  } else if (p == 0) {
    *rowBytes = width;
    *rows = height;
  } else {
    *rowBytes = info.planes == 2 ? halfWidth * 2 : halfWidth;
    *rows = halfHeight;
  }
}

}  // namespace

const std::vector<PixelFormat>& AllPixelFormats() {
  static const std::vector<PixelFormat> formats = [] {
    std::vector<PixelFormat> all;
    for (const FormatInfo& info : kFormats) all.push_back(info.format);
    return all;
  }();
  return formats;
}

const char* PixelFormatName(PixelFormat format) { return Info(format).name; }

AVPixelFormat LibswscaleFormat(PixelFormat format) { return Info(format).av; }

bool LocatePlanes(PixelFormat format, int width, int height, const std::vector<BufferBlock>& blocks,
                  PictureLayout* layout, std::string* error) {
  const FormatInfo& info = Info(format);
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    *error =
        "picture size " + std::to_string(width) + "x" + std::to_string(height) + " out of range";
    return false;
  }
  if (blocks.empty()) {
    *error = "the buffer has no data";
    return false;
  }
  // One block per plane when the producer filled the later blocks; otherwise all in the first.
  const bool blockPerPlane =
      info.planes > 1 && blocks.size() >= static_cast<size_t>(info.planes) && blocks[1].size > 0;
  *layout = PictureLayout();
  layout->planes = info.planes;
  int64_t offsetInBlock = 0;  // where the next plane starts, when all share the first block
  for (int p = 0; p < info.planes; ++p) {
    const BufferBlock& block = blocks[blockPerPlane ? p : 0];
    if (block.data == nullptr) {
      *error = "the buffer's memory is not mapped";
      return false;
    }
    int64_t rowBytes = 0, rows = 0;
    PlaneShape(info, p, width, height, &rowBytes, &rows);
    int64_t stride = block.stride;
    if (stride < 0 || stride > kMaxStride) {
      *error = "stride " + std::to_string(stride) + " out of range";
      return false;
    }
    if (stride == 0) {
      stride = RoundUp(rowBytes, 4);
    } else if (!blockPerPlane && p > 0) {
      // One stride given for a picture whose planes share a block: it is the first plane's;
      // the chroma rows of the 4:2:0 formats are half as long (NV12's interleaved ones are not).
      stride = info.planes == 3 ? (stride + 1) / 2 : stride;
    }
    if (stride < rowBytes) {
      *error = "stride " + std::to_string(stride) + " is shorter than a row of " +
               std::to_string(rowBytes) + " bytes";
      return false;
    }
    if (blockPerPlane || p == 0) offsetInBlock = 0;
    const uint64_t validEnd =
        block.offset > block.maxsize
            ? 0
            : block.offset + std::min(block.size, block.maxsize - block.offset);
    const uint64_t start = block.offset + static_cast<uint64_t>(offsetInBlock);
    const uint64_t needed = static_cast<uint64_t>((rows - 1) * stride + rowBytes);
    if (block.offset > block.maxsize || start > validEnd || needed > validEnd - start) {
      *error = std::string(PixelFormatName(format)) + " " + std::to_string(width) + "x" +
               std::to_string(height) + ": plane " + std::to_string(p) + " needs " +
               std::to_string(needed) + " bytes at offset " + std::to_string(start) +
               " but the buffer's data ends at " + std::to_string(validEnd);
      return false;
    }
    layout->plane[p] = block.data + start;
    layout->stride[p] = static_cast<int>(stride);
    // GStreamer places the chroma planes after an even number of luma rows.
    const int64_t planeRows = p == 0 && info.planes > 1 ? RoundUp(rows, 2) : rows;
    offsetInBlock += planeRows * stride;
  }
  if (info.swapChroma) {
    std::swap(layout->plane[1], layout->plane[2]);
    std::swap(layout->stride[1], layout->stride[2]);
  }
  return true;
}

namespace {

// Grey, full range as cameras give it, to limited-range luma (16 + 219/255 y, rounded) and neutral
// chroma. 16-bit products with a high-half multiply for the division, so the loop vectorises.
void ConvertGrayToI420(const uint8_t* gray, int64_t stride, int width, int height,
                       uint8_t* const dst[3], const int dstStride[3]) {
  for (int row = 0; row < height; ++row) {
    const uint8_t* in = gray + row * stride;
    uint8_t* out = dst[0] + static_cast<int64_t>(row) * dstStride[0];
    for (int x = 0; x < width; ++x) {
      const uint16_t scaled = static_cast<uint16_t>(in[x] * 219 + 128);
      out[x] = static_cast<uint8_t>(16 + ((uint32_t{scaled} * 257) >> 16));
    }
  }
  const size_t chroma = static_cast<size_t>(dstStride[1]) * (height / 2);
  std::memset(dst[1], 128, chroma);
  std::memset(dst[2], 128, chroma);
}

// The formats with a converter of their own at the capture's size; false for the others. libyuv's
// rows read no byte beyond a row's width (its SIMD loops finish the last pixels through a copy),
// so they run on the producer's memory, which may end where a page does.
bool ConvertAtSameSize(PixelFormat format, const PictureLayout& in, int width, int height,
                       uint8_t* const dst[3], const int dstStride[3]) {
  const uint8_t* p0 = in.plane[0];
  const int s0 = in.stride[0];
  int result = 0;
  switch (format) {
    case PixelFormat::NV12:
      result = libyuv::NV12ToI420(p0, s0, in.plane[1], in.stride[1], dst[0], dstStride[0], dst[1],
                                  dstStride[1], dst[2], dstStride[2], width, height);
      break;
    case PixelFormat::NV21:
      result = libyuv::NV21ToI420(p0, s0, in.plane[1], in.stride[1], dst[0], dstStride[0], dst[1],
                                  dstStride[1], dst[2], dstStride[2], width, height);
      break;
    case PixelFormat::YUY2:
      result = libyuv::YUY2ToI420(p0, s0, dst[0], dstStride[0], dst[1], dstStride[1], dst[2],
                                  dstStride[2], width, height);
      break;
    case PixelFormat::YVYU:
      // YUY2 with U and V in each other's place.
      result = libyuv::YUY2ToI420(p0, s0, dst[0], dstStride[0], dst[2], dstStride[2], dst[1],
                                  dstStride[1], width, height);
      break;
    case PixelFormat::UYVY:
      result = libyuv::UYVYToI420(p0, s0, dst[0], dstStride[0], dst[1], dstStride[1], dst[2],
                                  dstStride[2], width, height);
      break;
    case PixelFormat::RGB:
      // libyuv names bytes by a little-endian word: its RAW is R, G, B in memory.
      result = libyuv::RAWToI420(p0, s0, dst[0], dstStride[0], dst[1], dstStride[1], dst[2],
                                 dstStride[2], width, height);
      break;
    case PixelFormat::BGR:
      result = libyuv::RGB24ToI420(p0, s0, dst[0], dstStride[0], dst[1], dstStride[1], dst[2],
                                   dstStride[2], width, height);
      break;
    case PixelFormat::GRAY8:
      ConvertGrayToI420(p0, s0, width, height, dst, dstStride);
      break;
    default:
      return false;
  }
  return result == 0;
}

}  // namespace

PictureConverter::~PictureConverter() { sws_freeContext(scaler_); }

bool PictureConverter::convert(PixelFormat format, int width, int height, const PictureLayout& in,
                               int outWidth, int outHeight, media::Frame* out, std::string* error) {
  if (outWidth <= 0 || outHeight <= 0 || outWidth % 2 || outHeight % 2) {
    *error = "output size " + std::to_string(outWidth) + "x" + std::to_string(outHeight) +
             " is not a positive even size";
    return false;
  }
  const FormatInfo& info = Info(format);
  const size_t lumaSize = static_cast<size_t>(outWidth) * outHeight;
  const size_t chromaSize = lumaSize / 4;
  out->width = outWidth;
  out->height = outHeight;
  out->y.resize(lumaSize);
  out->u.resize(chromaSize);
  out->v.resize(chromaSize);
  uint8_t* dst[3] = {out->y.data(), out->u.data(), out->v.data()};
  const int dstStride[3] = {outWidth, outWidth / 2, outWidth / 2};

  if (info.av == AV_PIX_FMT_YUV420P && width == outWidth && height == outHeight) {
    // Already I420 at the right size: rows are copied as they are.
    for (int p = 0; p < 3; ++p) {
      const int rows = p == 0 ? height : height / 2;
      for (int r = 0; r < rows; ++r) {
        std::memcpy(dst[p] + static_cast<size_t>(r) * dstStride[p],
                    in.plane[p] + static_cast<size_t>(r) * in.stride[p], dstStride[p]);
      }
    }
    return true;
  }
  Rgb32Order order;
  if (Rgb32OrderOf(format, &order) && width == outWidth && height == outHeight) {
    // Straight from the producer's rows: the converter reads no byte beyond a row.
    ConvertRgb32ToI420(order, in.plane[0], in.stride[0], width, height, dst[0], dst[1], dst[2]);
    return true;
  }
  if (width == outWidth && height == outHeight &&
      ConvertAtSameSize(format, in, width, height, dst, dstStride)) {
    return true;
  }
  scaler_ = sws_getCachedContext(scaler_, width, height, info.av, outWidth, outHeight,
                                 AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr) {
    *error = std::string("no scaler from ") + info.name + " " + std::to_string(width) + "x" +
             std::to_string(height) + " to I420 " + std::to_string(outWidth) + "x" +
             std::to_string(outHeight);
    return false;
  }
  // libswscale reads and writes whole vectors and may look at a row beyond the last: it works on
  // copies with room to spare, never on the producer's memory (which may end where a page does)
  // or on the tight planes of `out`.
  const uint8_t* src[4] = {};
  int srcStride[4] = {};
  for (int p = 0; p < info.planes; ++p) {
    int64_t rowBytes = 0, rows = 0;
    PlaneShape(info, p, width, height, &rowBytes, &rows);
    srcStride[p] = static_cast<int>(RoundUp(rowBytes, kScalerAlign));
    std::vector<uint8_t>& copy = input_[p];
    copy.resize(static_cast<size_t>(srcStride[p]) * (rows + kScalerSpareRows));
    for (int64_t r = 0; r < rows; ++r) {
      std::memcpy(copy.data() + r * srcStride[p], in.plane[p] + r * in.stride[p], rowBytes);
    }
    src[p] = copy.data();
  }
  uint8_t* scaled[4] = {};
  int scaledStride[4] = {};
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? outHeight : outHeight / 2;
    scaledStride[p] = static_cast<int>(RoundUp(dstStride[p], kScalerAlign));
    output_[p].resize(static_cast<size_t>(scaledStride[p]) * (rows + kScalerSpareRows));
    scaled[p] = output_[p].data();
  }
  if (sws_scale(scaler_, src, srcStride, 0, height, scaled, scaledStride) <= 0) {
    *error = "the scaler failed";
    return false;
  }
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? outHeight : outHeight / 2;
    for (int r = 0; r < rows; ++r) {
      std::memcpy(dst[p] + static_cast<size_t>(r) * dstStride[p],
                  scaled[p] + static_cast<size_t>(r) * scaledStride[p], dstStride[p]);
    }
  }
  return true;
}

}  // namespace avf::pipewire
