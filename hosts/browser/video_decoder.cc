#include "hosts/browser/video_decoder.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cstdio>
#include <cstring>

#include <ppapi/c/pp_errors.h>

#include "hosts/browser/completion.h"
#include "hosts/browser/egl_context.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace browser {

namespace {
// More pictures than this in flight is no request a viewer makes; refuse it rather than allocate.
constexpr uint32_t kMaxPictureCount = 32;
// Rows converted and uploaded at a time: a band of a 1920-wide picture (480 KiB) stays in the
// core's cache between the conversion writing it and the upload reading it.
constexpr int kBandRows = 64;

struct JobResult {
  std::vector<VideoDecoder::FramePtr> frames;
  bool ok = true;
  bool skipped = false;  // the access unit, or a picture of it, could not be decoded
  std::string error;
};
}  // namespace

VideoDecoder::VideoDecoder(PP_Instance instance, EventLoop& loop, FrameStats& stats,
                           ArrivalLookup arrival, int decode_threads)
    : Resource(instance),
      loop_(loop),
      stats_(stats),
      arrival_(std::move(arrival)),
      decode_threads_(decode_threads) {}

VideoDecoder::~VideoDecoder() { Shutdown(); }

int32_t VideoDecoder::Initialize(std::shared_ptr<EglContext> context, int32_t profile,
                                 int32_t acceleration, uint32_t min_picture_count,
                                 PP_CompletionCallback callback) {
  if (IsBlocking(callback)) return PP_ERROR_BLOCKS_MAIN_THREAD;
  if (state_ != State::kCreated) return PP_ERROR_FAILED;
  if (!context) return PP_ERROR_BADARGUMENT;
  if (min_picture_count > kMaxPictureCount) return PP_ERROR_BADARGUMENT;
  state_ = State::kInitializing;
  int32_t result = PP_OK;
  if (profile < PP_VIDEOPROFILE_H264BASELINE || profile > PP_VIDEOPROFILE_H264HIGH) {
    result = PP_ERROR_NOTSUPPORTED;
  } else if (acceleration == PP_HARDWAREACCELERATION_ONLY) {
    // There is no hardware decoder on this host.
    result = PP_ERROR_NOTSUPPORTED;
  } else if (acceleration != PP_HARDWAREACCELERATION_WITHFALLBACK &&
             acceleration != PP_HARDWAREACCELERATION_NONE) {
    result = PP_ERROR_BADARGUMENT;
  } else {
    std::string error;
    decoder_ = H264Decoder::Create(decode_threads_, &error);
    if (!decoder_) {
      std::fprintf(stderr, "browser: cannot open the H.264 decoder: %s\n", error.c_str());
      result = PP_ERROR_FAILED;
    }
  }
  if (result != PP_OK) {
    state_ = State::kFailed;
    PostCompletion(loop_, callback, result);
    return PP_OK_COMPLETIONPENDING;
  }
  context_ = std::move(context);
  // BGRA is the order of the view's own pixels, and Mesa's software rasteriser copies a BGRA
  // picture drawn one texel per pixel in rows instead of shading it pixel by pixel.
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  converter_ = std::make_unique<PictureConverter>(
      extensions && std::strstr(extensions, "GL_EXT_texture_format_BGRA8888") ? PixelOrder::kBgra
                                                                              : PixelOrder::kRgba);
  if (min_picture_count > picture_count_) picture_count_ = min_picture_count;
  worker_ = std::thread([this] { WorkerLoop(); });
  state_ = State::kReady;
  PostCompletion(loop_, callback, PP_OK);
  return PP_OK_COMPLETIONPENDING;
}

int32_t VideoDecoder::Decode(uint32_t decode_id, uint32_t size, const void* buffer,
                             PP_CompletionCallback callback) {
  if (IsBlocking(callback)) return PP_ERROR_BLOCKS_MAIN_THREAD;
  if (state_ != State::kReady) return PP_ERROR_FAILED;
  if (decode_pending_) return PP_ERROR_INPROGRESS;
  if (size > 0 && !buffer) return PP_ERROR_BADARGUMENT;
  int64_t arrival = arrival_ ? arrival_(buffer, size) : -1;
  stats_.OnDecode(decode_id, arrival >= 0 ? arrival : EventLoop::NowUs());
  Job job{decode_id, {}};
  if (size > 0) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    job.bytes.assign(bytes, bytes + size);
  }
  decode_pending_ = true;
  decode_callback_ = callback;
  ++jobs_in_flight_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  // The bytes are copied: the plug-in may hand over the next access unit while this one decodes,
  // as long as few enough pictures are on their way.
  if (!Backlogged()) CompleteDecode(PP_OK);
  return PP_OK_COMPLETIONPENDING;
}

int32_t VideoDecoder::GetPicture(PP_VideoPicture* picture, PP_CompletionCallback callback) {
  if (IsBlocking(callback)) return PP_ERROR_BLOCKS_MAIN_THREAD;
  if (state_ != State::kReady) return PP_ERROR_FAILED;
  if (picture_pending_) return PP_ERROR_INPROGRESS;
  if (!picture) return PP_ERROR_BADARGUMENT;
  picture_pending_ = true;
  picture_out_ = picture;
  picture_callback_ = callback;
  Pump();
  return PP_OK_COMPLETIONPENDING;
}

void VideoDecoder::RecyclePicture(const PP_VideoPicture& picture) {
  for (auto it = lent_.begin(); it != lent_.end(); ++it) {
    if (it->id != picture.texture_id) continue;
    free_textures_.push_back(*it);
    lent_.erase(it);
    stats_.OnPictureRecycled(picture.texture_id);
    Pump();
    return;
  }
  std::fprintf(stderr, "browser: RecyclePicture of texture %u, which the decoder did not lend\n",
               picture.texture_id);
}

void VideoDecoder::FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

void VideoDecoder::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto result = std::make_shared<JobResult>();
    H264Decoder::Result decoded =
        decoder_->Decode(job.bytes.data(), job.bytes.size(), [&](const AVFrame& frame) {
          if (!PictureConverter::CanConvert(frame)) {
            result->skipped = true;
            result->error =
                "cannot convert a picture of pixel format " + std::to_string(frame.format);
            return;
          }
          // A new reference to FFmpeg's buffers, not a copy of the picture.
          FramePtr ref(av_frame_clone(&frame));
          if (!ref) {
            result->ok = false;
            result->error = "out of memory";
            return;
          }
          result->frames.push_back(std::move(ref));
        });
    if (decoded == H264Decoder::Result::kFailed) {
      result->ok = false;
      result->error = decoder_->error();
    } else if (result->ok && decoded == H264Decoder::Result::kSkipped) {
      result->skipped = true;
      result->error = decoder_->error();
    }
    std::weak_ptr<bool> alive = alive_;
    uint32_t id = job.decode_id;
    loop_.PostFromThread([this, alive, id, result] {
      auto token = alive.lock();
      if (!token || !*token) return;
      OnJobDone(id, std::move(result->frames), result->ok, result->skipped, result->error);
    });
  }
}

void VideoDecoder::OnJobDone(uint32_t decode_id, std::vector<FramePtr> frames, bool ok,
                             bool skipped, std::string error) {
  if (state_ != State::kReady) return;
  --jobs_in_flight_;
  if (skipped) {
    // A stream recovers at its next key frame, as a real decoder's would; say so once per gap.
    if (!skipping_) {
      std::fprintf(stderr,
                   "browser: access unit %u not decodable (%s); skipping to the next key frame\n",
                   decode_id, error.c_str());
    }
    stats_.OnAccessUnitSkipped();
  }
  skipping_ = skipped;
  int64_t now = EventLoop::NowUs();
  for (auto& f : frames) {
    stats_.OnPictureDecoded(now);
    decoded_.push_back(Decoded{decode_id, std::move(f)});
  }
  if (!ok) {
    Fail(error);
    return;
  }
  Pump();
}

void VideoDecoder::Pump() {
  if (state_ != State::kReady) return;
  while (!decoded_.empty()) {
    Texture texture;
    if (!free_textures_.empty()) {
      texture = free_textures_.back();
      free_textures_.pop_back();
    } else if (ready_.size() + lent_.size() < picture_count_) {
      glGenTextures(1, &texture.id);
      if (texture.id == 0) {
        Fail("glGenTextures gave no texture");
        return;
      }
    } else {
      break;  // every texture is out; the next Recycle brings one back
    }
    const UploadResult uploaded = Upload(*decoded_.front().frame, &texture);
    if (uploaded == UploadResult::kGlFailed) {
      glDeleteTextures(1, &texture.id);
      Fail("cannot upload a picture into its texture");
      return;
    }
    if (uploaded == UploadResult::kNotConverted) {
      // Its texture may hold part of it now, but nobody sees it before the next upload.
      std::fprintf(stderr, "browser: the picture of access unit %u could not be converted\n",
                   decoded_.front().decode_id);
      stats_.OnAccessUnitSkipped();
      free_textures_.push_back(texture);
    } else {
      ready_.emplace_back(texture, decoded_.front().decode_id);
    }
    decoded_.pop_front();
  }
  // The decode completion goes first: the plug-in then hands over the next sample, which the
  // worker decodes while the picture below is being painted.
  if (decode_pending_ && !decode_answered_ && !Backlogged()) CompleteDecode(PP_OK);
  if (picture_pending_ && !ready_.empty()) {
    auto [texture, decode_id] = ready_.front();
    ready_.pop_front();
    lent_.push_back(texture);
    PP_VideoPicture& out = *picture_out_;
    out.decode_id = decode_id;
    out.texture_id = texture.id;
    out.texture_target = GL_TEXTURE_2D;
    out.texture_size = PP_Size{texture.width, texture.height};
    out.visible_rect = PP_Rect{PP_Point{0, 0}, PP_Size{texture.width, texture.height}};
    picture_pending_ = false;
    picture_out_ = nullptr;
    stats_.OnPictureDelivered(texture.id, decode_id);
    PostCompletion(loop_, picture_callback_, PP_OK);
  }
}

VideoDecoder::UploadResult VideoDecoder::Upload(const AVFrame& frame, Texture* texture) {
  // The plug-in's pending GL errors stay its own, and ours below never reach it.
  context_->SetAsidePluginErrors();
  // The plug-in's own texture binding survives the upload.
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, texture->id);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // OpenGL ES takes the same format for the texture as for the bytes.
  const GLenum format = converter_->order() == PixelOrder::kBgra ? GL_BGRA_EXT : GL_RGBA;
  if (texture->width != frame.width || texture->height != frame.height) {
    // Drawn one texel per pixel, nearest sampling gives the same picture as linear at a
    // fraction of the cost in a software rasteriser; any scaling gets linear filtering.
    bool one_to_one = frame.width == context_->width() && frame.height == context_->height();
    GLint filter = one_to_one ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Storage only: the bands below fill it.
    glTexImage2D(GL_TEXTURE_2D, 0, format, frame.width, frame.height, 0, format, GL_UNSIGNED_BYTE,
                 nullptr);
    texture->width = frame.width;
    texture->height = frame.height;
  }
  // Each band goes into the texture while it is still in the cache; the whole picture is never
  // written out in between.
  const bool converted =
      converter_->ConvertInBands(frame, kBandRows, [&](int first_row, int rows, const uint8_t* px) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first_row, frame.width, rows, format, GL_UNSIGNED_BYTE,
                        px);
        return true;
      });
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  if (glGetError() != GL_NO_ERROR) return UploadResult::kGlFailed;
  return converted ? UploadResult::kDone : UploadResult::kNotConverted;
}

void VideoDecoder::CompleteDecode(int32_t result) {
  // The Decode stays outstanding, for the plug-in's next call, until its callback has run; the
  // callback runs even if the decoder is released before then.
  decode_answered_ = true;
  std::weak_ptr<bool> alive = alive_;
  PP_CompletionCallback callback = decode_callback_;
  loop_.Post([this, alive, callback, result] {
    if (auto token = alive.lock(); token && *token) {
      decode_pending_ = false;
      decode_answered_ = false;
    }
    if (callback.func) callback.func(callback.user_data, result);
  });
}

void VideoDecoder::Fail(const std::string& why) {
  std::fprintf(stderr, "browser: video decoder failed: %s\n", why.c_str());
  state_ = State::kFailed;
  if (decode_pending_ && !decode_answered_) CompleteDecode(PP_ERROR_FAILED);
  if (picture_pending_) {
    picture_pending_ = false;
    picture_out_ = nullptr;
    PostCompletion(loop_, picture_callback_, PP_ERROR_FAILED);
  }
}

void VideoDecoder::Shutdown() {
  if (state_ == State::kShutDown) return;
  state_ = State::kShutDown;
  *alive_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
  if (decode_pending_ && !decode_answered_) {
    PostCompletion(loop_, decode_callback_, PP_ERROR_ABORTED);
  }
  decode_pending_ = false;
  if (picture_pending_) {
    picture_pending_ = false;
    picture_out_ = nullptr;
    PostCompletion(loop_, picture_callback_, PP_ERROR_ABORTED);
  }
  if (context_) {
    std::vector<GLuint> names;
    for (const Texture& t : free_textures_) names.push_back(t.id);
    for (const auto& r : ready_) names.push_back(r.first.id);
    for (const Texture& t : lent_) names.push_back(t.id);
    if (!names.empty()) glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
  }
  free_textures_.clear();
  ready_.clear();
  lent_.clear();
  decoded_.clear();
  context_.reset();
}

}  // namespace browser
