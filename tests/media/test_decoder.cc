/*
 * Decodes H.264 access units into packed 4:2:0 frames with FFmpeg and rescales such frames, so
 * that tests can read the pattern back from real decoder output. Decode sends one access unit and
 * Drain signals the end of the stream; both then collect through Receive, which appends to the
 * caller's list. Drain comes last, since the codec takes no more input after it. The scaling
 * functions share one helper and keep no state.
 */
#include "tests/media/test_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace media::testing {

// Owns the three FFmpeg objects. Their free functions accept null, so the destructor also works
// when only some of them were created.
struct H264Decoder::Impl {
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Impl() {
    avcodec_free_context(&codec);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
};

H264Decoder::H264Decoder() : impl_(std::make_unique<Impl>()) {
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl_->codec = avcodec_alloc_context3(h264);
  // Has to be set before the codec is opened. A single thread avoids the extra delay of frame
  // threading.
  impl_->codec->thread_count = 1;
  avcodec_open2(impl_->codec, h264, nullptr);
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
H264Decoder::~H264Decoder() = default;

bool H264Decoder::Receive(std::vector<Frame>* pictures) {
  for (;;) {
    const int ret = avcodec_receive_frame(impl_->codec, impl_->frame);
    // Both codes mean there is nothing more to collect: either the decoder needs more input or it
    // has been fully drained. Having read up to this point, the next send is not refused for
    // pending output.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    if (ret < 0) return false;
    const AVFrame* f = impl_->frame;
    // The copying below assumes three 8-bit planes with chroma halved both ways, so other formats
    // are reported as a failure.
    if (f->format != AV_PIX_FMT_YUV420P) return false;
    Frame out;
    out.width = f->width;
    out.height = f->height;
    // Chroma sizes round up: a picture 5 pixels wide has 3 chroma columns.
    const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
    for (int y = 0; y < f->height; ++y) {
      // FFmpeg rows may be padded, with linesize larger than the width. Copying row by row drops
      // the padding and leaves a stride equal to the width.
      out.y.insert(out.y.end(), f->data[0] + y * f->linesize[0],
                   f->data[0] + y * f->linesize[0] + f->width);
    }
    for (int y = 0; y < ch; ++y) {
      out.u.insert(out.u.end(), f->data[1] + y * f->linesize[1],
                   f->data[1] + y * f->linesize[1] + cw);
      out.v.insert(out.v.end(), f->data[2] + y * f->linesize[2],
                   f->data[2] + y * f->linesize[2] + cw);
    }
    pictures->push_back(std::move(out));
    av_frame_unref(impl_->frame);
  }
}

bool H264Decoder::Decode(const std::vector<uint8_t>& access_unit, std::vector<Frame>* pictures) {
  // The packet allocates its own buffer with the zeroed padding that FFmpeg's bitstream readers
  // need, which a plain vector lacks.
  if (av_new_packet(impl_->packet, static_cast<int>(access_unit.size())) < 0) return false;
  std::copy(access_unit.begin(), access_unit.end(), impl_->packet->data);
  const int ret = avcodec_send_packet(impl_->codec, impl_->packet);
  // Released before the result is checked, so that both outcomes free it. The decoder holds its
  // own reference to the data.
  av_packet_unref(impl_->packet);
  if (ret < 0) return false;
  return Receive(pictures);
}

bool H264Decoder::Drain(std::vector<Frame>* pictures) {
  // A null packet marks the end of the stream and makes the decoder release the pictures it still
  // holds.
  if (avcodec_send_packet(impl_->codec, nullptr) < 0) return false;
  return Receive(pictures);
}

namespace {

// Expects packed source planes, since the strides are derived from the width alone. The output is
// a single packed plane, with rows of 720 bytes for 180 RGBA pixels and 180 bytes for grey.
std::vector<uint8_t> Scale(const Frame& frame, int width, int height, AVPixelFormat format,
                           int bytes_per_pixel) {
  SwsContext* sws = sws_getContext(frame.width, frame.height, AV_PIX_FMT_YUV420P, width, height,
                                   format, SWS_BILINEAR, nullptr, nullptr, nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * bytes_per_pixel);
  const uint8_t* src[4] = {frame.y.data(), frame.u.data(), frame.v.data(), nullptr};
  const int cw = (frame.width + 1) / 2;
  const int src_stride[4] = {frame.width, cw, cw, 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {width * bytes_per_pixel, 0, 0, 0};
  sws_scale(sws, src, src_stride, 0, frame.height, dst, dst_stride);
  sws_freeContext(sws);
  return out;
}

}  // namespace

std::vector<uint8_t> ToRGBA(const Frame& frame, int width, int height) {
  return Scale(frame, width, height, AV_PIX_FMT_RGBA, 4);
}

std::vector<uint8_t> ScaleLuma(const Frame& frame, int width, int height) {
  return Scale(frame, width, height, AV_PIX_FMT_GRAY8, 1);
}

}  // namespace media::testing
