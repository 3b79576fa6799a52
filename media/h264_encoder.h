// x264 encoding of frames to H.264 access units.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/frame.h"

namespace media {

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

}  // namespace media
