// FFmpeg's H.264 decoder behind a small interface: one access unit in, zero or more pictures out,
// each converted to tightly packed RGBA. Used by the host's video decoder and by the benchmark's
// decode-only reference, so both decode the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace browser {

struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes, top row first
};

class H264Decoder {
 public:
  ~H264Decoder();
  // `threads` is the number of slice threads (1 = decode on the calling thread only).
  static std::unique_ptr<H264Decoder> Create(int threads, std::string* error);

  // Decodes one access unit in start-code form and calls `on_frame` for every picture that comes
  // out. False on a decoding error, with error() saying why.
  bool Decode(const uint8_t* data, size_t size,
              const std::function<void(const AVFrame&)>& on_frame);
  // Drains the pictures still inside the decoder.
  bool Flush(const std::function<void(const AVFrame&)>& on_frame);
  const std::string& error() const { return error_; }

 private:
  H264Decoder() = default;
  bool Receive(const std::function<void(const AVFrame&)>& on_frame);

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::string error_;
};

// Converts decoded pictures to RGBA, reusing its conversion context while the format stays.
class RgbaConverter {
 public:
  RgbaConverter() = default;
  ~RgbaConverter();
  RgbaConverter(const RgbaConverter&) = delete;
  RgbaConverter& operator=(const RgbaConverter&) = delete;
  // Resizes `out` as needed. False when the picture's pixel format cannot be converted.
  bool Convert(const AVFrame& frame, RgbaPicture* out);

 private:
  SwsContext* sws_ = nullptr;
  int width_ = 0, height_ = 0, format_ = -1;
};

}  // namespace browser
