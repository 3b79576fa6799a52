// The movie file output: while recording, the session's video samples go to an MP4 writer on the
// library's movie queue; the recording delegate hears the start and the finish there.
#include <cstdio>

#include "platform/avfoundation/movie_writer.h"
#include "platform/avfoundation/output_core.h"

namespace avf {

namespace {

// Samples waiting for the writer beyond this many are skipped up to the next sync sample, so the
// movie stays decodable and memory stays bounded when storage cannot keep up.
constexpr int kMaxQueuedMovieSamples = 600;

// Translates the writer's failure into the public error code the delegate receives; anything
// without a case of its own becomes AVErrorUnknown.
int64_t ErrorCode(MovieWriter::Failure failure) {
  switch (failure) {
    case MovieWriter::Failure::FileExists:
      return AVErrorFileAlreadyExists;
    case MovieWriter::Failure::NoData:
      return AVErrorNoDataCaptured;
    case MovieWriter::Failure::Storage:
      return AVErrorDiskFull;
    default:
      return AVErrorUnknown;
  }
}

// Created on first use and shared by all movie outputs. The null attribute makes it serial, which
// is what keeps open, write and finish in order and one at a time, so the writer needs no lock. A
// slow file delays the other recordings too.
dispatch_queue_t MovieQueue() {
  static dispatch_queue_t queue = dispatch_queue_create("com.tolmer.avfoundation.movie", nullptr);
  return queue;
}

// Everything one recording needs, shared by the core and the blocks on the movie queue. After
// stop() has detached it from the core, the queued blocks alone keep it alive until the file is
// finished.
struct Recording {
  NSURL url;
  AVCaptureFileOutputRecordingDelegate* delegate = nullptr;
  std::shared_ptr<AVCaptureOutput> output;  // alive until the delegate heard the finish
  std::shared_ptr<AVCaptureConnection> connection;
  MovieWriter writer;
  // Raised by the thread delivering samples and lowered on the movie queue, hence atomic.
  std::atomic<int> queued{0};
  bool skipUntilSync = false;  // guarded by the core's mutex
  // Only touched on the movie queue.
  bool opened = false;
  bool finished = false;

  AVCaptureFileOutput* fileOutput() const {
    return static_cast<AVCaptureFileOutput*>(output.get());
  }
  // `finished` is set before the delegate is called, so blocks that are still queued leave the
  // writer alone. The error belongs to the caller and is valid only during the callback.
  void tellFinished(const NSError* error) {
    finished = true;
    delegate->captureOutputDidFinishRecordingToOutputFileAtURL(fileOutput(), url,
                                                               {connection.get()}, error);
  }
};

class MovieCore : public OutputCore, public std::enable_shared_from_this<MovieCore> {
 public:
  void sessionDidOutputSample(CMSampleBufferRef sample, const AVMediaType& mediaType) override {
    if (mediaType != AVMediaTypeVideo) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!current) return;
    std::shared_ptr<Recording> recording = current;
    // At 30 pictures a second, 600 waiting samples are 20 seconds of video. The message appears
    // once per gap, because the flag stays set until a sync sample ends it.
    if (recording->queued.load() >= kMaxQueuedMovieSamples) {
      if (!recording->skipUntilSync) {
        std::fprintf(stderr, "AVCaptureMovieFileOutput: storage too slow, pictures skipped\n");
      }
      recording->skipUntilSync = true;
      return;
    }
    if (recording->skipUntilSync) {
      // Room in the queue is not enough to resume: pictures after the gap refer to ones that were
      // skipped, so those are dropped too until a sync sample arrives.
      if (SampleIsNotSync(sample)) return;
      recording->skipUntilSync = false;
    }
    recording->queued++;
    CFHolder held(CFRetain(sample));
    dispatch_async(MovieQueue(), [recording, held] {
      // Lowered before the write, so the count covers samples waiting and not the one being
      // written.
      recording->queued--;
      // Samples that arrive after a failed open, or once the delegate has heard the finish, are
      // let go here without reaching the writer.
      if (recording->opened && !recording->finished) recording->writer.write(held.sample());
    });
  }

  void sessionDidStopRunning(const std::shared_ptr<NSError>& error) override { stop(error); }

  // The recording becomes current at once, while the file is opened later on the movie queue.
  // Samples delivered after the opening block was queued wait behind it and so find the writer
  // open.
  void start(const NSURL& url, AVCaptureFileOutputRecordingDelegate* delegate) {
    auto recording = std::make_shared<Recording>();
    recording->url = url;
    recording->delegate = delegate;
    // The output holds the core and the core holds this recording, so the output stays alive while
    // recording, even if the caller lets go of it, until stop() or a failed open clears `current`.
    recording->output = owner.lock();
    recording->connection = connection;
    CMTime interval;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (current) {
        std::fprintf(stderr, "AVCaptureMovieFileOutput: already recording\n");
        return;
      }
      current = recording;
      // Copied under the lock, so a later setMovieFragmentInterval() affects the next recording
      // and not this one.
      interval = fragmentInterval;
    }
    std::weak_ptr<MovieCore> weak = shared_from_this();
    dispatch_async(MovieQueue(), [weak, recording, interval] {
      if (recording->finished) return;
      MovieWriter::Failure failure = MovieWriter::Failure::None;
      std::string text;
      if (!recording->writer.open(recording->url.path(), interval, &failure, &text)) {
        // Forgotten before the delegate is told, so isRecording() is already false in the callback
        // and a new recording can be started from there.
        if (auto core = weak.lock()) core->forget(recording);
        NSError error(AVFoundationErrorDomain, ErrorCode(failure), text);
        recording->tellFinished(&error);
        return;
      }
      recording->opened = true;
      recording->delegate->captureOutputDidStartRecordingToOutputFileAtURL(
          recording->fileOutput(), recording->url, {recording->connection.get()});
    });
  }

  // Finishes the movie. With `cause` (the session stopped because its device failed) the
  // delegate hears that error even when the movie was written whole, and then also that it was
  // (AVErrorRecordingSuccessfullyFinishedKey).
  void stop(const std::shared_ptr<NSError>& cause = nullptr) {
    std::shared_ptr<Recording> recording;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Swapping under the lock detaches the recording exactly once: later samples no longer see
      // it, and a second stop() finds null and returns.
      recording.swap(current);
    }
    if (!recording) return;
    // Queued behind every sample handed over so far.
    dispatch_async(MovieQueue(), [recording, cause] {
      // After a failed open the delegate has already heard the finish, so nothing more is sent.
      if (recording->finished || !recording->opened) return;
      MovieWriter::Failure failure = MovieWriter::Failure::None;
      std::string text;
      if (recording->writer.finish(&failure, &text)) {
        if (!cause) {
          recording->tellFinished(nullptr);
          return;
        }
        // The cause's domain, code and text are kept, and the added key tells the delegate that
        // the file is nevertheless complete.
        NSError error(cause->domain(), cause->code(), cause->localizedDescription(),
                      {{AVErrorRecordingSuccessfullyFinishedKey, true}});
        recording->tellFinished(&error);
      } else {
        NSError error(AVFoundationErrorDomain, ErrorCode(failure), text);
        recording->tellFinished(&error);
      }
    });
  }

  void forget(const std::shared_ptr<Recording>& recording) {
    std::lock_guard<std::mutex> lock(mutex);
    // By the time an open fails, stop() and another start() may have put a newer recording here,
    // which must stay.
    if (current == recording) current.reset();
  }

  std::mutex mutex;
  // Ten seconds: value 10 at a timescale of 1.
  CMTime fragmentInterval = CMTimeMake(10, 1);
  std::shared_ptr<Recording> current;
  std::shared_ptr<AVCaptureConnection> connection =
      std::make_shared<AVCaptureConnection>(AVMediaTypeVideo);
};

MovieCore* Core(const AVCaptureOutput* output) {
  return static_cast<MovieCore*>(output->core().get());
}

}  // namespace

}  // namespace avf

std::shared_ptr<AVCaptureMovieFileOutput> AVCaptureMovieFileOutput::create() {
  auto core = std::make_shared<avf::MovieCore>();
  std::shared_ptr<AVCaptureMovieFileOutput> output(new AVCaptureMovieFileOutput(core));
  core->owner = output;
  return output;
}

void AVCaptureMovieFileOutput::setMovieFragmentInterval(CMTime interval) {
  avf::MovieCore* core = avf::Core(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  core->fragmentInterval = interval;
}

CMTime AVCaptureMovieFileOutput::movieFragmentInterval() const {
  avf::MovieCore* core = avf::Core(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  return core->fragmentInterval;
}

// Without a delegate nobody could be told of the start or the finish, so the request ends here
// with a message only.
void AVCaptureMovieFileOutput::startRecordingToOutputFileURL(
    const NSURL& outputFileURL, AVCaptureFileOutputRecordingDelegate* delegate) {
  if (delegate == nullptr) {
    std::fprintf(stderr, "AVCaptureMovieFileOutput: a recording needs a delegate\n");
    return;
  }
  avf::Core(this)->start(outputFileURL, delegate);
}

void AVCaptureMovieFileOutput::stopRecording() { avf::Core(this)->stop(); }

// True from the call to start, before the file is open, and false as soon as stop is called,
// though the movie queue may still be finishing the file.
bool AVCaptureMovieFileOutput::isRecording() const {
  avf::MovieCore* core = avf::Core(this);
  std::lock_guard<std::mutex> lock(core->mutex);
  return core->current != nullptr;
}
