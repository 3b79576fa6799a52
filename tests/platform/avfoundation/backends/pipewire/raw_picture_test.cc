// Finding the planes of raw pictures in PipeWire buffers, and converting them to I420.
#include "platform/avfoundation/backends/pipewire/raw_picture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "media/pattern.h"

namespace avf::pipewire {
namespace {

struct Packing {
  AVPixelFormat av;
  bool swapChroma;
  int planes;
};

Packing PackingOf(PixelFormat f) {
  switch (f) {
    case PixelFormat::I420:
      return {AV_PIX_FMT_YUV420P, false, 3};
    case PixelFormat::YV12:
      return {AV_PIX_FMT_YUV420P, true, 3};
    case PixelFormat::NV12:
      return {AV_PIX_FMT_NV12, false, 2};
    case PixelFormat::NV21:
      return {AV_PIX_FMT_NV21, false, 2};
    case PixelFormat::YUY2:
      return {AV_PIX_FMT_YUYV422, false, 1};
    case PixelFormat::UYVY:
      return {AV_PIX_FMT_UYVY422, false, 1};
    case PixelFormat::YVYU:
      return {AV_PIX_FMT_YVYU422, false, 1};
    case PixelFormat::RGBx:
      return {AV_PIX_FMT_RGB0, false, 1};
    case PixelFormat::BGRx:
      return {AV_PIX_FMT_BGR0, false, 1};
    case PixelFormat::xRGB:
      return {AV_PIX_FMT_0RGB, false, 1};
    case PixelFormat::xBGR:
      return {AV_PIX_FMT_0BGR, false, 1};
    case PixelFormat::RGBA:
      return {AV_PIX_FMT_RGBA, false, 1};
    case PixelFormat::BGRA:
      return {AV_PIX_FMT_BGRA, false, 1};
    case PixelFormat::ARGB:
      return {AV_PIX_FMT_ARGB, false, 1};
    case PixelFormat::ABGR:
      return {AV_PIX_FMT_ABGR, false, 1};
    case PixelFormat::RGB:
      return {AV_PIX_FMT_RGB24, false, 1};
    case PixelFormat::BGR:
      return {AV_PIX_FMT_BGR24, false, 1};
    case PixelFormat::GRAY8:
      return {AV_PIX_FMT_GRAY8, false, 1};
  }
  return {AV_PIX_FMT_NONE, false, 0};
}

// Picture `index` of the pattern in `format`, its planes `strides` bytes per row, one after the
// other (chroma after an even number of luma rows), `lead` bytes into the memory.
std::vector<uint8_t> Packed(PixelFormat format, int64_t index, int w, int h, const int strides[3],
                            size_t lead, std::vector<size_t>* planeOffsets) {
  media::Frame frame;
  media::DrawTestPattern(index, w, h, &frame);
  const Packing p = PackingOf(format);
  std::vector<size_t> offsets;
  size_t at = lead;
  for (int i = 0; i < p.planes; ++i) {
    offsets.push_back(at);
    const int rows = i == 0 ? (p.planes > 1 ? (h + 1) / 2 * 2 : h) : (h + 1) / 2;
    at += size_t(rows) * strides[i];
  }
  std::vector<uint8_t> memory(at + 64, 0xAB);
  uint8_t* dst[4] = {};
  int dstStride[4] = {};
  for (int i = 0; i < p.planes; ++i) {
    dst[i] = memory.data() + offsets[i];
    dstStride[i] = strides[i];
  }
  if (p.swapChroma) {
    std::swap(dst[1], dst[2]);
    std::swap(dstStride[1], dstStride[2]);
  }
  SwsContext* sws =
      sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, p.av, SWS_POINT, nullptr, nullptr, nullptr);
  const uint8_t* src[3] = {frame.y.data(), frame.u.data(), frame.v.data()};
  const int srcStride[3] = {w, w / 2, w / 2};
  sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
  sws_freeContext(sws);
  *planeOffsets = offsets;
  return memory;
}

int RowBytes(PixelFormat f, int w) {
  switch (PackingOf(f).av) {
    case AV_PIX_FMT_YUYV422:
    case AV_PIX_FMT_UYVY422:
    case AV_PIX_FMT_YVYU422:
      return w * 2;
    case AV_PIX_FMT_RGB24:
    case AV_PIX_FMT_BGR24:
      return w * 3;
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21:
    case AV_PIX_FMT_GRAY8:
      return w;
    default:
      return w * 4;
  }
}

// Mean absolute differences of the luma and of the chroma planes.
double LumaDifference(const media::Frame& a, const media::Frame& b) {
  double sum = 0;
  for (size_t i = 0; i < a.y.size(); ++i) sum += std::abs(int(a.y[i]) - int(b.y[i]));
  return sum / double(a.y.size());
}
double ChromaDifference(const media::Frame& a, const media::Frame& b) {
  double sum = 0;
  for (size_t i = 0; i < a.u.size(); ++i) {
    sum += std::abs(int(a.u[i]) - int(b.u[i])) + std::abs(int(a.v[i]) - int(b.v[i]));
  }
  return sum / double(a.u.size());
}

// Picture 4321 packed in `packed`, read back as `readAs`.
media::Frame RoundTrip(PixelFormat packed, PixelFormat readAs, int w, int h) {
  const Packing p = PackingOf(packed);
  // Rows padded to 64 bytes, as many producers do.
  const int luma = (RowBytes(packed, w) + 63) / 64 * 64;
  const int strides[3] = {luma, p.planes == 3 ? luma / 2 : luma, luma / 2};
  std::vector<size_t> offsets;
  std::vector<uint8_t> memory = Packed(packed, 4321, w, h, strides, 128, &offsets);
  BufferBlock block;
  block.data = memory.data();
  block.maxsize = memory.size();
  block.offset = 128;
  block.size = memory.size() - 128 - 64;
  block.stride = luma;
  PictureLayout layout;
  std::string error;
  media::Frame out;
  EXPECT_TRUE(LocatePlanes(readAs, w, h, {block}, &layout, &error)) << error;
  PictureConverter converter;
  EXPECT_TRUE(converter.convert(readAs, w, h, layout, w, h, &out, &error)) << error;
  return out;
}

TEST(RawPicture, EveryFormatComesOutAsTheSamePicture) {
  const int w = 320, h = 240;
  media::Frame original;
  media::DrawTestPattern(4321, w, h, &original);
  for (PixelFormat format : AllPixelFormats()) {
    SCOPED_TRACE(PixelFormatName(format));
    const media::Frame out = RoundTrip(format, format, w, h);
    ASSERT_EQ(out.y.size(), original.y.size());
    EXPECT_EQ(media::ReadFrameNumberFromLuma(out.y.data(), w, h, w), 4321);
    // Through RGB the picture loses a little to rounding and chroma subsampling (about 4 levels
    // of luma, 10 of chroma); a misplaced plane or swapped colours lose far more (below).
    EXPECT_LT(LumaDifference(out, original), 6.0);
    if (format != PixelFormat::GRAY8) {
      EXPECT_LT(ChromaDifference(out, original), 14.0);
    }
  }
  // The same bounds catch colours read in the wrong order, and chroma planes taken for each other.
  EXPECT_GT(ChromaDifference(RoundTrip(PixelFormat::BGRx, PixelFormat::RGBx, w, h), original),
            28.0);
  EXPECT_GT(ChromaDifference(RoundTrip(PixelFormat::NV12, PixelFormat::NV21, w, h), original),
            28.0);
  EXPECT_GT(ChromaDifference(RoundTrip(PixelFormat::YUY2, PixelFormat::UYVY, w, h), original),
            28.0);
}

// Every format but I420 and YV12 (copied) has a converter of its own at the same size: ours for
// four-byte RGB and grey, libyuv's for the others. Against libswscale on the same bytes: luma
// within one level (8-bit coefficients against its 15-bit ones; the YUV formats' luma is copied),
// chroma the plain mean of each 2x2 block (or of two rows) where libswscale filters a little
// wider, so only the cells' edges differ; flat colours come out as libswscale gives them, within
// one level.
TEST(RawPicture, SameSizeConvertersMatchLibswscale) {
  const int w = 320, h = 240;
  for (PixelFormat format : AllPixelFormats()) {
    if (format == PixelFormat::I420 || format == PixelFormat::YV12) continue;
    SCOPED_TRACE(PixelFormatName(format));
    const Packing packing = PackingOf(format);
    const int rowBytes = RowBytes(format, w);
    const int strides[3] = {rowBytes + 64, rowBytes + 64, 0};
    std::vector<size_t> offsets;
    std::vector<uint8_t> memory = Packed(format, 777, w, h, strides, 0, &offsets);
    // Flat colours in the last rows of the RGB formats: black, white, grey, red, green, blue,
    // yellow, a skin tone.
    const uint8_t colours[8][3] = {{0, 0, 0},   {255, 255, 255}, {128, 128, 128}, {255, 0, 0},
                                   {0, 255, 0}, {0, 0, 255},     {255, 255, 0},   {224, 172, 105}};
    const int pixelBytes = rowBytes / w;
    const bool rgb = pixelBytes >= 3;
    for (int row = h - 8; rgb && row < h; ++row) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* c = colours[x * 8 / w];
        uint8_t rgba[4] = {c[0], c[1], c[2], 0x55};
        uint8_t* px = memory.data() + size_t(row) * strides[0] + size_t(x) * pixelBytes;
        // Where each byte goes, from the format's libswscale name.
        switch (packing.av) {
          case AV_PIX_FMT_RGB0:
          case AV_PIX_FMT_RGBA:
            px[0] = rgba[0], px[1] = rgba[1], px[2] = rgba[2], px[3] = rgba[3];
            break;
          case AV_PIX_FMT_BGR0:
          case AV_PIX_FMT_BGRA:
            px[0] = rgba[2], px[1] = rgba[1], px[2] = rgba[0], px[3] = rgba[3];
            break;
          case AV_PIX_FMT_0RGB:
          case AV_PIX_FMT_ARGB:
            px[0] = rgba[3], px[1] = rgba[0], px[2] = rgba[1], px[3] = rgba[2];
            break;
          case AV_PIX_FMT_RGB24:
            px[0] = rgba[0], px[1] = rgba[1], px[2] = rgba[2];
            break;
          case AV_PIX_FMT_BGR24:
            px[0] = rgba[2], px[1] = rgba[1], px[2] = rgba[0];
            break;
          default:
            px[0] = rgba[3], px[1] = rgba[2], px[2] = rgba[1], px[3] = rgba[0];
            break;
        }
      }
    }
    BufferBlock block{memory.data(), memory.size(), 0, memory.size(), strides[0]};
    PictureLayout layout;
    std::string error;
    media::Frame ours;
    ASSERT_TRUE(LocatePlanes(format, w, h, {block}, &layout, &error)) << error;
    PictureConverter converter;
    ASSERT_TRUE(converter.convert(format, w, h, layout, w, h, &ours, &error)) << error;

    media::Frame theirs;
    theirs.y.resize(size_t(w) * h);
    theirs.u.resize(size_t(w) * h / 4);
    theirs.v.resize(size_t(w) * h / 4);
    std::vector<uint8_t> padded(memory.size() + size_t(strides[0]) * 4);
    std::copy(memory.begin(), memory.end(), padded.begin());
    SwsContext* sws = sws_getContext(w, h, packing.av, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    const uint8_t* src[4] = {padded.data(), padded.data() + (offsets.size() > 1 ? offsets[1] : 0)};
    const int srcStride[4] = {strides[0], strides[1]};
    uint8_t* dst[4] = {theirs.y.data(), theirs.u.data(), theirs.v.data()};
    const int dstStride[4] = {w, w / 2, w / 2};
    sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);

    int lumaWorst = 0;
    for (size_t i = 0; i < ours.y.size(); ++i) {
      lumaWorst = std::max(lumaWorst, std::abs(int(ours.y[i]) - int(theirs.y[i])));
    }
    EXPECT_LE(lumaWorst, 1);
    EXPECT_LT(ChromaDifference(ours, theirs), 1.0);
    EXPECT_EQ(media::ReadFrameNumberFromLuma(ours.y.data(), w, h, w), 777);
    // The flat colours, away from the edges between them.
    for (int c = 0; rgb && c < 8; ++c) {
      const size_t at = size_t(h / 2 - 2) * (w / 2) + size_t(c * w / 16 + w / 32);
      EXPECT_NEAR(ours.u[at], theirs.u[at], 1) << "colour " << c;
      EXPECT_NEAR(ours.v[at], theirs.v[at], 1) << "colour " << c;
      const size_t luma = size_t(h - 2) * w + size_t(c * w / 8 + w / 16);
      EXPECT_NEAR(ours.y[luma], theirs.y[luma], 1) << "colour " << c;
    }
  }
}

// A producer's picture may end where its mapping does: no converter reads past the last row's
// last byte. The picture is placed so that it ends right before an inaccessible page, at a width
// that leaves every SIMD loop a remainder.
TEST(RawPicture, SameSizeConvertersStayInsideThePicture) {
  const int w = 322, h = 66;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  for (PixelFormat format : AllPixelFormats()) {
    SCOPED_TRACE(PixelFormatName(format));
    const Packing packing = PackingOf(format);
    const int luma = RowBytes(format, w);
    const int strides[3] = {luma, packing.planes == 3 ? luma / 2 : luma, luma / 2};
    std::vector<size_t> offsets;
    std::vector<uint8_t> picture = Packed(format, 9, w, h, strides, 0, &offsets);
    const size_t bytes = picture.size() - 64;  // Packed leaves 64 spare bytes
    const size_t span = (bytes + page - 1) / page * page;
    void* mapping =
        mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    uint8_t* base = static_cast<uint8_t*>(mapping);
    ASSERT_EQ(mprotect(base + span, page, PROT_NONE), 0);
    uint8_t* at = base + span - bytes;
    std::memcpy(at, picture.data(), bytes);
    BufferBlock block{at, bytes, 0, bytes, luma};
    PictureLayout layout;
    std::string error;
    media::Frame out;
    PictureConverter converter;
    ASSERT_TRUE(LocatePlanes(format, w, h, {block}, &layout, &error)) << error;
    EXPECT_TRUE(converter.convert(format, w, h, layout, w, h, &out, &error)) << error;
    EXPECT_EQ(media::ReadFrameNumberFromLuma(out.y.data(), w, h, w), 9);
    munmap(mapping, span + page);
  }
}

TEST(RawPicture, PlanesInBlocksOfTheirOwnAndDefaultStrides) {
  const int w = 176, h = 144;
  // No stride given: rows are 4-byte aligned; here the chroma rows (88 bytes) need no padding.
  const int strides[3] = {176, 88, 88};
  std::vector<size_t> offsets;
  std::vector<uint8_t> memory = Packed(PixelFormat::I420, 77, w, h, strides, 0, &offsets);
  BufferBlock whole{memory.data(), memory.size(), 0, memory.size(), 0};
  PictureLayout layout;
  std::string error;
  ASSERT_TRUE(LocatePlanes(PixelFormat::I420, w, h, {whole}, &layout, &error)) << error;
  EXPECT_EQ(layout.plane[1], memory.data() + offsets[1]);
  EXPECT_EQ(layout.plane[2], memory.data() + offsets[2]);
  EXPECT_EQ(layout.stride[1], 88);

  // The same planes, each in its own block with its own stride.
  std::vector<BufferBlock> blocks;
  for (int i = 0; i < 3; ++i) {
    blocks.push_back(BufferBlock{memory.data() + offsets[i], memory.size() - offsets[i], 0,
                                 size_t(i == 0 ? 176 * 144 : 88 * 72), strides[i]});
  }
  ASSERT_TRUE(LocatePlanes(PixelFormat::I420, w, h, blocks, &layout, &error)) << error;
  PictureConverter converter;
  media::Frame out;
  ASSERT_TRUE(converter.convert(PixelFormat::I420, w, h, layout, w, h, &out, &error));
  EXPECT_EQ(media::ReadFrameNumberFromLuma(out.y.data(), w, h, w), 77);
}

TEST(RawPicture, ScalesToTheCaptureSize) {
  const int strides[3] = {640 * 4, 0, 0};
  std::vector<size_t> offsets;
  std::vector<uint8_t> memory = Packed(PixelFormat::BGRx, 9, 640, 480, strides, 0, &offsets);
  BufferBlock block{memory.data(), memory.size(), 0, 640u * 4 * 480, 640 * 4};
  PictureLayout layout;
  std::string error;
  ASSERT_TRUE(LocatePlanes(PixelFormat::BGRx, 640, 480, {block}, &layout, &error));
  PictureConverter converter;
  media::Frame out;
  ASSERT_TRUE(converter.convert(PixelFormat::BGRx, 640, 480, layout, 320, 240, &out, &error));
  EXPECT_EQ(out.width, 320);
  EXPECT_EQ(out.height, 240);
  EXPECT_EQ(out.y.size(), 320u * 240);
  EXPECT_EQ(out.u.size(), 160u * 120);
  EXPECT_EQ(media::ReadFrameNumberFromLuma(out.y.data(), 320, 240, 320), 9);
  EXPECT_FALSE(converter.convert(PixelFormat::BGRx, 640, 480, layout, 321, 240, &out, &error));
}

TEST(RawPicture, GeometryOutsideTheBufferIsRefused) {
  std::vector<uint8_t> memory(4096, 0);
  const uint8_t* m = memory.data();
  const struct {
    const char* what;
    PixelFormat format;
    int w, h;
    std::vector<BufferBlock> blocks;
  } cases[] = {
      {"one byte short", PixelFormat::BGRx, 32, 32, {{m, 4096, 0, 4095, 128}}},
      {"valid bytes beyond the mapping", PixelFormat::BGRx, 32, 32, {{m, 4095, 0, 4096, 128}}},
      {"offset beyond the mapping", PixelFormat::GRAY8, 8, 8, {{m, 4096, 5000, 64, 8}}},
      {"offset near the end", PixelFormat::GRAY8, 8, 8, {{m, 4096, 4090, 64, 8}}},
      {"stride shorter than a row", PixelFormat::RGB, 32, 8, {{m, 4096, 0, 4096, 95}}},
      {"negative stride", PixelFormat::GRAY8, 8, 8, {{m, 4096, 0, 4096, -8}}},
      {"huge stride", PixelFormat::GRAY8, 8, 8, {{m, 4096, 0, 4096, int64_t{1} << 40}}},
      {"chroma past the end", PixelFormat::I420, 64, 64, {{m, 4096, 0, 4096, 64}}},
      {"no memory", PixelFormat::GRAY8, 8, 8, {{nullptr, 4096, 0, 4096, 8}}},
      {"no blocks", PixelFormat::GRAY8, 8, 8, {}},
      {"zero width", PixelFormat::GRAY8, 0, 8, {{m, 4096, 0, 4096, 8}}},
      {"huge size", PixelFormat::GRAY8, 1 << 20, 1 << 20, {{m, 4096, 0, 4096, 0}}},
      {"offset wraps", PixelFormat::GRAY8, 8, 8, {{m, 4096, UINT64_MAX - 8, 64, 8}}},
      {"second plane block short",
       PixelFormat::NV12,
       16,
       16,
       {{m, 4096, 0, 256, 16}, {m, 4096, 0, 100, 16}}},
  };
  for (const auto& c : cases) {
    PictureLayout layout;
    std::string error;
    EXPECT_FALSE(LocatePlanes(c.format, c.w, c.h, c.blocks, &layout, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // Exactly enough is enough.
  PictureLayout layout;
  std::string error;
  EXPECT_TRUE(LocatePlanes(PixelFormat::BGRx, 32, 32, {{m, 4096, 0, 4096, 128}}, &layout, &error));
  EXPECT_TRUE(LocatePlanes(PixelFormat::GRAY8, 8, 8, {{m, 4096, 4032, 64, 8}}, &layout, &error));
}

}  // namespace
}  // namespace avf::pipewire
