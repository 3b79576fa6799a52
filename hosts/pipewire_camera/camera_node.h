// The PipeWire camera node: a pw_stream of media class Video/Source with the camera role that
// drives its own graph, one picture per trigger. Pictures are copied into PipeWire's buffers on
// the caller's thread; the node's own loop thread only answers PipeWire (format, buffers, state).
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <CoreVideo/CoreVideo.h>

#include "hosts/pipewire_camera/video_layout.h"

namespace pipewire_camera {

struct NodeOptions {
  std::string name;         // node.name, what readers target
  std::string description;  // node.description, what applications show
  double framesPerSecond = 60;
  VideoLayout layout;  // the format offered first
};

enum class PublishResult {
  kPublished,
  kNoReader,       // nothing streams from the node: the picture is dropped
  kRenegotiating,  // the picture waits until readers have taken its format
  kNoBuffer,       // every buffer is still with the readers: the picture is dropped
  kFailed,         // the picture did not fit its buffer
};

class CameraNode {
 public:
  CameraNode() = default;
  ~CameraNode();
  CameraNode(const CameraNode&) = delete;
  CameraNode& operator=(const CameraNode&) = delete;

  // Connects to the PipeWire daemon and creates the node. False with `error` when no daemon
  // answers or the node cannot be made.
  bool Open(const NodeOptions& options, std::string* error);
  void Close();

  // Publishes one picture whose layout is `layout`, with `ptsNs` on the host clock. When its
  // format differs from the one offered, the node offers the new one and keeps the picture until
  // readers have taken it (a newer picture replaces it). Not from the node's loop thread.
  PublishResult Publish(CVPixelBufferRef picture, const VideoLayout& layout, int64_t ptsNs,
                        uint64_t sequence);
  // Publishes the picture kept for a format change once the readers have taken the format.
  PublishResult PublishPending();

  bool streaming() const { return streaming_.load(); }
  // The node's id in the PipeWire graph, SPA_ID_INVALID until PipeWire has made it.
  uint32_t nodeId();
  // Set when the connection to the daemon broke (the daemon ended).
  bool lost() const { return lost_.load(); }
  int64_t renegotiations() const { return renegotiations_; }

 private:
  static void OnStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void OnParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);

  void OfferLocked(const VideoLayout& layout);
  PublishResult WriteLocked(CVPixelBufferRef picture, const VideoLayout& layout, int64_t ptsNs,
                            uint64_t sequence);
  void DropPendingLocked();

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook streamListener_{};
  spa_hook coreListener_{};
  spa_fraction framerate_{60, 1};

  // Guarded by the loop's lock.
  VideoLayout offered_;
  VideoLayout negotiated_;
  bool haveFormat_ = false;
  CVPixelBufferRef pending_ = nullptr;
  VideoLayout pendingLayout_;
  int64_t pendingPts_ = 0;
  uint64_t pendingSequence_ = 0;
  int64_t renegotiations_ = 0;

  std::atomic<bool> streaming_{false};
  std::atomic<bool> lost_{false};
};

}  // namespace pipewire_camera
