// Writes dequeued pictures: a Y4M video of every picture (scaled to the first picture's size when
// the size changes) and PNG snapshots.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <CoreVideo/CoreVideo.h>

namespace camera_client {

// Converts a pixel buffer (4:2:0 planar, 32ARGB, 32BGRA or 2vuy) to tightly packed I420 of
// width x height (scaling when the sizes differ) at the start of `out`, which keeps some slack
// behind the picture. False for another format.
bool PixelBufferToI420(CVPixelBufferRef buffer, int width, int height, std::vector<uint8_t>* out);
// The same to packed RGB, 3 bytes per pixel, at the buffer's own size (with slack behind).
bool PixelBufferToRGB(CVPixelBufferRef buffer, std::vector<uint8_t>* out);

class Y4MWriter {
 public:
  ~Y4MWriter();
  // False with `error` when the file cannot be created.
  bool Open(const std::string& path, std::string* error);
  // The first picture fixes the stream's size. False on a write or conversion failure.
  bool Write(CVPixelBufferRef buffer);
  int64_t frames() const { return frames_; }

 private:
  FILE* file_ = nullptr;
  int width_ = 0, height_ = 0;
  int64_t frames_ = 0;
  std::vector<uint8_t> scratch_;
};

// Writes the picture as an 8-bit RGB PNG. False on failure.
bool WritePNG(CVPixelBufferRef buffer, const std::string& path);

}  // namespace camera_client
