// The PipeWire camera node: a pw_stream of media class Video/Source with the camera role that
// drives its own graph, one picture per trigger, and its connection to the daemon, made again
// with the same name, properties and offer when the daemon restarts. It offers webcam-like formats;
// the reader picks one and every picture is then written in that format and size for as long as it
// streams: the offer changes only while no reader holds a format. Pictures are written into
// PipeWire's buffers on the caller's thread; the node's own loop thread only answers PipeWire
// (format, buffers, state).
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <CoreVideo/CoreVideo.h>

#include "hosts/pipewire_camera/format_offer.h"
#include "hosts/pipewire_camera/picture_writer.h"

namespace pipewire_camera {

struct NodeOptions {
  std::string name;         // node.name, what readers target
  std::string description;  // node.description, what applications show
  std::vector<OfferedFormat> offers;
  double sourceFps = 60;  // the plug-in's own rate: a reader asking for less gets every n-th
};

// How long to wait before reconnection attempt `attempt` (0 for the first) to a daemon that went
// away: the first within half a second, then doubling up to 2 s and every 2 s from there on.
int64_t ReconnectDelayNs(int attempt);

enum class PublishResult {
  kPublished,
  kNoReader,  // nothing streams from the node: the picture is dropped
  kNoBuffer,  // every buffer is still with the readers: the picture is dropped
  kSkipped,   // the reader asked for fewer pictures per second than the plug-in delivers
  kFailed,    // the picture could not be written in the reader's format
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

  // Follows the daemon: once the connection broke, the node is closed, and reconnections are
  // tried on ReconnectDelayNs()'s schedule with the options it was opened with and the latest
  // offer. Call it regularly; it says what happened in this call.
  enum class Link { kUp, kWentAway, kDown, kBack };
  Link KeepConnected(int64_t nowNs, std::string* error);
  int64_t reconnections() const { return reconnections_; }

  // Writes one picture, with `ptsNs` on the host clock, into the next free buffer in the format
  // the reader agreed to. Not from the node's loop thread.
  PublishResult Publish(CVPixelBufferRef picture, int64_t ptsNs, uint64_t sequence);

  // Offers `offers` from now on. Applied at once while no reader holds a format, otherwise kept
  // until the readers have gone (a later call replaces it); a streaming reader never sees its
  // format change under it.
  void Offer(const std::vector<OfferedFormat>& offers);
  // Applies an offer kept by Offer() once the readers have gone; call it regularly.
  void ApplyKeptOffer();

  bool streaming() const { return streaming_.load(); }
  // The node's id in the PipeWire graph, SPA_ID_INVALID until PipeWire has made it.
  uint32_t nodeId();
  // Set when the connection to the daemon broke (the daemon ended).
  bool lost() const { return lost_.load(); }
  // Times the offer was replaced, and times a reader's format changed while it streamed (the
  // node never asks for that; 0 unless a reader does).
  int64_t renegotiations();
  int64_t renegotiationsWhileStreaming();
  // The reader's new format, once per change: "I420 1280x720 at 30/1"; "" when none came.
  std::string TakeFormatNotice();

 private:
  static void OnStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void OnParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);

  void ApplyOfferLocked();

  NodeOptions options_;
  bool open_ = false;
  bool initialised_ = false;  // pw_init() called, pw_deinit() owed
  int attempts_ = 0;          // reconnection attempts since the daemon went away
  int64_t nextAttemptNs_ = 0;
  int64_t reconnections_ = 0;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook streamListener_{};
  spa_hook coreListener_{};

  // Guarded by the loop's lock.
  std::vector<OfferedFormat> offered_;
  std::vector<OfferedFormat> wanted_;
  ReaderFormat reader_;
  bool haveFormat_ = false;
  double sourceFps_ = 60;
  ReaderPace pace_;
  int64_t renegotiations_ = 0;
  int64_t renegotiationsWhileStreaming_ = 0;
  std::string formatNotice_;
  PictureWriter writer_;

  std::atomic<bool> streaming_{false};
  std::atomic<bool> lost_{false};
};

}  // namespace pipewire_camera
