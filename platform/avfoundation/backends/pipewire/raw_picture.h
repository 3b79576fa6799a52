// Raw pictures as a PipeWire video node hands them over: the pixel formats we take, where each
// plane of a picture lies in the node's buffer (checked against the buffer's bounds, since the
// geometry comes from another process), and the conversion to I420 at the size a capture asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "media/frame.h"
#include "platform/avfoundation/backends/pipewire/buffer_block.h"

struct SwsContext;

namespace avf::pipewire {

// In the byte order of the names (RGBx: R, G, B, then an unused byte), as PipeWire names them.
enum class PixelFormat {
  I420,
  YV12,
  NV12,
  NV21,
  YUY2,
  UYVY,
  YVYU,
  RGBx,
  BGRx,
  xRGB,
  xBGR,
  RGBA,
  BGRA,
  ARGB,
  ABGR,
  RGB,
  BGR,
  GRAY8,
};

// Every format above, in the order we prefer them when a node offers several (those that need
// the least work first).
const std::vector<PixelFormat>& AllPixelFormats();
const char* PixelFormatName(PixelFormat format);
// libswscale's name for the format's layout (YV12: I420's, its chroma planes swapped).
AVPixelFormat LibswscaleFormat(PixelFormat format);

// Where the planes of one picture are.
struct PictureLayout {
  int planes = 0;
  const uint8_t* plane[3] = {};
  int stride[3] = {};
};

// Finds the planes of a `width` x `height` picture in `format`. A buffer holds either all planes
// in its first block (one after another, each row `stride` bytes apart, or when no stride is given
// at the default GStreamer-style alignment of 4 bytes), or one plane per block. False with `error`
// set when a plane would reach beyond the valid bytes of its block, a stride is shorter than a row,
// a block is not mapped, or the size is not positive.
bool LocatePlanes(PixelFormat format, int width, int height, const std::vector<BufferBlock>& blocks,
                  PictureLayout* layout, std::string* error);

// Converts pictures to tightly packed I420 of any even size (scaling when the sizes differ).
// Keeps its scaler between calls while the formats and sizes stay the same.
class PictureConverter {
 public:
  PictureConverter() = default;
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // `out` is resized to `outWidth` x `outHeight` (positive, even). False with `error` set when
  // the scaler cannot be made.
  bool convert(PixelFormat format, int width, int height, const PictureLayout& in, int outWidth,
               int outHeight, media::Frame* out, std::string* error);

 private:
  SwsContext* scaler_ = nullptr;
  std::vector<uint8_t> input_[3], output_[3];  // the scaler's padded copies
};

}  // namespace avf::pipewire
