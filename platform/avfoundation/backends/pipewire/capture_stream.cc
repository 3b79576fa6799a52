// A PipeWire input stream feeding a capture device's sink.
#include "platform/avfoundation/backends/pipewire/capture_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <cstdio>

#include "platform/avfoundation/AVCaptureSamples.h"
#include "platform/avfoundation/backends/pipewire/audio_samples.h"
#include "platform/avfoundation/backends/pipewire/capture_delivery.h"
#include "platform/avfoundation/backends/pipewire/raw_picture.h"
#include "platform/avfoundation/backends/pipewire/sequence_watch.h"
#include "platform/avfoundation/backends/pipewire/stream_formats.h"

namespace avf::pipewire {

// Runs a capture as callbacks on the PipeWire loop thread: a negotiated format sets the picture or
// audio state, then dequeued buffers are checked, turned into frames or samples and handed to the
// CaptureDelivery. Start() builds the Impl, connects the stream under the loop lock and waits
// until the state callback reports PAUSED or STREAMING, or a failure comes first. The callbacks
// hold a raw Impl pointer, so the stream must be destroyed under that lock before the Impl is
// freed. Stream errors, disconnects and the node watch all meet in fail(), which acts once.
struct CaptureStream::Impl {
  std::shared_ptr<Connection> connection;
  Target target;
  AVCaptureSessionPreset preset;
  std::unique_ptr<CaptureDelivery> delivery;

  // Guarded by the loop lock (PipeWire calls back with it held).
  pw_stream* stream = nullptr;
  spa_hook listener{};
  // Handle from watchNode(), or 0 for no watch. It also stays 0 when the node was already gone and
  // the callback ran at once.
  uint64_t watch = 0;
  pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
  // Set at the first PAUSED or STREAMING and never cleared, so that UNCONNECTED counts as a
  // failure only for a stream that had got that far.
  bool wasConnected = false;
  bool started = false;  // Start() has returned the capture
  bool failed = false;
  // Filled only by the ERROR state; Start() prefers it to its own general wording when it refuses
  // a capture.
  std::string stateError;

  // Video, set by the negotiated format.
  bool haveVideoFormat = false;
  PixelFormat pixelFormat = PixelFormat::I420;
  int width = 0, height = 0, fps = 30;
  // The delivered size, worked out from the preset; drop notices carry it too.
  int outWidth = 0, outHeight = 0;
  PictureConverter converter;
  std::string lastPictureError;
  SequenceWatch sequence;

  // Audio, set by the negotiated format.
  CFHolder audioFormat;
  uint32_t rate = 0, channels = 0;
  AudioTimeline timeline;

  // Refilled for each buffer. The data pointers lead into PipeWire's memory, so they must not be
  // used once OnProcess() has queued the buffer back.
  std::vector<BufferBlock> blocks;

  // Runs with the loop lock held. Only the first reason counts, so a removed node that also
  // disconnects the stream gives one notice. The signal ends the wait in Start() early.
  void fail(const std::string& why) {
    if (failed) return;
    failed = true;
    connection->signal();
    // A capture that fails while starting is refused by Start() instead.
    if (!started) return;
    delivery->postFailure(std::make_shared<NSError>(
        AVFoundationErrorDomain, AVErrorDeviceWasDisconnected,
        "The device \"" + target.displayName + "\" is no longer available: " + why));
  }

  // Every buffer's blocks as the picture and audio code reads them.
  void readBlocks(const spa_buffer* buffer) {
    blocks.clear();
    for (uint32_t i = 0; i < buffer->n_datas; ++i) {
      const spa_data& d = buffer->datas[i];
      BufferBlock block;
      block.data = static_cast<const uint8_t*>(d.data);
      block.maxsize = d.maxsize;
      // Without a chunk the block keeps its default offset, size and stride.
      if (d.chunk != nullptr) {
        block.offset = d.chunk->offset;
        block.size = d.chunk->size;
        block.stride = d.chunk->stride;
      }
      blocks.push_back(block);
    }
  }

  // The mark can sit on the whole buffer (header metadata) or on one block (its chunk), so both
  // are read. A buffer without the header is judged by its chunks alone.
  static bool Corrupted(const spa_buffer* buffer) {
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return true;
    for (uint32_t i = 0; i < buffer->n_datas; ++i) {
      const spa_chunk* chunk = buffer->datas[i].chunk;
      if (chunk != nullptr && (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return true;
    }
    return false;
  }

  // Compares with the last text printed, which takePicture() clears after a good picture. The same
  // fault twice in a row prints one line; fault, good picture, same fault prints two.
  void pictureError(const std::string& error) {
    // Said once per kind of fault, not once per picture.
    if (error != lastPictureError) {
      std::fprintf(stderr, "AVCaptureDevice: %s: picture skipped: %s\n", target.displayName.c_str(),
                   error.c_str());
      lastPictureError = error;
    }
  }

  void takePicture(const spa_buffer* buffer) {
    // Taken before the copying and converting, so that the time they need does not shift the
    // picture's timestamp.
    const CMTime now = HostTimeNow();
    if (!haveVideoFormat) return;
    readBlocks(buffer);
    // Producers that only move a cursor send buffers without picture data.
    if (blocks.empty() || blocks[0].size == 0) return;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header != nullptr) {
      // One notice for each picture the sequence number shows as missed, so a result of 2 posts
      // two. This comes before the corruption check, so a corrupted buffer's number is seen as
      // well, and before this picture, so the sink gets the gap first.
      for (uint64_t n = sequence.missedBefore(header->seq); n > 0; --n) {
        delivery->postDrop(now, outWidth, outHeight);
      }
    }
    if (Corrupted(buffer)) {
      delivery->postDrop(now, outWidth, outHeight);
      return;
    }
    PictureLayout layout;
    std::string error;
    // The layout describes planes inside the PipeWire buffer; convert() must finish reading them
    // before this method returns.
    if (!LocatePlanes(pixelFormat, width, height, blocks, &layout, &error)) {
      pictureError(error);
      delivery->postDrop(now, outWidth, outHeight);
      return;
    }
    media::Frame frame = delivery->takeFrame();
    if (!converter.convert(pixelFormat, width, height, layout, outWidth, outHeight, &frame,
                           &error)) {
      pictureError(error);
      delivery->postDrop(now, outWidth, outHeight);
      return;
    }
    lastPictureError.clear();
    delivery->postPicture(std::move(frame), fps, now);
  }

  // The timeline is given the frame count of each non-empty buffer, even when making the sample
  // then fails. An empty buffer leaves it untouched.
  void takeAudio(const spa_buffer* buffer) {
    if (!audioFormat) return;
    readBlocks(buffer);
    const uint32_t frames = PlanarFloatFrames(blocks, channels);
    if (frames == 0) return;
    const CMTime time = timeline.next(frames, rate, HostTimeNow().value);
    std::string error;
    CFHolder sample = MakePlanarFloatSample(audioFormat.format(), blocks, time, &error);
    if (sample) delivery->postSample(std::move(sample));
  }

  static void OnProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    // Everything that arrived since the last call, in order, each returned at once.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      // After a failure nothing more is posted, so the failure notice stays last. The buffers are
      // still queued back, since the stream would otherwise run out of them.
      if (!self->failed) {
        if (self->target.media == NodeMedia::Video) {
          self->takePicture(b->buffer);
        } else {
          self->takeAudio(b->buffer);
        }
      }
      pw_stream_queue_buffer(self->stream, b);
    }
  }

  static void OnStateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
    auto* self = static_cast<Impl*>(data);
    // Stored before fail() and signal(), because the condition Start() waits on reads it.
    self->state = state;
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
      self->wasConnected = true;
    }
    // An error ends the capture at any time. UNCONNECTED needs wasConnected, as it is also the
    // state a stream begins in.
    if (state == PW_STREAM_STATE_ERROR) {
      self->stateError = error ? error : "unknown error";
      self->fail("the stream failed: " + self->stateError);
    } else if (state == PW_STREAM_STATE_UNCONNECTED && self->wasConnected) {
      // The session manager ends a stream whose node went away (it may not reconnect it).
      self->fail("the stream was disconnected");
    }
    // Needed besides the signal in fail(): reaching PAUSED or STREAMING must wake Start() too.
    self->connection->signal();
  }

  static void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    // A null param means the format was cleared; the old values then stay until another format
    // replaces them.
    if (id != SPA_PARAM_Format || param == nullptr) return;
    if (self->target.media == NodeMedia::Video) {
      self->videoFormat(param);
    } else {
      self->audioFormatChanged(param);
    }
  }

  // Negotiation result for video. haveVideoFormat drops first, so after a refused format
  // takePicture() ignores buffers. pw_stream_set_error() puts the stream in the ERROR state, which
  // reaches fail() through OnStateChanged().
  void videoFormat(const spa_pod* param) {
    spa_video_info_raw info{};
    haveVideoFormat = false;
    if (spa_format_video_raw_parse(param, &info) < 0) {
      pw_stream_set_error(stream, -EINVAL, "unreadable video format");
      return;
    }
    std::optional<PixelFormat> format = PixelFormatOfSpa(info.format);
    // Each side must lie within 1 to 16384. At the upper limit the picture has 16384 * 16384 =
    // 268435456 pixels, which still fits in an int.
    if (!format || info.size.width == 0 || info.size.height == 0 || info.size.width > 16384 ||
        info.size.height > 16384) {
      pw_stream_set_error(stream, -EINVAL, "video format not supported");
      return;
    }
    // The members change only after the checks have passed, so pixel format, width and height
    // always belong to the same format.
    pixelFormat = *format;
    width = static_cast<int>(info.size.width);
    height = static_cast<int>(info.size.height);
    fps = FramesPerSecond(info.framerate.num, info.framerate.denom, info.max_framerate.num,
                          info.max_framerate.denom);
    CaptureSize(preset, width, height, &outWidth, &outHeight);
    // Numbers counted under the previous format must not show up as missed pictures under this
    // one.
    sequence.reset();
    haveVideoFormat = true;
    answerFormat();
  }

  // Only planar 32-bit float passes, because takeAudio() counts frames and builds samples from one
  // float block per channel. The format holder is emptied first, so a refused format stops
  // delivery. The timeline is kept across a change and gets the new rate with its next call.
  void audioFormatChanged(const spa_pod* param) {
    spa_audio_info_raw info{};
    audioFormat = CFHolder();
    if (spa_format_audio_raw_parse(param, &info) < 0 || info.format != SPA_AUDIO_FORMAT_F32P ||
        info.rate == 0 || info.rate > 768000 || info.channels == 0 ||
        info.channels > SPA_AUDIO_MAX_CHANNELS) {
      pw_stream_set_error(stream, -EINVAL, "audio format not supported");
      return;
    }
    rate = info.rate;
    channels = info.channels;
    audioFormat = MakeFloatAudioFormat(rate, channels);
    answerFormat();
  }

  // Buffers in memory we can map (not DMA-BUF), with the header that flags corrupted ones.
  void answerFormat() {
    // Both pods are built in this stack buffer and need to live only until
    // pw_stream_update_params() returns, which copies them.
    uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[2];
    // The value is a mask of allowed memory types: with MemPtr 1 and MemFd 2 it is 2 | 4 = 6.
    // DmaBuf, whose bit is 8, is left out.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // Without this request buffers need not carry the header, and takePicture() would lose both
    // the sequence numbers and the buffer-wide corrupted flag.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(stream, params, 2);
  }

  // The caller holds the loop lock, which may be taken again by the same thread, as unwatch()
  // does. Both fields are reset, so a second call does nothing.
  void destroyStream() {
    if (watch != 0) connection->unwatch(watch);
    watch = 0;
    if (stream != nullptr) {
      // The listener goes first: destroying a connected stream changes its state to UNCONNECTED,
      // which OnStateChanged() would take for a lost device.
      spa_hook_remove(&listener);
      pw_stream_destroy(stream);
      stream = nullptr;
    }
  }
};

CaptureStream::CaptureStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// With the loop lock held no callback is running, and once the stream and the watch are gone none
// can follow. Only then is the delivery taken down, since the callbacks post to it.
CaptureStream::~CaptureStream() {
  impl_->connection->lock();
  impl_->destroyStream();
  impl_->connection->unlock();
  // Joins the delivery thread; nothing reaches the sink afterwards.
  impl_->delivery.reset();
}

std::unique_ptr<CaptureStream> CaptureStream::Start(const std::shared_ptr<Connection>& connection,
                                                    const Target& target,
                                                    const AVCaptureSessionPreset& preset,
                                                    DeviceSink* sink,
                                                    std::shared_ptr<NSError>* error) {
  // Callers unlock the loop first. `error` may be null.
  auto fail = [&](int64_t code, const std::string& text) -> std::unique_ptr<CaptureStream> {
    if (error) *error = std::make_shared<NSError>(AVFoundationErrorDomain, code, text);
    return nullptr;
  };
  const bool video = target.media == NodeMedia::Video;
  // What the node offers decides what we ask for: its largest picture, its own audio format.
  std::optional<VideoOffer> best;
  std::optional<AudioOffer> native;
  if (video) {
    best = BestVideoOffer(connection->nodeParams(target.serial, SPA_PARAM_EnumFormat));
  } else {
    // The format the node is set to now comes first; the list of those it could take is asked only
    // when that gives nothing.
    native = NativeAudioOffer(connection->nodeParams(target.serial, SPA_PARAM_Format));
    if (!native) {
      native = NativeAudioOffer(connection->nodeParams(target.serial, SPA_PARAM_EnumFormat));
    }
  }

  auto impl = std::make_unique<Impl>();
  impl->connection = connection;
  impl->target = target;
  impl->preset = preset;
  impl->delivery = std::make_unique<CaptureDelivery>(sink, target.displayName);
  // Stays valid after `impl` moves into the CaptureStream, as the move hands over the pointer and
  // leaves the object in place. The callbacks depend on that.
  Impl* self = impl.get();

  // Held from here until the outcome is known. The loop thread can run callbacks only while
  // waitLocked() lets go of the lock, so none sees a half-built capture.
  connection->lock();
  const std::string serial = std::to_string(target.serial);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, video ? "Video" : "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
      PW_KEY_MEDIA_NAME, ("Capture of " + target.displayName).c_str(),
      // The node is named by its serial: names need not be unique, serials are.
      PW_KEY_TARGET_OBJECT, serial.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  if (video) {
    pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Camera");
  } else {
    // The node's channels as they are, no mixing.
    pw_properties_set(props, PW_KEY_STREAM_DONT_REMIX, "true");
  }
  // Takes ownership of `props`, also when it fails, so they are not freed here.
  self->stream = pw_stream_new(connection->core(), "avfoundation-capture", props);
  if (self->stream == nullptr) {
    connection->unlock();
    return fail(AVErrorUnknown, "No PipeWire stream for \"" + target.displayName + "\"");
  }
  // Static because PipeWire keeps a pointer to the table for as long as the listener is attached.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Impl::OnStateChanged;
    e.param_changed = &Impl::OnParamChanged;
    e.process = &Impl::OnProcess;
    return e;
  }();
  pw_stream_add_listener(self->stream, &self->listener, &events, self);
  uint8_t storage[2048];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  // The pod lies in `storage`, which has to last until pw_stream_connect() has copied it. An empty
  // offer is passed on as it is.
  const spa_pod* format = video ? BuildVideoEnumFormat(&b, best) : BuildAudioEnumFormat(&b, native);
  // AUTOCONNECT leaves the linking to the session manager, and MAP_BUFFERS is what makes the data
  // pointers in readBlocks() usable for memory passed as file descriptors. RT_PROCESS is not among
  // the flags, so OnProcess() runs on the loop thread like the other callbacks and may share their
  // state.
  const int connected = pw_stream_connect(
      self->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_DONT_RECONNECT),
      &format, 1);
  if (connected < 0) {
    self->destroyStream();
    connection->unlock();
    return fail(AVErrorUnknown, "The PipeWire stream for \"" + target.displayName +
                                    "\" cannot connect: " + spa_strerror(connected));
  }
  // If the node has already gone, the callback runs inside this call, `failed` is set and the wait
  // below ends at once.
  self->watch =
      connection->watchNode(target.serial, [self](const std::string& why) { self->fail(why); });
  // Accepted once the daemon has made our node; the link to the device follows on its own.
  connection->waitLocked(
      [self] {
        return self->failed || self->state == PW_STREAM_STATE_PAUSED ||
               self->state == PW_STREAM_STATE_STREAMING;
      },
      kStartTimeoutMs);
  // The wait also ends on a failure or a timeout, so the outcome is read from the state again. A
  // stream that reached PAUSED and then failed is refused.
  const bool accepted = !self->failed && (self->state == PW_STREAM_STATE_PAUSED ||
                                          self->state == PW_STREAM_STATE_STREAMING);
  std::string why = self->stateError;
  if (accepted) {
    // Set before the lock is released: a failure from now on goes to the sink, with no gap in
    // which it would reach neither the sink nor the caller.
    self->started = true;
  } else {
    self->destroyStream();
  }
  connection->unlock();
  if (!accepted) {
    self->delivery.reset();
    // The stream's own error text wins. Without it, `failed` means the node, the connection or the
    // stream went away, and otherwise the 5000 ms ran out.
    if (why.empty()) why = self->failed ? "it is no longer there" : "the daemon did not answer";
    return fail(AVErrorDeviceNotConnected,
                "Cannot capture from \"" + target.displayName + "\": " + why);
  }
  return std::unique_ptr<CaptureStream>(new CaptureStream(std::move(impl)));
}

}  // namespace avf::pipewire
