// Single-slice encoding for the camera socket, split into parameter sets and the slice.
#include "camera_encoder.h"

#include <utility>

namespace phonesim_camera {

namespace {

void AppendWithStartCode(const videosrc::NalUnit& nal, std::vector<uint8_t>* out) {
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  out->insert(out->end(), kStartCode, kStartCode + 4);
  out->insert(out->end(), nal.data, nal.data + nal.size);
}

}  // namespace

std::unique_ptr<CameraEncoder> CameraEncoder::Create(int width, int height, int fps, int keyint,
                                                     std::string* error) {
  if (width < 64 || height < 64) {
    *error = "picture size below 64x64";
    return nullptr;
  }
  videosrc::EncoderConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.keyint = keyint;
  config.preset = "superfast";
  config.single_slice = true;
  std::unique_ptr<videosrc::H264Encoder> encoder = videosrc::H264Encoder::Create(config, error);
  if (encoder == nullptr) return nullptr;
  return std::unique_ptr<CameraEncoder>(new CameraEncoder(std::move(encoder)));
}

bool CameraEncoder::Encode(const videosrc::Frame& frame, EncodedPicture* out) {
  if (!encoder_->Encode(frame, &unit_)) return false;
  out->parameterSets.clear();
  out->slice.clear();
  out->key = unit_.key;
  int slices = 0;
  for (const videosrc::NalUnit& nal : videosrc::SplitAnnexB(unit_.data.data(), unit_.data.size())) {
    switch (nal.type()) {
      case 7:  // SPS
      case 8:  // PPS
        AppendWithStartCode(nal, &out->parameterSets);
        break;
      case 1:  // slice
      case 5:  // IDR slice
        AppendWithStartCode(nal, &out->slice);
        ++slices;
        break;
      default:  // SEI and delimiters have no place on the camera socket
        break;
    }
  }
  return slices == 1;
}

}  // namespace phonesim_camera
