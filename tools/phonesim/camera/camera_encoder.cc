// Single-slice encoding for the camera socket, split into parameter sets and the slice.
#include "tools/phonesim/camera/camera_encoder.h"

#include <utility>

#include "media/annexb.h"
#include "media/h264_encoder.h"

namespace phonesim_camera {

namespace {

// Writes the four-byte start code whatever form the encoder's output used, so the result has one
// fixed layout.
void AppendWithStartCode(const media::NalUnit& nal, std::vector<uint8_t>* out) {
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  out->insert(out->end(), kStartCode, kStartCode + 4);
  out->insert(out->end(), nal.data, nal.data + nal.size);
}

}  // namespace

std::unique_ptr<CameraEncoder> CameraEncoder::Create(int width, int height, int fps, int keyint,
                                                     std::string* error) {
  // Each side is checked on its own: 64x64 passes, 640x48 does not.
  if (width < 64 || height < 64) {
    *error = "picture size below 64x64";
    return nullptr;
  }
  media::EncoderConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.keyint = keyint;
  config.preset = "superfast";
  // Encode() rejects a picture with more than one slice, so the encoder is asked for just one.
  config.single_slice = true;
  std::unique_ptr<media::H264Encoder> encoder = media::H264Encoder::Create(config, error);
  if (encoder == nullptr) return nullptr;
  return std::unique_ptr<CameraEncoder>(new CameraEncoder(std::move(encoder)));
}

bool CameraEncoder::Encode(const media::Frame& frame, EncodedPicture* out) {
  if (!encoder_->Encode(frame, &unit_)) return false;
  // Callers may reuse `out`; without clearing, the units would pile up behind the previous
  // picture's.
  out->parameterSets.clear();
  out->slice.clear();
  out->key = unit_.key;
  int slices = 0;
  for (const media::NalUnit& nal : media::SplitAnnexB(unit_.data.data(), unit_.data.size())) {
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
  // A picture with no slice or with two gives false, and by then `out` has already been
  // overwritten, so its contents are not to be used after a failure.
  return slices == 1;
}

}  // namespace phonesim_camera
