// Single-slice x264 encoding for the camera socket.
#include "camera_encoder.h"

#include <stdint.h>  // x264.h needs the fixed-width types first
#include <x264.h>

namespace phonesim_camera {

struct CameraEncoder::Impl {
  x264_t* x264 = nullptr;
  int64_t pts = 0;
  ~Impl() {
    if (x264 != nullptr) x264_encoder_close(x264);
  }
};

namespace {

void AppendWithStartCode(const x264_nal_t& nal, std::vector<uint8_t>* out) {
  const uint8_t* p = nal.p_payload;
  size_t n = static_cast<size_t>(nal.i_payload);
  if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
    p += 4, n -= 4;
  } else if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
    p += 3, n -= 3;
  }
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  out->insert(out->end(), kStartCode, kStartCode + 4);
  out->insert(out->end(), p, p + n);
}

}  // namespace

CameraEncoder::~CameraEncoder() = default;

std::unique_ptr<CameraEncoder> CameraEncoder::Create(int width, int height, int fps, int keyint,
                                                     std::string* error) {
  if (width < 64 || height < 64 || width % 2 || height % 2 || fps <= 0 || keyint <= 0) {
    *error = "bad picture size, rate or key-frame interval";
    return nullptr;
  }
  x264_param_t p;
  if (x264_param_default_preset(&p, "superfast", "zerolatency") < 0) {
    *error = "x264 rejected the preset";
    return nullptr;
  }
  p.i_log_level = X264_LOG_ERROR;
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(fps);
  p.i_fps_den = 1;
  p.i_keyint_max = keyint;
  p.i_keyint_min = keyint;
  p.i_scenecut_threshold = 0;
  // One NAL unit per picture: the plug-in converts only the first start code of a packet.
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.i_slice_count = 1;
  p.rc.i_rc_method = X264_RC_CRF;
  p.rc.f_rf_constant = 23;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  if (x264_param_apply_profile(&p, "baseline") < 0) {
    *error = "x264 rejected the profile";
    return nullptr;
  }
  std::unique_ptr<CameraEncoder> encoder(new CameraEncoder());
  encoder->impl_ = std::make_unique<Impl>();
  encoder->width_ = width;
  encoder->height_ = height;
  encoder->impl_->x264 = x264_encoder_open(&p);
  if (encoder->impl_->x264 == nullptr) {
    *error = "x264_encoder_open failed";
    return nullptr;
  }
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder->impl_->x264, &nals, &count) < 0) {
    *error = "x264_encoder_headers failed";
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> nal;
    AppendWithStartCode(nals[i], &nal);
    if (nals[i].i_type == NAL_SPS) encoder->sps_.assign(nal.begin() + 4, nal.end());
    if (nals[i].i_type == NAL_PPS) encoder->pps_.assign(nal.begin() + 4, nal.end());
  }
  if (encoder->sps_.empty() || encoder->pps_.empty()) {
    *error = "x264 produced no parameter sets";
    return nullptr;
  }
  return encoder;
}

bool CameraEncoder::Encode(const videosrc::Frame& frame, EncodedPicture* out) {
  if (frame.width != width_ || frame.height != height_) return false;
  x264_picture_t in, pic;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.plane[0] = const_cast<uint8_t*>(frame.y.data());
  in.img.plane[1] = const_cast<uint8_t*>(frame.u.data());
  in.img.plane[2] = const_cast<uint8_t*>(frame.v.data());
  in.img.i_stride[0] = width_;
  in.img.i_stride[1] = in.img.i_stride[2] = (width_ + 1) / 2;
  in.i_pts = impl_->pts++;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_encode(impl_->x264, &nals, &count, &in, &pic) <= 0) return false;
  out->parameterSets.clear();
  out->slice.clear();
  out->key = pic.b_keyframe != 0;
  int slices = 0;
  for (int i = 0; i < count; ++i) {
    switch (nals[i].i_type) {
      case NAL_SPS:
      case NAL_PPS:
        AppendWithStartCode(nals[i], &out->parameterSets);
        break;
      case NAL_SLICE:
      case NAL_SLICE_IDR:
        AppendWithStartCode(nals[i], &out->slice);
        ++slices;
        break;
      default:  // SEI and delimiters have no place on the camera socket
        break;
    }
  }
  return slices == 1;
}

}  // namespace phonesim_camera
