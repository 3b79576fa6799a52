#include "hosts/browser/h264_decoder.h"

#include "media/annexb.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace browser {

namespace {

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

bool PictureConverter::Convert(const AVFrame& frame, Picture* out) {
  if (frame.width <= 0 || frame.height <= 0) return false;
  if (!sws_ || frame.width != width_ || frame.height != height_ || frame.format != format_) {
    sws_freeContext(sws_);
    sws_ = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                          frame.width, frame.height,
                          order_ == PixelOrder::kBgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA,
                          SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_) {
      width_ = height_ = 0;
      format_ = -1;
      return false;
    }
    width_ = frame.width;
    height_ = frame.height;
    format_ = frame.format;
  }
  out->width = frame.width;
  out->height = frame.height;
  out->order = order_;
  out->pixels.resize(static_cast<size_t>(frame.width) * frame.height * 4);
  uint8_t* dst[4] = {out->pixels.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {frame.width * 4, 0, 0, 0};
  int rows = sws_scale(sws_, frame.data, frame.linesize, 0, frame.height, dst, dst_stride);
  return rows == frame.height;
}

}  // namespace browser
