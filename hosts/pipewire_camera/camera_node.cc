// The PipeWire side of the camera: node, format offers, buffers and publishing.
#include "hosts/pipewire_camera/camera_node.h"

#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pipewire_camera {
namespace {

// Buffers the node offers: enough for a reader that holds one or two while the next is written.
constexpr int kBuffers = 8, kMinBuffers = 2, kMaxBuffers = 16;
// Room for the EnumFormat params of every offered format (about 150 bytes each).
constexpr size_t kOfferBytes = 32768;

// Used for the error message alone; the connection itself is made by PipeWire.
// PIPEWIRE_RUNTIME_DIR wins over XDG_RUNTIME_DIR, and the socket name falls back to pipewire-0.
// With neither directory set there is no path to show, even if PIPEWIRE_REMOTE is.
std::string DaemonSocketText() {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (dir == nullptr) dir = std::getenv("XDG_RUNTIME_DIR");
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  if (dir == nullptr) return "(XDG_RUNTIME_DIR is not set)";
  return std::string(dir) + "/" + (remote != nullptr ? remote : "pipewire-0");
}

// The EnumFormat params of `offers`, built in `storage`.
std::vector<const spa_pod*> OfferParams(const std::vector<OfferedFormat>& offers,
                                        std::vector<uint8_t>* storage) {
  // Sized once before building, because the returned params point into this memory. The caller
  // must keep `storage` alive and unchanged until PipeWire has taken the params.
  storage->assign(kOfferBytes, 0);
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, storage->data(), static_cast<uint32_t>(storage->size()));
  std::vector<const spa_pod*> params;
  for (const OfferedFormat& offered : offers) {
    const spa_pod* param = BuildEnumFormat(&builder, offered);
    if (param == nullptr) break;  // out of room: the formats offered so far stand
    params.push_back(param);
  }
  return params;
}

std::string FramerateText(spa_fraction rate) {
  return std::to_string(rate.num) + "/" + std::to_string(rate.denom);
}

}  // namespace

// Attempts 0, 1, 2 and 3 give 250 ms, 500 ms, 1 s and 2 s, and later ones stay at 2 s. The loop
// stops on reaching the limit, so a large attempt number cannot overflow the delay.
int64_t ReconnectDelayNs(int attempt) {
  constexpr int64_t kFirstNs = 250000000, kMostNs = 2000000000;
  int64_t delay = kFirstNs;
  for (int i = 0; i < attempt && delay < kMostNs; ++i) delay *= 2;
  return delay < kMostNs ? delay : kMostNs;
}

CameraNode::~CameraNode() { Close(); }

// One step per call, without sleeping. A lost connection is first reported as kWentAway and torn
// down; later calls return kDown until the next attempt is due, and kBack when one succeeds.
// `error` is written only by a failed attempt, so kDown while waiting leaves it untouched.
CameraNode::Link CameraNode::KeepConnected(int64_t nowNs, std::string* error) {
  if (open_ && !lost_) return Link::kUp;
  if (open_) {
    // Closing here, on the caller's thread, is needed because OnCoreError runs on the loop thread,
    // which cannot stop and destroy itself. It just sets lost_.
    Close();
    attempts_ = 0;
    nextAttemptNs_ = nowNs + ReconnectDelayNs(0);
    return Link::kWentAway;
  }
  if (nowNs < nextAttemptNs_) return Link::kDown;
  NodeOptions options = options_;
  // options_ still carries the offers of the last Open; wanted_ may be newer if Offer was called
  // since then, even while the daemon was away.
  options.offers = wanted_;
  if (!Open(options, error)) {
    // A failed Open leaves behind what it had already made, and that has to go before the next
    // attempt overwrites the pointers.
    Close();
    // The count is raised first, so the failure of the initial attempt (after 250 ms) is followed
    // by a wait of 500 ms, then 1 s, then 2 s.
    nextAttemptNs_ = nowNs + ReconnectDelayNs(++attempts_);
    return Link::kDown;
  }
  ++reconnections_;
  return Link::kBack;
}

// Builds up loop, context, core and stream in that order. On failure it returns with the earlier
// ones still in place; Close, which the destructor also calls, takes them down from whatever stage
// was reached. open_ is set last, so it stands for a complete node.
bool CameraNode::Open(const NodeOptions& options, std::string* error) {
  options_ = options;
  lost_ = false;
  pw_init(nullptr, nullptr);
  initialised_ = true;
  loop_ = pw_thread_loop_new("pipewire-camera", nullptr);
  if (loop_ == nullptr) {
    *error = std::string("cannot make PipeWire's loop: ") + std::strerror(errno);
    return false;
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (context_ == nullptr) {
    *error = std::string("cannot make a PipeWire context: ") + std::strerror(errno);
    return false;
  }
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    *error = "no PipeWire daemon answers at " + DaemonSocketText() + ": " + std::strerror(errno);
    return false;
  }
  // Static because PipeWire keeps a pointer to the table rather than a copy; a local one would be
  // gone when the first event arrives. The same holds for the stream events below.
  static const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &CameraNode::OnCoreError;
    return events;
  }();
  // PipeWire's method-call macro compares its signed version constant with an unsigned field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
#pragma GCC diagnostic pop
  // Until here no other thread exists and no lock is needed. From here on the loop thread may run
  // callbacks, so the stream is made and connected under the loop's lock.
  if (pw_thread_loop_start(loop_) < 0) {
    *error = "cannot start PipeWire's loop thread";
    return false;
  }

  pw_thread_loop_lock(loop_);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_TYPE, "Video",
      PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, options.name.c_str(),
      PW_KEY_NODE_DESCRIPTION, options.description.c_str(), nullptr);
  stream_ = pw_stream_new(core_, options.name.c_str(), props);
  if (stream_ == nullptr) {
    pw_thread_loop_unlock(loop_);
    *error = std::string("cannot make the PipeWire stream: ") + std::strerror(errno);
    return false;
  }
  static const pw_stream_events kEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &CameraNode::OnStateChanged;
    events.param_changed = &CameraNode::OnParamChanged;
    return events;
  }();
  pw_stream_add_listener(stream_, &streamListener_, &kEvents, this);
  // Set before connecting and under the lock, because a format callback may follow as soon as the
  // lock is released and reads sourceFps_.
  offered_ = wanted_ = options.offers;
  sourceFps_ = options.sourceFps;
  // Holds the params' bytes and must outlive the connect call below.
  std::vector<uint8_t> storage;
  std::vector<const spa_pod*> params = OfferParams(offered_, &storage);
  // RT_PROCESS although the node has no process callback: without it every trigger also wakes
  // the loop thread to run that (absent) callback, a wasted wake-up for every picture.
  int result = pw_stream_connect(
      stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_RT_PROCESS),
      params.data(), static_cast<uint32_t>(params.size()));
  pw_thread_loop_unlock(loop_);
  if (result < 0) {
    *error = std::string("cannot connect the PipeWire stream: ") + std::strerror(-result);
    return false;
  }
  open_ = true;
  return true;
}

// Works from any stage of Open and may be called twice, since pointers are checked and then
// cleared. Renegotiation counts and the wanted offer survive, so a node made on reconnection
// carries on with them.
void CameraNode::Close() {
  if (loop_ != nullptr) {
    // The loop thread may still be running callbacks, so the stream is destroyed under the lock.
    // The lock must be released before stopping, because stopping waits for that thread and would
    // otherwise deadlock.
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    stream_ = nullptr;
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  // The loop thread has ended by now, so the core and context can go without a lock. They use the
  // loop, which is why it is destroyed last.
  if (core_ != nullptr) pw_core_disconnect(core_);
  core_ = nullptr;
  if (context_ != nullptr) pw_context_destroy(context_);
  context_ = nullptr;
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
  // Balances the pw_init() in Open, which PipeWire counts; the flag keeps a second Close from
  // undoing someone else's.
  if (initialised_) pw_deinit();
  initialised_ = false;
  // No callback will report the end of streaming after the stream is gone, so the reader's state
  // is cleared by hand. Otherwise offers would stay held back after a reconnection.
  streaming_ = false;
  haveFormat_ = false;
  open_ = false;
}

uint32_t CameraNode::nodeId() {
  if (loop_ == nullptr || stream_ == nullptr) return SPA_ID_INVALID;
  pw_thread_loop_lock(loop_);
  uint32_t id = pw_stream_get_node_id(stream_);
  pw_thread_loop_unlock(loop_);
  return id;
}

int64_t CameraNode::renegotiations() {
  // Without a loop there is no lock to take and no loop thread that could change the count.
  if (loop_ == nullptr) return renegotiations_;
  pw_thread_loop_lock(loop_);
  int64_t count = renegotiations_;
  pw_thread_loop_unlock(loop_);
  return count;
}

int64_t CameraNode::renegotiationsWhileStreaming() {
  if (loop_ == nullptr) return renegotiationsWhileStreaming_;
  pw_thread_loop_lock(loop_);
  int64_t count = renegotiationsWhileStreaming_;
  pw_thread_loop_unlock(loop_);
  return count;
}

// Holds just the latest message: a second format before this call replaces the first. It can also
// be the reason why a reader's format was not accepted. While the node is closed the result is
// empty.
std::string CameraNode::TakeFormatNotice() {
  if (loop_ == nullptr) return "";
  pw_thread_loop_lock(loop_);
  std::string notice = std::move(formatNotice_);
  // A moved-from string has no guaranteed content, so it is emptied explicitly to keep the notice
  // from being returned twice.
  formatNotice_.clear();
  pw_thread_loop_unlock(loop_);
  return notice;
}

// Paused, unconnected and error states all count as not streaming. The flag is atomic because
// streaming() reads it without the loop's lock.
void CameraNode::OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  static_cast<CameraNode*>(data)->streaming_ = state == PW_STREAM_STATE_STREAMING;
}

void CameraNode::OnCoreError(void* data, uint32_t id, int, int res, const char*) {
  // A broken pipe on the core is the daemon going away; other errors concern single objects.
  if (id == PW_ID_CORE && res == -EPIPE) static_cast<CameraNode*>(data)->lost_ = true;
}

// Runs on the loop thread, which holds the loop's lock while it dispatches events, so the guarded
// members are used here without locking.
void CameraNode::OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<CameraNode*>(data);
  if (id != SPA_PARAM_Format) return;
  ReaderFormat format;
  std::string error;
  if (param == nullptr || !ParseReaderFormat(param, &format, &error)) {
    // Cleared (no reader any more) or nothing the node can write: no picture is written.
    self->haveFormat_ = false;
    if (param != nullptr) self->formatNotice_ = error;
    return;
  }
  // Framerates are compared by numerator and denominator, not by value, so 30/1 and 60/2 count as
  // different.
  bool changed = !self->haveFormat_ || !format.layout.SameFormat(self->reader_.layout) ||
                 format.framerate.num != self->reader_.framerate.num ||
                 format.framerate.denom != self->reader_.framerate.denom;
  // A reader's first format is not a renegotiation. Going from 30/1 to 15/1 at the same size while
  // streaming adds one.
  if (changed && self->haveFormat_ && self->streaming_) ++self->renegotiationsWhileStreaming_;
  self->reader_ = format;
  self->haveFormat_ = true;
  // Pacing starts afresh with the new rate, even when the reader settled on the same format again.
  self->pace_.Reset(format.framerate, self->sourceFps_);
  self->formatNotice_ = DescribeLayout(format.layout) + " at " + FramerateText(format.framerate);
  // Room on the stack is enough here: the params are used no longer than the update call at the
  // end.
  uint8_t storage[1024];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, storage, sizeof(storage));
  const VideoLayout& layout = self->reader_.layout;
  const spa_pod* params[2];
  // Asks for one memory block per buffer, so the planes of a picture share it. The size includes
  // the writer's slack on top of the picture, and the data type is a bit mask, hence the shift.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(kBuffers, kMinBuffers, kMaxBuffers), SPA_PARAM_BUFFERS_blocks,
      SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(static_cast<int>(layout.size + PictureWriter::kSlack)), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(static_cast<int>(layout.stride[0])), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  // Requests room for a header beside the pixels, where Publish puts the timestamp and sequence
  // number.
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  pw_stream_update_params(self->stream_, params, 2);
}

// Replaces an offer still waiting, so of several made during one reader's stay just the last is
// applied.
void CameraNode::Offer(const std::vector<OfferedFormat>& offers) {
  if (loop_ == nullptr || stream_ == nullptr) {
    wanted_ = offers;  // the node made on reconnection offers it
    return;
  }
  pw_thread_loop_lock(loop_);
  wanted_ = offers;
  ApplyOfferLocked();
  pw_thread_loop_unlock(loop_);
}

void CameraNode::ApplyKeptOffer() {
  if (loop_ == nullptr || stream_ == nullptr) return;
  pw_thread_loop_lock(loop_);
  ApplyOfferLocked();
  pw_thread_loop_unlock(loop_);
}

// The caller must hold the loop's lock. Calling it repeatedly is cheap and harmless: once applied,
// offered_ equals wanted_ and it returns at once.
void CameraNode::ApplyOfferLocked() {
  // A reader that holds a format keeps it: the new offer waits until it has gone.
  if (wanted_ == offered_ || haveFormat_ || streaming_) return;
  offered_ = wanted_;
  ++renegotiations_;
  std::vector<uint8_t> storage;
  std::vector<const spa_pod*> params = OfferParams(offered_, &storage);
  pw_stream_update_params(stream_, params.data(), static_cast<uint32_t>(params.size()));
}

// Holds the loop's lock throughout, so the reader's format cannot change between choosing the
// layout and filling the buffer. The checks are ordered so that a picture nobody needs costs no
// buffer.
PublishResult CameraNode::Publish(CVPixelBufferRef picture, int64_t ptsNs, uint64_t sequence) {
  if (loop_ == nullptr || stream_ == nullptr) return PublishResult::kNoReader;
  pw_thread_loop_lock(loop_);
  // Picks up a waiting offer here too, before the picture is turned away for lack of a reader.
  ApplyOfferLocked();
  PublishResult result = PublishResult::kPublished;
  if (!streaming_ || !haveFormat_) {
    result = PublishResult::kNoReader;
  } else if (!pace_.Due(ptsNs)) {
    result = PublishResult::kSkipped;
  } else if (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_); buffer == nullptr) {
    result = PublishResult::kNoBuffer;
  } else {
    spa_buffer* spaBuffer = buffer->buffer;
    spa_data* block = &spaBuffer->datas[0];
    const VideoLayout& layout = reader_.layout;
    // The writer is given the block's real capacity as its limit, as the buffer's size was agreed
    // with the reader and not set by this code alone.
    if (spaBuffer->n_datas < 1 || block->data == nullptr ||
        !writer_.Write(picture, layout, static_cast<uint8_t*>(block->data), block->maxsize)) {
      // Give the buffer back empty so the readers see no stale picture.
      block->chunk->offset = 0;
      block->chunk->size = 0;
      result = PublishResult::kFailed;
    } else {
      block->chunk->offset = 0;
      // The picture's own size, without the slack that was requested for the buffer.
      block->chunk->size = layout.size;
      block->chunk->stride = static_cast<int32_t>(layout.stride[0]);
      block->chunk->flags = SPA_CHUNK_FLAG_NONE;
      auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(spaBuffer, SPA_META_Header, sizeof(spa_meta_header)));
      // The header is present only if it was agreed for this buffer; without it the picture still
      // goes out, but carries no timestamp or sequence number from here.
      if (header != nullptr) {
        header->flags = 0;
        header->offset = 0;
        header->pts = ptsNs;
        header->dts_offset = 0;
        header->seq = sequence;
      }
      // Reported only after a successful write, so a picture lost to a missing buffer or a failed
      // write is not booked as delivered.
      pace_.Delivered(ptsNs);
    }
    // A dequeued buffer goes back on both paths, failed or written. Keeping it after a failure
    // would drain the pool until every later picture ended in kNoBuffer.
    pw_stream_queue_buffer(stream_, buffer);
    // Driving the graph: the readers run one cycle for this picture.
    if (pw_stream_is_driving(stream_)) pw_stream_trigger_process(stream_);
  }
  pw_thread_loop_unlock(loop_);
  return result;
}

}  // namespace pipewire_camera
