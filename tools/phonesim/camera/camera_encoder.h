// Encoding for the camera socket: one slice per picture (the plug-in converts only the first start
// code of a packet), no SEI, parameter sets kept apart so a key frame may carry them or not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/h264_encoder.h"

namespace phonesim_camera {

struct EncodedPicture {
  std::vector<uint8_t> parameterSets;  // 00 00 00 01 SPS 00 00 00 01 PPS (key frames only)
  std::vector<uint8_t> slice;          // 00 00 00 01 slice
  bool key = false;
};

class CameraEncoder {
 public:
  // Null with `error` filled on failure.
  static std::unique_ptr<CameraEncoder> Create(int width, int height, int fps, int keyint,
                                               std::string* error);
  // False on an encoder error or a picture that does not come out as exactly one slice.
  bool Encode(const media::Frame& frame, EncodedPicture* out);
  const std::vector<uint8_t>& sps() const { return encoder_->sps(); }
  const std::vector<uint8_t>& pps() const { return encoder_->pps(); }

 private:
  explicit CameraEncoder(std::unique_ptr<media::H264Encoder> encoder)
      : encoder_(std::move(encoder)) {}
  std::unique_ptr<media::H264Encoder> encoder_;
  media::AccessUnit unit_;
};

}  // namespace phonesim_camera
