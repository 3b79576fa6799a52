// H.264 encoding with libx264: one start-code access unit per picture.
// x264.h expects the fixed-width integer types to be declared already.
#include "media/h264_encoder.h"

#include <stdint.h>
#include <x264.h>

#include <cstdio>
#include <utility>

namespace media {

struct H264Encoder::Impl {
  x264_t* x264 = nullptr;
  bool force_key = false;
  ~Impl() {
    if (x264) x264_encoder_close(x264);
  }
};

namespace {

// The payload of a NAL unit as x264 hands it over, without its 3- or 4-byte start code.
std::pair<const uint8_t*, size_t> WithoutStartCode(const x264_nal_t& nal) {
  const uint8_t* p = nal.p_payload;
  size_t n = static_cast<size_t>(nal.i_payload);
  size_t skip = 0;
  if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
    skip = 4;
  } else if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
    skip = 3;
  }
  return {p + skip, n - skip};
}

bool CheckConfig(const EncoderConfig& c, std::string* error) {
  char message[160];
  if (c.width <= 0 || c.height <= 0 || c.width % 2 || c.height % 2) {
    std::snprintf(message, sizeof message, "picture size %dx%d is not a positive even size",
                  c.width, c.height);
  } else if (c.fps <= 0 || c.keyint <= 0 || c.bitrate_kbps <= 0) {
    std::snprintf(message, sizeof message,
                  "fps (%d), keyint (%d) and bitrate (%d kbit/s) must be positive", c.fps, c.keyint,
                  c.bitrate_kbps);
  } else {
    return true;
  }
  if (error) *error = message;
  return false;
}

}  // namespace

H264Encoder::~H264Encoder() = default;

std::unique_ptr<H264Encoder> H264Encoder::Create(const EncoderConfig& config, std::string* error) {
  if (!CheckConfig(config, error)) return nullptr;
  x264_param_t p;
  if (x264_param_default_preset(&p, config.preset.c_str(),
                                config.low_latency ? "zerolatency" : nullptr) < 0) {
    if (error) *error = "x264 has no preset \"" + config.preset + "\"";
    return nullptr;
  }
  p.i_log_level = X264_LOG_ERROR;
  p.i_width = config.width;
  p.i_height = config.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(config.fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<uint32_t>(config.fps);
  p.b_vfr_input = 0;
  // Key frames exactly every `keyint` pictures: no extra ones at scene cuts.
  p.i_keyint_max = config.keyint;
  p.i_keyint_min = config.keyint;
  p.i_scenecut_threshold = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = config.bitrate_kbps;
  p.rc.i_vbv_max_bitrate = config.bitrate_kbps;
  p.rc.i_vbv_buffer_size = config.bitrate_kbps;
  if (config.single_slice) {
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_slice_count = 1;
  }
  // A receiver may join at any key frame, so each one carries its own SPS and PPS.
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  if (x264_param_apply_profile(&p, config.low_latency ? "baseline" : "main") < 0) {
    if (error) *error = "x264 rejected the profile";
    return nullptr;
  }
  std::unique_ptr<H264Encoder> enc(new H264Encoder());
  enc->impl_ = std::make_unique<Impl>();
  enc->config_ = config;
  enc->impl_->x264 = x264_encoder_open(&p);
  if (!enc->impl_->x264) {
    if (error) *error = "x264_encoder_open failed";
    return nullptr;
  }
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(enc->impl_->x264, &nals, &count) < 0) {
    if (error) *error = "x264_encoder_headers failed";
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    const auto [data, size] = WithoutStartCode(nals[i]);
    if (nals[i].i_type == NAL_SPS) enc->sps_.assign(data, data + size);
    if (nals[i].i_type == NAL_PPS) enc->pps_.assign(data, data + size);
  }
  if (enc->sps_.empty() || enc->pps_.empty()) {
    if (error) *error = "x264 produced no SPS/PPS";
    return nullptr;
  }
  return enc;
}

void H264Encoder::RequestKeyFrame() { impl_->force_key = true; }

namespace {

// Gathers the NAL units of one picture into `out`, each behind a 4-byte start code.
void Collect(const x264_nal_t* nals, int count, const x264_picture_t& pic, int fps,
             AccessUnit* out) {
  out->data.clear();
  for (int i = 0; i < count; ++i) {
    const auto [data, size] = WithoutStartCode(nals[i]);
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    out->data.insert(out->data.end(), kStartCode, kStartCode + 4);
    out->data.insert(out->data.end(), data, data + size);
  }
  out->key = pic.b_keyframe != 0;
  out->index = pic.i_pts;
  out->pts_ms = pic.i_pts * 1000 / fps;
}

}  // namespace

bool H264Encoder::Encode(const Frame& frame, AccessUnit* out) {
  const size_t w = static_cast<size_t>(config_.width), h = static_cast<size_t>(config_.height);
  const size_t chroma = ((w + 1) / 2) * ((h + 1) / 2);
  if (frame.width != config_.width || frame.height != config_.height || frame.y.size() < w * h ||
      frame.u.size() < chroma || frame.v.size() < chroma) {
    return false;
  }
  x264_picture_t in, pic;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  // x264 only reads the input planes.
  in.img.plane[0] = const_cast<uint8_t*>(frame.y.data());
  in.img.plane[1] = const_cast<uint8_t*>(frame.u.data());
  in.img.plane[2] = const_cast<uint8_t*>(frame.v.data());
  in.img.i_stride[0] = config_.width;
  in.img.i_stride[1] = in.img.i_stride[2] = (config_.width + 1) / 2;
  in.i_pts = frame.index;
  in.i_type = impl_->force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  impl_->force_key = false;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int bytes = x264_encoder_encode(impl_->x264, &nals, &count, &in, &pic);
  if (bytes < 0) return false;
  if (bytes == 0) {
    // Only a reordering encoder holds pictures back; in low-latency mode that is a failure.
    out->data.clear();
    return !config_.low_latency;
  }
  Collect(nals, count, pic, config_.fps, out);
  return true;
}

bool H264Encoder::Flush(AccessUnit* out) {
  out->data.clear();
  // x264 may need several empty calls before a held picture comes out; the bound only guards
  // against an encoder that never lets go.
  for (int attempt = 0; attempt < 1000 && x264_encoder_delayed_frames(impl_->x264) > 0; ++attempt) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t pic;
    const int bytes = x264_encoder_encode(impl_->x264, &nals, &count, nullptr, &pic);
    if (bytes < 0) return false;
    if (bytes > 0) {
      Collect(nals, count, pic, config_.fps, out);
      return true;
    }
  }
  return false;
}

}  // namespace media
