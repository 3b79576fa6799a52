// Frames from a video file: libavformat demuxes, libavcodec decodes, libswscale scales to I420.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include "media/frame_source.h"

namespace media {
namespace {

// Joins what was being attempted with FFmpeg's own text for the code, as in "decoding failed:
// ...".
std::string AvError(const char* what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// These deleters let unique_ptr own FFmpeg objects. Most of the free functions take the address of
// a pointer and null it, which here clears only the deleter's own copy.
struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Decodes on demand: each Next pulls pictures from the decoder and feeds it packets only when it
// asks for more. Open must have succeeded before the first Next, which MakeFileSource ensures. An
// error is final, since error_ is never cleared.
class FileSource : public FrameSource {
 public:
  FileSource(std::string path, int width, int height, bool loop)
      : path_(std::move(path)), width_(width), height_(height), loop_(loop) {}

  // Opens the file and its decoder; false with error_ filled when that fails.
  bool Open() {
    // Open also runs again at each loop, so the old demuxer and decoder are dropped first. The
    // packet, the frame and next_index_ carry over.
    format_.reset();
    codec_.reset();
    AVFormatContext* fmt = nullptr;
    int ret = avformat_open_input(&fmt, path_.c_str(), nullptr, nullptr);
    if (ret < 0) return Fail(AvError(("cannot open " + path_).c_str(), ret));
    // Ownership is taken only after success, because avformat_open_input frees the context itself
    // when it fails.
    format_.reset(fmt);
    ret = avformat_find_stream_info(fmt, nullptr);
    if (ret < 0) return Fail(AvError(("cannot read " + path_).c_str(), ret));
    const AVCodec* decoder = nullptr;
    // Picks the video stream FFmpeg rates best and finds its decoder in the same call.
    stream_ = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream_ < 0 || decoder == nullptr) return Fail(path_ + " has no decodable video stream");
    codec_.reset(avcodec_alloc_context3(decoder));
    if (!codec_) return Fail("out of memory");
    ret = avcodec_parameters_to_context(codec_.get(), fmt->streams[stream_]->codecpar);
    if (ret < 0) return Fail(AvError("bad codec parameters", ret));
    ret = avcodec_open2(codec_.get(), decoder, nullptr);
    if (ret < 0) return Fail(AvError("cannot open the decoder", ret));
    if (!packet_) packet_.reset(av_packet_alloc());
    if (!frame_) frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) return Fail("out of memory");
    draining_ = false;
    frames_this_pass_ = 0;
    return true;
  }

  bool Next(Frame* out) override {
    // Once ended or failed, the source stays so, and later calls return false without touching the
    // decoder.
    if (!error_.empty() || ended_) return false;
    for (;;) {
      // Asks for a picture before reading more, since the decoder may still hold some from earlier
      // packets.
      int ret = avcodec_receive_frame(codec_.get(), frame_.get());
      if (ret == 0) {
        const bool ok = Convert(out);
        av_frame_unref(frame_.get());
        return ok;
      }
      // The decoder reports this only after it was drained, so the last delayed pictures have
      // already been delivered.
      if (ret == AVERROR_EOF) {
        if (!loop_) {
          ended_ = true;
          return false;
        }
        // A file without a single picture would loop forever.
        if (frames_this_pass_ == 0) return Fail(path_ + " holds no decodable picture");
        // Looping reopens the file from the start, with a fresh decoder, instead of seeking.
        if (!Open()) return false;
        continue;
      }
      if (ret != AVERROR(EAGAIN)) return Fail(AvError("decoding failed", ret));
      // A draining decoder should give a picture or report its end. Any further request for input
      // is an error, as there is nothing left to read.
      if (draining_) return Fail("the decoder wants input after the end of the file");
      ret = av_read_frame(format_.get(), packet_.get());
      if (ret == AVERROR_EOF) {
        draining_ = true;
        // A null packet starts draining: the decoder now hands out the pictures it held back for
        // reordering.
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      if (ret < 0) return Fail(AvError("reading the file failed", ret));
      // Packets of other streams, such as audio, are skipped; ret then still holds the success of
      // the read.
      if (packet_->stream_index == stream_) {
        ret = avcodec_send_packet(codec_.get(), packet_.get());
      }
      // Each packet read must be released before the next read reuses it, whether it was sent or
      // not.
      av_packet_unref(packet_.get());
      // A damaged packet costs its picture, not the rest of the file.
      if (ret < 0 && ret != AVERROR_INVALIDDATA && ret != AVERROR(EAGAIN)) {
        return Fail(AvError("decoding failed", ret));
      }
    }
  }

  const std::string& error() const override { return error_; }

 private:
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool Convert(Frame* out) {
    const AVFrame* f = frame_.get();
    if (f->width <= 0 || f->height <= 0 || f->format < 0) return Fail("decoded an empty picture");
    // The cached call returns the same scaler while size and format are unchanged, and otherwise
    // frees it and makes a new one. Hence release: the old pointer must not be freed a second
    // time. A file that changes size midway still gives pictures of the chosen size.
    sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height,
                                    static_cast<AVPixelFormat>(f->format), width_, height_,
                                    AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws_) return Fail("cannot scale this picture format");
    const int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    out->width = width_;
    out->height = height_;
    // Runs on across loops, so indexes keep rising when the file starts over.
    out->index = next_index_++;
    // The planes are tightly packed: at 5x3, y takes 15 bytes, and u and v take 6 each.
    out->y.resize(static_cast<size_t>(width_) * height_);
    out->u.resize(static_cast<size_t>(cw) * ch);
    out->v.resize(static_cast<size_t>(cw) * ch);
    uint8_t* planes[4] = {out->y.data(), out->u.data(), out->v.data(), nullptr};
    const int strides[4] = {width_, cw, cw, 0};
    sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, planes, strides);
    ++frames_this_pass_;
    return true;
  }

  std::string path_;
  int width_, height_;
  bool loop_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecContext, CodecCloser> codec_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<SwsContext, SwsFree> sws_;
  int stream_ = -1;
  // Set once the end of the file was read and the null packet sent; cleared by Open for the next
  // pass.
  bool draining_ = false;
  bool ended_ = false;
  // Counts the pictures since the last Open, so that a looping file that yields none ends in an
  // error.
  int64_t frames_this_pass_ = 0;
  int64_t next_index_ = 0;
  std::string error_;
};

}  // namespace

std::unique_ptr<FrameSource> MakeFileSource(const std::string& path, int width, int height,
                                            bool loop, std::string* error) {
  if (width <= 0 || height <= 0) {
    if (error) *error = "the picture size must be positive";
    return nullptr;
  }
  // A source whose Open failed is destroyed here, so its message is copied out first.
  auto source = std::make_unique<FileSource>(path, width, height, loop);
  if (!source->Open()) {
    if (error) *error = source->error();
    return nullptr;
  }
  return source;
}

}  // namespace media
