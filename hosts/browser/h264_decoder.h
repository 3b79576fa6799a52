// FFmpeg's H.264 decoder behind a small interface: one access unit in, zero or more pictures out,
// each converted to tightly packed RGBA or BGRA. Used by the host's video decoder and by the
// benchmark's decode-only reference, so both decode the same way.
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

// The order of the four bytes of a pixel.
enum class PixelOrder { kRgba, kBgra };

struct Picture {
  int width = 0;
  int height = 0;
  PixelOrder order = PixelOrder::kRgba;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes, top row first
};

class H264Decoder {
 public:
  // The two calls into FFmpeg's decoding API; a test replaces them to script FFmpeg's answers.
  struct Api {
    std::function<int(AVCodecContext*, const AVPacket*)> send_packet;
    std::function<int(AVCodecContext*, AVFrame*)> receive_frame;
  };
  enum class Result {
    kDecoded,  // the access unit went in; its pictures, if any, went to `on_frame`
    kSkipped,  // it could not be decoded, or came before the key frame that follows such a one
    kFailed,   // FFmpeg itself cannot go on; error() says why
  };
  using FrameSink = std::function<void(const AVFrame&)>;

  ~H264Decoder();
  // `threads` is the number of slice threads (1 = decode on the calling thread only). Calls that
  // `api` leaves empty go to FFmpeg.
  static std::unique_ptr<H264Decoder> Create(int threads, std::string* error, Api api = {});

  // Decodes one access unit in start-code form and calls `on_frame` for every picture that comes
  // out. After an access unit FFmpeg cannot decode, the ones up to the next key frame (IDR) are
  // skipped: they would only show a broken picture.
  Result Decode(const uint8_t* data, size_t size, const FrameSink& on_frame);
  // Drains the pictures still inside the decoder.
  Result Flush(const FrameSink& on_frame);
  const std::string& error() const { return error_; }

 private:
  H264Decoder() = default;
  // Takes every picture FFmpeg has ready.
  Result Receive(const FrameSink& on_frame);
  // Classifies a failed call: kFailed when FFmpeg cannot go on, else kSkipped (and the decoder
  // waits for the next key frame).
  Result OnError(const char* call, int code);

  Api api_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool awaiting_key_frame_ = false;
  std::string error_;
};

// True when the access unit (start-code form) holds an IDR slice.
bool HasIdrSlice(const uint8_t* data, size_t size);

// Converts decoded pictures to four bytes a pixel in one order, reusing its conversion context
// while the format stays. A picture can be converted whole or in bands of rows, so that each band
// is still in the cache when it is copied on.
class PictureConverter {
 public:
  explicit PictureConverter(PixelOrder order = PixelOrder::kRgba) : order_(order) {}
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;
  // False for pictures no converter can take (a pixel format swscale does not read, no size).
  static bool CanConvert(const AVFrame& frame);
  // Resizes `out` as needed. False when the picture's pixel format cannot be converted.
  bool Convert(const AVFrame& frame, Picture* out);
  // Calls `sink` for consecutive bands of about `band_rows` rows from the top, each converted into
  // memory of the converter's own (rows of width * 4 bytes, tightly packed); the whole picture is
  // one band where its format cannot be split. False when the picture cannot be converted or
  // `sink` returns false.
  using BandSink = std::function<bool(int first_row, int rows, const uint8_t* pixels)>;
  bool ConvertInBands(const AVFrame& frame, int band_rows, const BandSink& sink);
  PixelOrder order() const { return order_; }

 private:
  // (Re)makes the conversion context for the picture's size and format.
  bool Prepare(const AVFrame& frame);
  // Converts rows [first_row, first_row + rows) into `dst`, `dst_stride` bytes a row.
  bool ConvertRows(const AVFrame& frame, int first_row, int rows, uint8_t* dst, int dst_stride);

  PixelOrder order_;
  SwsContext* sws_ = nullptr;
  int width_ = 0, height_ = 0, format_ = -1;
  // Bands start on multiples of this many rows; 0 when the format is converted whole only.
  int band_alignment_ = 0;
  std::vector<uint8_t> band_;
};

}  // namespace browser
