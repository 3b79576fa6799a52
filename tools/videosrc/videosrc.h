// Video for the simulators, benchmarks and tests: a moving test pattern that carries its frame
// number, frames decoded from any video file, x264 encoding to H.264 access units, and reading the
// frame number back out of a decoded picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace videosrc {

// One picture in planar YUV 4:2:0 (I420), tightly packed: y is width*height bytes, u and v are
// ((width+1)/2)*((height+1)/2) bytes each.
struct Frame {
  int width = 0;
  int height = 0;
  int64_t index = 0;  // frame number, counted from 0
  std::vector<uint8_t> y, u, v;
};

// Number of bits of the frame number drawn into the pattern (the number wraps at 2^kFrameBits).
inline constexpr int kFrameBits = 16;

// Draws frame `index` of the test pattern: a moving background, and across the top a band of
// large black and white blocks that hold `index` modulo 2^kFrameBits, framed by fixed marker blocks
// so a reader can tell a pattern from anything else. Works for any even size from 64x64 up.
void DrawTestPattern(int64_t index, int width, int height, Frame* out);

// Reads the frame number back from a picture of the pattern (possibly scaled and lossy-compressed).
// Returns -1 when the marker blocks are not found.
int64_t ReadFrameNumberFromLuma(const uint8_t* luma, int width, int height, int stride);
// Same for RGBA (or BGRA: only the mean of the three colour bytes is used), 4 bytes per pixel.
int64_t ReadFrameNumberFromRGBA(const uint8_t* rgba, int width, int height, int stride);

// A source of frames: the test pattern, or a video file decoded with libavformat/libavcodec and
// scaled to the chosen size (looping at the end of the file when `loop` is set).
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Fills `out` with the next frame. False at the end of a non-looping file or on a decoding error
  // (then `error()` says why).
  virtual bool Next(Frame* out) = 0;
  virtual const std::string& error() const = 0;
};
std::unique_ptr<FrameSource> MakePatternSource(int width, int height);
// Null with `error` filled when the file cannot be opened or has no video stream.
std::unique_ptr<FrameSource> MakeFileSource(const std::string& path, int width, int height,
                                            bool loop, std::string* error);

struct EncoderConfig {
  int width = 1280;
  int height = 720;
  int fps = 60;
  int keyint = 60;  // frames between key frames
  int bitrate_kbps = 4000;
  bool low_latency = true;  // zerolatency tuning: no B-frames, no lookahead
  // x264 speed preset. "superfast" needs about a fifth of the CPU time of "fast" at the same
  // bitrate, which matters when several encoders share a loaded machine.
  std::string preset = "fast";
  // One slice NAL unit per picture (no sliced threads), for receivers that take a picture as one
  // NAL unit. Costs encoding speed on several cores.
  bool single_slice = false;
};

// One encoded picture.
struct AccessUnit {
  std::vector<uint8_t> data;  // start-code form (00 00 00 01 before every NAL unit); key frames
                              // carry SPS and PPS in front of their IDR slice
  bool key = false;
  int64_t pts_ms = 0;  // index * 1000 / fps
  int64_t index = 0;
};

class H264Encoder {
 public:
  ~H264Encoder();
  // Null with `error` filled on failure.
  static std::unique_ptr<H264Encoder> Create(const EncoderConfig& config, std::string* error);
  // Encodes one frame (of the configured size). With low_latency every call returns exactly one
  // access unit. False on an encoder error.
  bool Encode(const Frame& frame, AccessUnit* out);
  // Without low_latency the encoder may hold pictures back (Encode then returns true with empty
  // `out->data`); Flush hands out one held picture per call, false when none is left.
  bool Flush(AccessUnit* out);
  // Makes the next encoded picture a key frame (IDR with SPS and PPS), e.g. for a new receiver.
  void RequestKeyFrame();
  // The sequence and picture parameter sets, without start codes.
  const std::vector<uint8_t>& sps() const { return sps_; }
  const std::vector<uint8_t>& pps() const { return pps_; }
  const EncoderConfig& config() const { return config_; }

 private:
  H264Encoder() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  EncoderConfig config_;
  std::vector<uint8_t> sps_, pps_;
};

// Splits a start-code-form buffer (3- or 4-byte start codes) into NAL units, without start codes.
struct NalUnit {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int type() const { return size ? (data[0] & 0x1f) : -1; }
};
std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size);

}  // namespace videosrc
