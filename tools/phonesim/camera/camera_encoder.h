// x264 set up the way the camera socket needs it: one slice per picture (so a picture is one NAL
// unit), no SEI, no B-frames, parameter sets repeated in front of every key frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "videosrc/videosrc.h"

namespace phonesim_camera {

struct EncodedPicture {
  std::vector<uint8_t> parameterSets;  // 00 00 00 01 SPS 00 00 00 01 PPS (key frames only)
  std::vector<uint8_t> slice;          // 00 00 00 01 slice
  bool key = false;
};

class CameraEncoder {
 public:
  ~CameraEncoder();
  // Null with `error` filled on failure.
  static std::unique_ptr<CameraEncoder> Create(int width, int height, int fps, int keyint,
                                               std::string* error);
  // False on an encoder error or a picture that does not come out as exactly one slice.
  bool Encode(const videosrc::Frame& frame, EncodedPicture* out);
  const std::vector<uint8_t>& sps() const { return sps_; }
  const std::vector<uint8_t>& pps() const { return pps_; }

 private:
  CameraEncoder() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> sps_, pps_;
};

}  // namespace phonesim_camera
