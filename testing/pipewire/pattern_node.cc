// tolmer-pattern-node: a PipeWire camera node (Video/Source) that shows the numbered test pattern,
// for tests and benchmarks of what captures from PipeWire.
//
//   tolmer-pattern-node --name NAME [--description TEXT] [--size WxH] [--fps N]
//                       [--format i420|yv12|nv12|nv21|yuy2|uyvy|yvyu|rgbx|bgrx|xrgb|xbgr|rgba|
//                                 bgra|argb|abgr|rgb|bgr|gray8] [--resize-at N WxH] [--stall-after
//                                 N]
//                       [--exit-after N] [--skip-every N]
//
// Picture n carries frame number n (counted over the node's life, one per picture delivered).
// --resize-at changes the size before picture N (the link renegotiates), --stall-after stops
// delivering after N pictures while the node stays, --exit-after removes the node after N
// pictures and ends the program; --skip-every leaves out every N-th number (a picture lost before
// it reached PipeWire, as a camera driver loses one). Standard output gets one JSON line per event:
//   {"event":"format","width":W,"height":H}   the link runs at this size
//   {"event":"stalled","frames":N}             no picture follows
//   {"event":"exit","frames":N}                the node is gone
// SIGTERM or SIGINT removes the node and ends the program.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

extern "C" {
#include <libswscale/swscale.h>
}

#include "media/pattern.h"

namespace {

// Runs a PipeWire video source that draws numbered test pictures and pushes them out at a fixed
// rate. The main thread parses the options, starts the node, paces the pictures in run() and tears
// everything down, while PipeWire's loop thread reports state and format changes through OnState
// and OnParam. The two meet in deliver(), which holds the loop lock and sends a picture only when
// the link is streaming at the wanted size. A signal only sets this flag, which run() tests once
// per period.
std::atomic<bool> quitRequested{false};

// Does nothing but set the atomic flag, since little else is allowed in a signal handler. The loop
// notices after its current sleep, about 33 ms at most at 30 fps.
void OnSignal(int) { quitRequested = true; }

// The picture limits use -1 for off because 0 has a meaning: exitAfter 0 ends the program before
// the first picture. For skipEvery 0 is off.
struct Options {
  std::string name;
  std::string description = "Tolmer Pattern Camera";
  int width = 640, height = 480, fps = 30;
  spa_video_format format = SPA_VIDEO_FORMAT_I420;
  int64_t resizeAt = -1;
  int resizeWidth = 0, resizeHeight = 0;
  int64_t stallAfter = -1;
  int64_t exitAfter = -1;
  int64_t skipEvery = 0;
};

bool ParseSize(const char* text, int* w, int* h) {
  char tail = 0;
  // The extra %c catches trailing text: "640x480" converts two fields and passes, "640x480p"
  // converts three and fails. Sides must be even because 4:2:0 chroma has half the width and
  // height. The upper limit also keeps sizes within int: 8192 x 8192 at 4 bytes is 268435456.
  return std::sscanf(text, "%dx%d%c", w, h, &tail) == 2 && *w >= 64 && *h >= 64 && *w <= 8192 &&
         *h <= 8192 && *w % 2 == 0 && *h % 2 == 0;
}

// Every raw format the node can offer: its option name, PipeWire's name and libswscale's.
struct RawFormat {
  const char* name;
  spa_video_format spa;
  AVPixelFormat av;
  // More than one plane means a 4:2:0 layout of 12 bits per pixel to the size functions, which
  // then ignore bytesPerPixel.
  int planes;
  int bytesPerPixel;  // of the packed formats
};

constexpr RawFormat kRawFormats[] = {
    {"i420", SPA_VIDEO_FORMAT_I420, AV_PIX_FMT_YUV420P, 3, 1},
    {"yv12", SPA_VIDEO_FORMAT_YV12, AV_PIX_FMT_YUV420P, 3, 1},
    {"nv12", SPA_VIDEO_FORMAT_NV12, AV_PIX_FMT_NV12, 2, 1},
    {"nv21", SPA_VIDEO_FORMAT_NV21, AV_PIX_FMT_NV21, 2, 1},
    {"yuy2", SPA_VIDEO_FORMAT_YUY2, AV_PIX_FMT_YUYV422, 1, 2},
    {"uyvy", SPA_VIDEO_FORMAT_UYVY, AV_PIX_FMT_UYVY422, 1, 2},
    {"yvyu", SPA_VIDEO_FORMAT_YVYU, AV_PIX_FMT_YVYU422, 1, 2},
    {"rgbx", SPA_VIDEO_FORMAT_RGBx, AV_PIX_FMT_RGB0, 1, 4},
    {"bgrx", SPA_VIDEO_FORMAT_BGRx, AV_PIX_FMT_BGR0, 1, 4},
    {"xrgb", SPA_VIDEO_FORMAT_xRGB, AV_PIX_FMT_0RGB, 1, 4},
    {"xbgr", SPA_VIDEO_FORMAT_xBGR, AV_PIX_FMT_0BGR, 1, 4},
    {"rgba", SPA_VIDEO_FORMAT_RGBA, AV_PIX_FMT_RGBA, 1, 4},
    {"bgra", SPA_VIDEO_FORMAT_BGRA, AV_PIX_FMT_BGRA, 1, 4},
    {"argb", SPA_VIDEO_FORMAT_ARGB, AV_PIX_FMT_ARGB, 1, 4},
    {"abgr", SPA_VIDEO_FORMAT_ABGR, AV_PIX_FMT_ABGR, 1, 4},
    {"rgb", SPA_VIDEO_FORMAT_RGB, AV_PIX_FMT_RGB24, 1, 3},
    {"bgr", SPA_VIDEO_FORMAT_BGR, AV_PIX_FMT_BGR24, 1, 3},
    {"gray8", SPA_VIDEO_FORMAT_GRAY8, AV_PIX_FMT_GRAY8, 1, 1},
};

const RawFormat* FindFormat(const std::string& name) {
  for (const RawFormat& f : kRawFormats) {
    if (name == f.name) return &f;
  }
  return nullptr;
}
// Falls back to the first entry, i420, where the lookup by name returns null. Callers therefore
// use the result without a test.
const RawFormat* FindFormat(spa_video_format format) {
  for (const RawFormat& f : kRawFormats) {
    if (format == f.spa) return &f;
  }
  return &kRawFormats[0];
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Every option takes a value, so a flag at the end of the line is an error. After the ++i
    // below, i stands on that value, which is why --resize-at finds its size at the next index.
    if (v == nullptr) return false;
    ++i;
    if (arg == "--name") {
      o->name = v;
    } else if (arg == "--description") {
      o->description = v;
    } else if (arg == "--size") {
      if (!ParseSize(v, &o->width, &o->height)) return false;
    } else if (arg == "--fps") {
      o->fps = std::atoi(v);
      if (o->fps < 1 || o->fps > 240) return false;
    } else if (arg == "--format") {
      const RawFormat* f = FindFormat(v);
      if (f == nullptr) return false;
      o->format = f->spa;
    } else if (arg == "--resize-at") {
      if (i + 1 >= argc) return false;
      o->resizeAt = std::atoll(v);
      if (!ParseSize(argv[++i], &o->resizeWidth, &o->resizeHeight)) return false;
    } else if (arg == "--stall-after") {
      o->stallAfter = std::atoll(v);
    } else if (arg == "--exit-after") {
      o->exitAfter = std::atoll(v);
    } else if (arg == "--skip-every") {
      o->skipEvery = std::atoll(v);
      // With 1, every number would be left out and no picture would ever be sent.
      if (o->skipEvery < 2) return false;
    } else {
      return false;
    }
  }
  return !o->name.empty();
}

// Bytes per row and per picture of the format; the planar formats' rows are the luma rows.
int Stride(spa_video_format format, int width) {
  const RawFormat* f = FindFormat(format);
  return f->planes > 1 ? width : width * f->bytesPerPixel;
}
// For 640x480, i420 takes 460800 bytes with a stride of 640, and yuy2 takes 614400 with a stride
// of 1280.
int PictureSize(spa_video_format format, int width, int height) {
  return FindFormat(format)->planes > 1 ? width * height * 3 / 2 : Stride(format, width) * height;
}

// Call start(), run() and stop() from one thread. Once the loop runs, calls on the stream and core
// need the loop lock, which PipeWire also holds around the callbacks; it guards streaming_ and the
// link size. A failed start() leaves its pieces for stop() to release.
class PatternNode {
 public:
  explicit PatternNode(const Options& options) : o_(options) {}

  bool start() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("pattern-node", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (loop_ == nullptr || context_ == nullptr || pw_thread_loop_start(loop_) < 0) return false;
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
      pw_thread_loop_unlock(loop_);
      std::fprintf(stderr, "tolmer-pattern-node: no PipeWire daemon: %s\n", std::strerror(errno));
      return false;
    }
    stream_ =
        pw_stream_new(core_, o_.name.c_str(),
                      pw_properties_new(PW_KEY_NODE_NAME, o_.name.c_str(), PW_KEY_NODE_DESCRIPTION,
                                        o_.description.c_str(), PW_KEY_MEDIA_CLASS, "Video/Source",
                                        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                        "Capture", PW_KEY_MEDIA_ROLE, "Camera", nullptr));
    // Static because PipeWire keeps the pointer to the table instead of copying it; listener_ must
    // live as long for the same reason.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &PatternNode::OnState;
      e.param_changed = &PatternNode::OnParam;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    width_ = o_.width;
    height_ = o_.height;
    uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* format = offer(&b);
    // DRIVER lets this node start each graph cycle itself, and MAP_BUFFERS gives the buffers an
    // address that fill() can write to. Success means only that the connection was requested; the
    // format arrives later in OnParam.
    const int r = pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), &format,
        1);
    pw_thread_loop_unlock(loop_);
    return r >= 0;
  }

  // The order matters: stream and core go while the lock is held, but the lock must be released
  // before the loop is stopped, or the loop thread could never finish. Context and loop go last,
  // as the others depend on them. The null tests cover a start() that ended early, and clearing
  // loop_ makes a second call harmless.
  void stop() {
    if (loop_ == nullptr) return;
    pw_thread_loop_lock(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
  }

  // Delivers pictures at the node's rate until told to stop, then says why.
  void run() {
    const auto period = std::chrono::nanoseconds(1000000000LL / o_.fps);
    auto next = std::chrono::steady_clock::now();
    bool saidStalled = false;
    while (!quitRequested) {
      next += period;
      std::this_thread::sleep_until(next);
      // Adding the period to next keeps the rate from drifting with the work per picture. After a
      // delay of more than one period the schedule restarts from now, so missed pictures are not
      // sent in a burst.
      if (std::chrono::steady_clock::now() > next + period) next = std::chrono::steady_clock::now();
      if (o_.exitAfter >= 0 && frames_ >= o_.exitAfter) break;
      // frames_ no longer advances once stalled. With a stall at 10 and an exit at 20 the exit
      // limit is never reached, and only a signal ends the loop.
      if (o_.stallAfter >= 0 && frames_ >= o_.stallAfter) {
        if (!saidStalled)
          std::printf("{\"event\":\"stalled\",\"frames\":%lld}\n", (long long)frames_);
        std::fflush(stdout);
        saidStalled = true;
        continue;
      }
      if (frames_ == o_.resizeAt && width_ != o_.resizeWidth) resize();
      deliver();
    }
    std::printf("{\"event\":\"exit\",\"frames\":%lld}\n", (long long)frames_);
    std::fflush(stdout);
  }

 private:
  // Offers exactly one format, size and rate, so the other side can only accept or refuse. The
  // returned pod lies in the builder's storage and is valid only as long as that is.
  const spa_pod* offer(spa_pod_builder* b) {
    spa_video_info_raw info{};
    info.format = o_.format;
    info.size = SPA_RECTANGLE(uint32_t(width_), uint32_t(height_));
    info.framerate = SPA_FRACTION(uint32_t(o_.fps), 1);
    return spa_format_video_raw_build(b, SPA_PARAM_EnumFormat, &info);
  }

  // width_ and height_ change at once, but the link size follows only when OnParam reports the new
  // format. Until then deliver() holds pictures back, so none is written at the new size into a
  // buffer of the old one.
  void resize() {
    pw_thread_loop_lock(loop_);
    width_ = o_.resizeWidth;
    height_ = o_.resizeHeight;
    uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* format = offer(&b);
    pw_stream_update_params(stream_, &format, 1);
    pw_thread_loop_unlock(loop_);
  }

  void deliver() {
    pw_thread_loop_lock(loop_);
    // Until the link runs at the size we offer, pictures wait (their numbers too).
    if (!streaming_ || linkWidth_ != width_ || linkHeight_ != height_) {
      pw_thread_loop_unlock(loop_);
      return;
    }
    // With skipEvery 3 the numbers 2, 5 and 8 are left out, and the receiver sees 0, 1, 3, 4, 6.
    if (o_.skipEvery > 0 && frames_ % o_.skipEvery == o_.skipEvery - 1) {
      ++frames_;  // this number is never shown
      pw_thread_loop_unlock(loop_);
      return;
    }
    // Null means no buffer is free. The number is kept and tried again next period, so a slow
    // receiver causes a delay and not a gap.
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (b == nullptr) {
      pw_thread_loop_unlock(loop_);
      return;
    }
    spa_data& d = b->buffer->datas[0];
    const int size = PictureSize(o_.format, width_, height_);
    if (d.data != nullptr && d.maxsize >= uint32_t(size)) {
      media::DrawTestPattern(frames_, width_, height_, &frame_);
      fill(static_cast<uint8_t*>(d.data));
      d.chunk->offset = 0;
      d.chunk->size = size;
      d.chunk->stride = Stride(o_.format, width_);
      d.chunk->flags = 0;
      // Present only if the header metadata requested in OnParam was agreed on. Its seq carries
      // the picture number, so a skipped number shows up there as a gap.
      auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)));
      if (header != nullptr) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        header->pts = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
        header->seq = uint64_t(frames_);
        header->flags = 0;
        header->offset = 0;
        header->dts_offset = 0;
      }
      ++frames_;
    }
    // Queued even if it was not filled, since a buffer kept back would be lost to the pool. In
    // that case frames_ has not moved.
    pw_stream_queue_buffer(stream_, b);
    // Runs the graph with this picture now (we drive it).
    pw_stream_trigger_process(stream_);
    pw_thread_loop_unlock(loop_);
  }

  void fill(uint8_t* out) {
    // For 640x480 luma is 307200 and chroma 76800, so U starts at 307200, V at 384000, and the
    // picture ends at 460800.
    const size_t luma = size_t(width_) * height_, chroma = luma / 4;
    if (o_.format == SPA_VIDEO_FORMAT_I420) {
      std::memcpy(out, frame_.y.data(), luma);
      std::memcpy(out + luma, frame_.u.data(), chroma);
      std::memcpy(out + luma + chroma, frame_.v.data(), chroma);
      return;
    }
    const RawFormat* f = FindFormat(o_.format);
    // Reuses the context while the parameters stay the same and replaces it after a resize. Source
    // and target have equal size, so only the pixel format is converted.
    scaler_ = sws_getCachedContext(scaler_, width_, height_, AV_PIX_FMT_YUV420P, width_, height_,
                                   f->av, SWS_POINT, nullptr, nullptr, nullptr);
    const uint8_t* src[3] = {frame_.y.data(), frame_.u.data(), frame_.v.data()};
    const int srcStride[3] = {width_, width_ / 2, width_ / 2};
    // Planes one after the other; YV12 is I420 with V before U.
    uint8_t* dst[3] = {out, out + luma, out + luma + chroma};
    int dstStride[3] = {Stride(o_.format, width_), width_ / 2, width_ / 2};
    // NV12 and NV21 interleave U and V in one plane: half as many samples per row, two bytes each,
    // makes a full width.
    if (f->planes == 2) dstStride[1] = width_;
    if (o_.format == SPA_VIDEO_FORMAT_YV12) std::swap(dst[1], dst[2]);
    if (scaler_) sws_scale(scaler_, src, srcStride, 0, height_, dst, dstStride);
  }

  static void OnState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<PatternNode*>(data);
    self->streaming_ = state == PW_STREAM_STATE_STREAMING;
    if (state == PW_STREAM_STATE_ERROR) {
      std::fprintf(stderr, "tolmer-pattern-node: stream error: %s\n", error ? error : "");
    }
  }

  static void OnParam(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PatternNode*>(data);
    // A null param means the format was cleared, which leaves nothing to size buffers for.
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->linkWidth_ = int(info.size.width);
    self->linkHeight_ = int(info.size.height);
    const int size = PictureSize(self->o_.format, self->linkWidth_, self->linkHeight_);
    uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[2];
    // One block per buffer matches fill(), which writes the planes one after the other from
    // datas[0]. The size is what deliver() later checks against maxsize. Eight buffers are
    // preferred, and 2 to 16 are accepted.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(Stride(self->o_.format, self->linkWidth_)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(self->stream_, params, 2);
    std::printf("{\"event\":\"format\",\"width\":%d,\"height\":%d}\n", self->linkWidth_,
                self->linkHeight_);
    std::fflush(stdout);
  }

  Options o_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  bool streaming_ = false;
  int width_ = 0, height_ = 0;
  // Size last agreed with the link; 0 until the first format arrives, which no valid option size
  // equals.
  int linkWidth_ = 0, linkHeight_ = 0;
  // The next picture number. It also counts skipped numbers, so the limits and the printed events
  // do too.
  int64_t frames_ = 0;
  media::Frame frame_;
  SwsContext* scaler_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: tolmer-pattern-node --name NAME [--description TEXT] [--size WxH] "
                 "[--fps N] [--format i420|bgrx|yuy2] [--resize-at N WxH] [--stall-after N] "
                 "[--exit-after N] [--skip-every N]\n");
    return 2;
  }
  // Installed before start(), so a signal during the connection is remembered and run() ends
  // without sending a picture.
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  PatternNode node(options);
  if (!node.start()) {
    node.stop();
    return 1;
  }
  node.run();
  node.stop();
  return 0;
}
