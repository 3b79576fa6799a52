// PPB_VideoDecoder;1.1 on FFmpeg's H.264 decoder. Decoding runs on a worker thread; the conversion
// to BGRA (RGBA where the GL has no BGRA textures), band by band straight into the context's 2D
// textures, and every completion run on the main loop. Pictures come from a small pool of textures
// that RecyclePicture refills. An access unit FFmpeg cannot decode is skipped with those up to the
// next key frame, and decoding goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ppapi/c/pp_completion_callback.h>
#include <ppapi/c/ppb_video_decoder.h>

#include "hosts/browser/event_loop.h"
#include "hosts/browser/frame_stats.h"
#include "hosts/browser/h264_decoder.h"
#include "hosts/browser/resource_table.h"

struct AVFrame;

namespace browser {

class EglContext;

class VideoDecoder : public Resource {
 public:
  static constexpr Kind kKind = Kind::kVideoDecoder;
  struct FrameFree {
    void operator()(AVFrame* frame) const;
  };
  using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
  static constexpr uint32_t kDefaultPictureCount = 4;
  // Tells when the bytes at an address reached the host (microseconds), or -1 when unknown.
  using ArrivalLookup = std::function<int64_t(const void* data, uint32_t size)>;

  VideoDecoder(PP_Instance instance, EventLoop& loop, FrameStats& stats, ArrivalLookup arrival,
               int decode_threads);
  ~VideoDecoder() override;
  Kind kind() const override { return kKind; }
  void Shutdown() override;

  // Profile and acceleration come as plain numbers: the plug-in may pass any value.
  int32_t Initialize(std::shared_ptr<EglContext> context, int32_t profile, int32_t acceleration,
                     uint32_t min_picture_count, PP_CompletionCallback callback);
  int32_t Decode(uint32_t decode_id, uint32_t size, const void* buffer,
                 PP_CompletionCallback callback);
  int32_t GetPicture(PP_VideoPicture* picture, PP_CompletionCallback callback);
  void RecyclePicture(const PP_VideoPicture& picture);

 private:
  enum class State { kCreated, kInitializing, kReady, kFailed, kShutDown };
  struct Job {
    uint32_t decode_id;
    std::vector<uint8_t> bytes;
  };
  struct Decoded {
    uint32_t decode_id;
    FramePtr frame;  // FFmpeg's picture, held by reference until its upload
  };
  struct Texture {
    uint32_t id = 0;
    int width = 0, height = 0;
  };

  void WorkerLoop();
  // Main loop: the worker finished one job.
  void OnJobDone(uint32_t decode_id, std::vector<FramePtr> frames, bool ok, bool skipped,
                 std::string error);
  // Moves decoded pictures into free textures and answers a waiting GetPicture.
  void Pump();
  enum class UploadResult { kDone, kNotConverted, kGlFailed };
  UploadResult Upload(const AVFrame& frame, Texture* texture);
  void Fail(const std::string& why);
  void CompleteDecode(int32_t result);

  EventLoop& loop_;
  FrameStats& stats_;
  ArrivalLookup arrival_;
  int decode_threads_;
  State state_ = State::kCreated;
  std::shared_ptr<EglContext> context_;
  // Lives on the main thread only; the worker's results check it before touching this object.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  PP_CompletionCallback decode_callback_{};
  bool decode_pending_ = false;   // a Decode whose callback has not run yet
  bool decode_answered_ = false;  // its completion is on its way
  // Access units with the worker, and pictures waiting for a texture: past kMaxAhead of them
  // together, a Decode completes only when one is done, which holds the plug-in's samples back
  // instead of piling up decoded pictures.
  static constexpr size_t kMaxAhead = 2;
  bool Backlogged() const { return jobs_in_flight_ + decoded_.size() >= kMaxAhead; }
  size_t jobs_in_flight_ = 0;
  bool skipping_ = false;  // the last access unit was skipped
  PP_CompletionCallback picture_callback_{};
  PP_VideoPicture* picture_out_ = nullptr;
  bool picture_pending_ = false;

  std::vector<Texture> free_textures_;
  std::deque<std::pair<Texture, uint32_t>> ready_;  // uploaded, not yet handed out
  std::vector<Texture> lent_;                       // held by the plug-in
  std::deque<Decoded> decoded_;                     // waiting for a texture
  uint32_t picture_count_ = kDefaultPictureCount;
  // Converts pictures on the main loop, in bands that are still in the cache when uploaded.
  std::unique_ptr<PictureConverter> converter_;

  // Shared with the worker.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::unique_ptr<H264Decoder> decoder_;
  std::thread worker_;
};

}  // namespace browser
