// The picture pipeline: one of the plug-in's pictures into the format and size a reader agreed
// to, in one pass, straight into the reader's buffer. A picture already in that format and size
// is copied; any other is scaled with its aspect kept (black bars around it: a portrait phone in
// a landscape format is pillar-boxed) and converted by swscale.
#pragma once

#include <cstddef>
#include <cstdint>

#include <CoreVideo/CoreVideo.h>

#include "hosts/pipewire_camera/video_layout.h"

struct SwsContext;

namespace pipewire_camera {

// Where a picture goes inside a frame: its aspect kept, centred, on even pixels.
struct Placement {
  uint32_t x = 0, y = 0, width = 0, height = 0;

  bool operator==(const Placement& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
};

Placement FitInside(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t frameWidth,
                    uint32_t frameHeight);

class PictureWriter {
 public:
  // Room a destination needs past the picture's own bytes: swscale's SIMD writers may run up to
  // 16 pixels past a row whose width is no multiple of 16.
  static constexpr size_t kSlack = 16 * 4;

  PictureWriter() = default;
  ~PictureWriter();
  PictureWriter(const PictureWriter&) = delete;
  PictureWriter& operator=(const PictureWriter&) = delete;

  // Writes `picture` into `destination` (capacity bytes, at least target.size + kSlack) laid out
  // as `target`. False when the picture's pixel format is not one the node knows, or it cannot
  // be read or converted; nothing is promised about the destination then.
  bool Write(CVPixelBufferRef picture, const VideoLayout& target, uint8_t* destination,
             size_t capacity);

 private:
  bool Scale(CVPixelBufferRef picture, const VideoLayout& source, const VideoLayout& target,
             const Placement& placement, uint8_t* destination);

  // What the swscale context was made for; another picture or target makes a new one.
  struct ScaleKey {
    int from = -1, to = -1;
    uint32_t sourceWidth = 0, sourceHeight = 0, width = 0, height = 0;
    bool sourceFull = false, targetFull = false;
    bool operator==(const ScaleKey& o) const {
      return from == o.from && to == o.to && sourceWidth == o.sourceWidth &&
             sourceHeight == o.sourceHeight && width == o.width && height == o.height &&
             sourceFull == o.sourceFull && targetFull == o.targetFull;
    }
  };

  SwsContext* sws_ = nullptr;
  ScaleKey key_;
};

// Paints everything of `destination` (laid out as `target`) outside `placement` black.
void FillOutside(const VideoLayout& target, const Placement& placement, uint8_t* destination);

}  // namespace pipewire_camera
