#include "hosts/browser/h264_decoder.h"

#include <algorithm>

#include "media/annexb.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace browser {

namespace {

// swscale's SIMD conversion writes whole groups of 16 pixels, so its last row can run up to 15
// pixels past the picture's width when that is no multiple of 16 (a 1080-pixel-wide phone screen).
constexpr size_t kRowOverrun = 16 * 4;

std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

H264Decoder::~H264Decoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

std::unique_ptr<H264Decoder> H264Decoder::Create(int threads, std::string* error, Api api) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) {
    *error = "no H.264 decoder in this FFmpeg";
    return nullptr;
  }
  std::unique_ptr<H264Decoder> d(new H264Decoder());
  d->api_ = std::move(api);
  if (!d->api_.send_packet) d->api_.send_packet = avcodec_send_packet;
  if (!d->api_.receive_frame) d->api_.receive_frame = avcodec_receive_frame;
  d->context_ = avcodec_alloc_context3(codec);
  d->frame_ = av_frame_alloc();
  d->packet_ = av_packet_alloc();
  if (!d->context_ || !d->frame_ || !d->packet_) {
    *error = "out of memory";
    return nullptr;
  }
  // Slice threads only: frame threads would hold each picture back by one frame per thread.
  d->context_->thread_count = threads > 0 ? threads : 1;
  d->context_->thread_type = FF_THREAD_SLICE;
  d->context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  int rc = avcodec_open2(d->context_, codec, nullptr);
  if (rc < 0) {
    *error = "avcodec_open2: " + AvErrorText(rc);
    return nullptr;
  }
  return d;
}

H264Decoder::Result H264Decoder::OnError(const char* call, int code) {
  error_ = std::string(call) + ": " + AvErrorText(code);
  // These say that FFmpeg itself is broken or out of memory, not that the stream is.
  if (code == AVERROR(ENOMEM) || code == AVERROR(EINVAL) || code == AVERROR_BUG ||
      code == AVERROR_BUG2 || code == AVERROR_EXTERNAL || code == AVERROR(EAGAIN)) {
    return Result::kFailed;
  }
  awaiting_key_frame_ = true;
  return Result::kSkipped;
}

H264Decoder::Result H264Decoder::Receive(const FrameSink& on_frame) {
  for (;;) {
    int rc = api_.receive_frame(context_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return Result::kDecoded;
    if (rc < 0) return OnError("avcodec_receive_frame", rc);
    if (!awaiting_key_frame_) on_frame(*frame_);
    av_frame_unref(frame_);
  }
}

H264Decoder::Result H264Decoder::Decode(const uint8_t* data, size_t size,
                                        const FrameSink& on_frame) {
  if (size == 0) return Result::kDecoded;  // an empty sample holds nothing to decode
  if (size > INT32_MAX) {
    error_ = "access unit too large";
    awaiting_key_frame_ = true;
    return Result::kSkipped;
  }
  if (awaiting_key_frame_) {
    if (!HasIdrSlice(data, size)) return Result::kSkipped;
    awaiting_key_frame_ = false;
  }
  av_packet_unref(packet_);
  if (av_new_packet(packet_, static_cast<int>(size)) < 0) {
    error_ = "out of memory";
    return Result::kFailed;
  }
  std::copy(data, data + size, packet_->data);
  int rc = api_.send_packet(context_, packet_);
  if (rc == AVERROR(EAGAIN)) {
    // FFmpeg wants its finished pictures taken before it takes more input.
    Result drained = Receive(on_frame);
    if (drained != Result::kDecoded) {
      av_packet_unref(packet_);
      return drained;
    }
    rc = api_.send_packet(context_, packet_);
  }
  av_packet_unref(packet_);
  if (rc < 0) return OnError("avcodec_send_packet", rc);
  return Receive(on_frame);
}

H264Decoder::Result H264Decoder::Flush(const FrameSink& on_frame) {
  int rc = api_.send_packet(context_, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) return OnError("avcodec_send_packet", rc);
  return Receive(on_frame);
}

bool HasIdrSlice(const uint8_t* data, size_t size) {
  constexpr int kIdrSlice = 5;
  for (const media::NalUnit& nal : media::SplitAnnexB(data, size)) {
    if (nal.type() == kIdrSlice) return true;
  }
  return false;
}

PictureConverter::~PictureConverter() { sws_freeContext(sws_); }

bool PictureConverter::CanConvert(const AVFrame& frame) {
  return frame.width > 0 && frame.height > 0 &&
         sws_isSupportedInput(static_cast<AVPixelFormat>(frame.format)) > 0;
}

bool PictureConverter::Prepare(const AVFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0) return false;
  if (sws_ && frame.width == width_ && frame.height == height_ && frame.format == format_) {
    return true;
  }
  sws_freeContext(sws_);
  const auto format = static_cast<AVPixelFormat>(frame.format);
  sws_ = sws_getContext(frame.width, frame.height, format, frame.width, frame.height,
                        order_ == PixelOrder::kBgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA, SWS_POINT,
                        nullptr, nullptr, nullptr);
  if (!sws_) {
    width_ = height_ = 0;
    format_ = -1;
    return false;
  }
  width_ = frame.width;
  height_ = frame.height;
  format_ = frame.format;
  // 8-bit three-plane YUV (what FFmpeg's H.264 decoder gives for 8-bit streams) converts pairs of
  // rows with no state between them (nearest sampling, same size), so a band of an even number of
  // rows is the same conversion as a picture that starts at its first row. Other formats are
  // dithered or interpolated across rows, and are converted whole.
  switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      band_alignment_ = 2;
      break;
    default:
      band_alignment_ = 0;
  }
  return true;
}

bool PictureConverter::ConvertRows(const AVFrame& frame, int first_row, int rows, uint8_t* dst,
                                   int dst_stride) {
  const uint8_t* src[4] = {};
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  const int shift = desc ? desc->log2_chroma_h : 0;
  for (int p = 0; p < 4; ++p) {
    if (!frame.data[p]) continue;
    const int row = p == 1 || p == 2 ? first_row >> shift : first_row;
    src[p] = frame.data[p] + static_cast<ptrdiff_t>(row) * frame.linesize[p];
  }
  uint8_t* dsts[4] = {dst, nullptr, nullptr, nullptr};
  int dst_strides[4] = {dst_stride, 0, 0, 0};
  return sws_scale(sws_, src, frame.linesize, 0, rows, dsts, dst_strides) == rows;
}

bool PictureConverter::Convert(const AVFrame& frame, Picture* out) {
  if (!Prepare(frame)) return false;
  out->width = frame.width;
  out->height = frame.height;
  out->order = order_;
  const size_t size = static_cast<size_t>(frame.width) * frame.height * 4;
  out->pixels.resize(size + kRowOverrun);
  bool ok = ConvertRows(frame, 0, frame.height, out->pixels.data(), frame.width * 4);
  out->pixels.resize(size);
  return ok;
}

bool PictureConverter::ConvertInBands(const AVFrame& frame, int band_rows, const BandSink& sink) {
  if (!Prepare(frame)) return false;
  // swscale takes a band as a picture of its own, converted the way a picture of even height is
  // only when the band's height is even too; a picture of odd height is converted whole.
  int rows = frame.height;
  if (band_alignment_ > 0 && frame.height % band_alignment_ == 0 && band_rows > 0 &&
      band_rows < frame.height) {
    rows = std::max(band_alignment_, band_rows / band_alignment_ * band_alignment_);
  }
  band_.resize(static_cast<size_t>(frame.width) * rows * 4 + kRowOverrun);
  for (int y = 0; y < frame.height; y += rows) {
    const int n = std::min(rows, frame.height - y);
    if (!ConvertRows(frame, y, n, band_.data(), frame.width * 4) || !sink(y, n, band_.data())) {
      return false;
    }
  }
  return true;
}

}  // namespace browser
