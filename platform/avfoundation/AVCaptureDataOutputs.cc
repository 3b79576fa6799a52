// The video and audio data outputs: samples handed to the delegate on its queue, late video
// samples dropped and reported.
#include <cstdio>

#include "platform/avfoundation/AVCaptureSamples.h"
#include "platform/avfoundation/output_core.h"

namespace avf {

namespace {

// Counts the samples dispatched to a delegate queue that the delegate has not finished yet.
struct Backlog {
  // Raised under the core's mutex when a sample is dispatched but lowered on the delegate queue
  // without that mutex, hence atomic. The core and its queued blocks share the struct through a
  // shared_ptr, so a block can still lower the count after the core is gone.
  std::atomic<int> pending{0};
};

// Samples come in from the session while the output's setters change the fields, so delegate,
// queue and discardsLate are read and written under `mutex`. The dispatched blocks carry copies of
// what they need and do not touch the core.
class VideoDataCore : public OutputCore {
 public:
  void sessionDidOutputSample(CMSampleBufferRef sample, const AVMediaType& mediaType) override {
    if (mediaType != AVMediaTypeVideo) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (delegate == nullptr || queue == nullptr) return;
    // With late frames discarded the limit is 1: while one frame is queued or still with the
    // delegate, the next becomes a drop notice. Otherwise up to kMaxQueuedVideoSamples frames may
    // be pending before that happens.
    const int limit = discardsLate ? 1 : AVCaptureVideoDataOutput::kMaxQueuedVideoSamples;
    if (backlog->pending.load() >= limit) {
      dispatchDrop(sample);
      return;
    }
    // Counted before the dispatch, so the block's decrement cannot come first and the next sample
    // already sees this one as pending.
    backlog->pending++;
    // The block runs after this call has returned, so it carries its own reference to the sample.
    CFHolder held(CFRetain(sample));
    auto* d = delegate;
    auto counter = backlog;
    dispatch_async(queue, [this_owner = owner, d, held, counter, c = connection] {
      // The owner is held weakly: queued blocks do not keep the output alive, and once it is gone
      // the delegate is not called. A successful lock keeps the output alive for the length of the
      // callback.
      if (auto output = this_owner.lock()) {
        d->captureOutputDidOutputSampleBuffer(output.get(), held.sample(), c.get());
      }
      // Lowered after the delegate returns, so a frame being worked on still counts, and lowered
      // as well when the output is gone.
      counter->pending--;
    });
  }

  // Drops made by the session reach the delegate through the same notice as drops made here. The
  // backlog stays as it is, since no sample was queued.
  void sessionDidDropSample(CMSampleBufferRef sample, const AVMediaType& mediaType) override {
    if (mediaType != AVMediaTypeVideo) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (delegate == nullptr || queue == nullptr) return;
    dispatchDrop(sample);
  }

  // Called with `mutex` held. The notice carries the sample's format and timing but not its data.
  void dispatchDrop(CMSampleBufferRef sample) {
    CFHolder notice = MakeSampleWithoutData(CMSampleBufferGetFormatDescription(sample),
                                            CMSampleBufferGetPresentationTimeStamp(sample));
    // If the notice cannot be built, the original sample goes out in its place, data included, so
    // the delegate still hears of the drop.
    if (!notice) notice = CFHolder(CFRetain(sample));
    auto* d = delegate;
    // Sent to the same queue as the delivered samples, so on a serial queue the delegate sees
    // frames and drops in the order they occurred.
    dispatch_async(queue, [this_owner = owner, d, notice, c = connection] {
      if (auto output = this_owner.lock()) {
        d->captureOutputDidDropSampleBuffer(output.get(), notice.sample(), c.get());
      }
    });
  }

  std::mutex mutex;
  AVCaptureVideoDataOutputSampleBufferDelegate* delegate = nullptr;
  dispatch_queue_t queue = nullptr;
  bool discardsLate = true;
  std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
  std::shared_ptr<AVCaptureConnection> connection =
      std::make_shared<AVCaptureConnection>(AVMediaTypeVideo);
};

// Same delivery scheme as for video, except that a full backlog discards the sample without any
// call to the delegate.
class AudioDataCore : public OutputCore {
 public:
  void sessionDidOutputSample(CMSampleBufferRef sample, const AVMediaType& mediaType) override {
    if (mediaType != AVMediaTypeAudio) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (delegate == nullptr || queue == nullptr) return;
    if (backlog->pending.load() >= AVCaptureAudioDataOutput::kMaxQueuedAudioSamples) {
      // The count is not reset, so the message appears once per output, however many samples are
      // lost later.
      if (discarded++ == 0) {
        std::fprintf(stderr, "AVCaptureAudioDataOutput: delegate too slow, audio discarded\n");
      }
      return;
    }
    backlog->pending++;
    CFHolder held(CFRetain(sample));
    auto* d = delegate;
    auto counter = backlog;
    dispatch_async(queue, [this_owner = owner, d, held, counter, c = connection] {
      if (auto output = this_owner.lock()) {
        d->captureOutputDidOutputSampleBuffer(output.get(), held.sample(), c.get());
      }
      counter->pending--;
    });
  }

  std::mutex mutex;
  AVCaptureAudioDataOutputSampleBufferDelegate* delegate = nullptr;
  dispatch_queue_t queue = nullptr;
  // Kept to be handed back by audioSettings(); delivery does not consult it.
  AVSettings settings;
  int64_t discarded = 0;
  std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
  std::shared_ptr<AVCaptureConnection> connection =
      std::make_shared<AVCaptureConnection>(AVMediaTypeAudio);
};

// The cast is unchecked and relies on create() giving this output class a VideoDataCore. The
// pointer is borrowed and lives as long as the output holds its core.
VideoDataCore* VideoCore(const AVCaptureOutput* output) {
  return static_cast<VideoDataCore*>(output->core().get());
}
AudioDataCore* AudioCore(const AVCaptureOutput* output) {
  return static_cast<AudioDataCore*>(output->core().get());
}

// The one audio format the outputs deliver: linear PCM, 32-bit float, non-interleaved.
bool IsFloatNonInterleavedPCM(const AVSettings& settings) {
  // Together with the four lookups below, the exact size means that any additional key, such as a
  // sample rate, makes the settings unacceptable.
  if (settings.size() != 4) return false;
  auto entry = [&](const std::string& key) -> const AVSettingValue* {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
  };
  const AVSettingValue* format = entry(AVFormatIDKey);
  const AVSettingValue* isFloat = entry(AVLinearPCMIsFloatKey);
  const AVSettingValue* depth = entry(AVLinearPCMBitDepthKey);
  const AVSettingValue* nonInterleaved = entry(AVLinearPCMIsNonInterleaved);
  if (!format || !isFloat || !depth || !nonInterleaved) return false;
  return SettingInteger(*format) == static_cast<int64_t>(kAudioFormatLinearPCM) &&
         SettingBool(*isFloat) == true && SettingInteger(*depth) == 32 &&
         SettingBool(*nonInterleaved) == true;
}

}  // namespace

}  // namespace avf

// The owner can only be set once the output exists. The output holds the core and the core points
// back weakly, so the two do not keep each other alive.
std::shared_ptr<AVCaptureVideoDataOutput> AVCaptureVideoDataOutput::create() {
  auto core = std::make_shared<avf::VideoDataCore>();
  std::shared_ptr<AVCaptureVideoDataOutput> output(new AVCaptureVideoDataOutput(core));
  core->owner = output;
  return output;
}

// Delegate and queue change under one lock, so no sample pairs a new delegate with an old queue. A
// null for either stops delivery. Blocks already queued hold a plain pointer to the earlier
// delegate, which has to outlive them.
void AVCaptureVideoDataOutput::setSampleBufferDelegate(
    AVCaptureVideoDataOutputSampleBufferDelegate* delegate, dispatch_queue_t queue) {
  avf::VideoDataCore* core = avf::VideoCore(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  core->delegate = delegate;
  core->queue = queue;
}

AVCaptureVideoDataOutputSampleBufferDelegate* AVCaptureVideoDataOutput::sampleBufferDelegate()
    const {
  avf::VideoDataCore* core = avf::VideoCore(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  return core->delegate;
}

dispatch_queue_t AVCaptureVideoDataOutput::sampleBufferCallbackQueue() const {
  avf::VideoDataCore* core = avf::VideoCore(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  return core->queue;
}

// Empty settings mean the device's own format and are the only ones accepted, so there is nothing
// to store and videoSettings() can return an empty map.
bool AVCaptureVideoDataOutput::setVideoSettings(const AVSettings& settings) {
  if (!settings.empty()) {
    std::fprintf(stderr, "AVCaptureVideoDataOutput: only the device's own format is offered\n");
    return false;
  }
  return true;
}

AVSettings AVCaptureVideoDataOutput::videoSettings() const { return {}; }

// Applies from the next sample on; frames already queued are still delivered.
void AVCaptureVideoDataOutput::setAlwaysDiscardsLateVideoFrames(bool discards) {
  avf::VideoDataCore* core = avf::VideoCore(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  core->discardsLate = discards;
}

bool AVCaptureVideoDataOutput::alwaysDiscardsLateVideoFrames() const {
  avf::VideoDataCore* core = avf::VideoCore(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  return core->discardsLate;
}

std::shared_ptr<AVCaptureAudioDataOutput> AVCaptureAudioDataOutput::create() {
  auto core = std::make_shared<avf::AudioDataCore>();
  std::shared_ptr<AVCaptureAudioDataOutput> output(new AVCaptureAudioDataOutput(core));
  core->owner = output;
  return output;
}

void AVCaptureAudioDataOutput::setSampleBufferDelegate(
    AVCaptureAudioDataOutputSampleBufferDelegate* delegate, dispatch_queue_t queue) {
  avf::AudioDataCore* core = avf::AudioCore(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  core->delegate = delegate;
  core->queue = queue;
}

AVCaptureAudioDataOutputSampleBufferDelegate* AVCaptureAudioDataOutput::sampleBufferDelegate()
    const {
  avf::AudioDataCore* core = avf::AudioCore(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  return core->delegate;
}

dispatch_queue_t AVCaptureAudioDataOutput::sampleBufferCallbackQueue() const {
  avf::AudioDataCore* core = avf::AudioCore(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  return core->queue;
}

// Rejected settings leave the earlier ones in place. Empty settings are accepted and stored as
// such.
bool AVCaptureAudioDataOutput::setAudioSettings(const AVSettings& settings) {
  if (!settings.empty() && !avf::IsFloatNonInterleavedPCM(settings)) {
    std::fprintf(stderr,
                 "AVCaptureAudioDataOutput: only 32-bit float non-interleaved linear PCM is "
                 "offered\n");
    return false;
  }
  avf::AudioDataCore* core = avf::AudioCore(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  core->settings = settings;
  return true;
}

AVSettings AVCaptureAudioDataOutput::audioSettings() const {
  avf::AudioDataCore* core = avf::AudioCore(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  return core->settings;
}
