// The photo output: a request waits for the next video sample, then the pictures from the last
// sync sample on are decoded and the newest becomes a JPEG photo, handed to the delegate on the
// library's delegate queue.
#include <atomic>
#include <cstdio>

#include "platform/avfoundation/AVCaptureSamples.h"
#include "platform/avfoundation/output_core.h"
#include "platform/avfoundation/photo_encoder.h"

namespace avf {

namespace {

// Samples kept from the last sync sample on; beyond this the run is abandoned until the next
// sync sample, so a device that never sends one cannot grow memory without bound.
constexpr size_t kMaxRunSamples = 600;

// One capture call. While it waits in the core it also keeps the core alive through `output`; the
// link ends when the request is served, expires or the session stops.
struct PhotoRequest {
  int64_t id = 0;
  std::shared_ptr<AVCaptureOutput> output;  // keeps the output alive until the delegate is told
  std::shared_ptr<AVCapturePhotoSettings> settings;
  AVCapturePhotoCaptureDelegate* delegate = nullptr;
};

// Calls the delegate directly, so it has to run on the delegate queue. The photo is a local
// object: the delegate may use the pointer only during the callback.
void Finish(const PhotoRequest& request, std::optional<std::vector<uint8_t>> data, CMTime time,
            const std::shared_ptr<NSError>& error) {
  AVCapturePhoto photo(std::move(data), time);
  request.delegate->captureOutputDidFinishProcessingPhoto(
      static_cast<AVCapturePhotoOutput*>(request.output.get()), &photo, error.get());
}

// For callers that are not on the delegate queue. The request is copied into the block, which
// keeps its output alive until the delegate has been told.
void FinishWithError(const PhotoRequest& request, int64_t code, const std::string& text) {
  auto error = std::make_shared<NSError>(AVFoundationErrorDomain, code, text);
  dispatch_async(DelegateQueue(),
                 [request, error] { Finish(request, std::nullopt, kCMTimeInvalid, error); });
}

// A request leaves `waiting` in one of three ways: a sample serves it, the session stops, or its
// time runs out. Each removes it under `mutex` before the delegate is told, so no request is
// answered twice.
class PhotoCore : public OutputCore, public std::enable_shared_from_this<PhotoCore> {
 public:
  void sessionDidOutputSample(CMSampleBufferRef sample, const AVMediaType& mediaType) override {
    if (mediaType != AVMediaTypeVideo) return;
    std::lock_guard<std::mutex> lock(mutex);
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
    if (!SampleIsNotSync(sample)) {
      // A sync sample decodes by itself, so whatever was gathered before it is no longer needed.
      run.clear();
      runFormat = CFHolder(format ? CFRetain(format) : nullptr);
    } else if (run.empty() || run.size() >= kMaxRunSamples || format == nullptr || !runFormat ||
               !CMFormatDescriptionEqual(format, runFormat.format())) {
      // Without its sync sample (or in another format) this sample cannot be decoded.
      run.clear();
      return;
    }
    run.push_back(CFHolder(CFRetain(sample)));
    // With no request the run simply keeps growing, ready for the next one. A sync sample without
    // a format leaves requests waiting, since there is nothing to decode with.
    if (waiting.empty() || !runFormat) return;
    std::vector<PhotoRequest> requests;
    // One decoded picture answers all the requests waiting at this moment.
    requests.swap(waiting);
    const CMTime time = CMSampleBufferGetPresentationTimeStamp(sample);
    // The run is copied, as the next sample may clear or extend it before this block gets to
    // decode. Decoding on the delegate queue also keeps the thread that delivers samples free.
    dispatch_async(DelegateQueue(), [requests, samples = run, format = runFormat, time] {
      std::vector<uint8_t> jpeg;
      std::string reason;
      const bool ok = EncodePhotoFromSamples(format.format(), samples, &jpeg, &reason);
      for (const PhotoRequest& request : requests) {
        if (ok) {
          Finish(request, jpeg, time, nullptr);
        } else {
          Finish(request, std::nullopt, kCMTimeInvalid,
                 std::make_shared<NSError>(AVFoundationErrorDomain, AVErrorDecodeFailed, reason));
        }
      }
    });
  }

  void sessionDidStartRunning() override {
    std::lock_guard<std::mutex> lock(mutex);
    running = true;
  }

  void sessionDidStopRunning(const std::shared_ptr<NSError>& error) override {
    std::vector<PhotoRequest> requests;
    {
      std::lock_guard<std::mutex> lock(mutex);
      running = false;
      // With the run empty, samples that depend on earlier ones are refused after a restart until
      // a new sync sample comes, so pictures from before the stop are not mixed in.
      run.clear();
      requests.swap(waiting);
    }
    for (const PhotoRequest& request : requests) {
      if (error) {
        // The device went away: the photo fails with the session's error.
        FinishWithError(request, error->code(), error->localizedDescription());
      } else {
        FinishWithError(request, AVErrorSessionNotRunning,
                        "The session stopped before a picture arrived");
      }
    }
  }

  void request(PhotoRequest request) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!running) {
      lock.unlock();
      FinishWithError(request, AVErrorSessionNotRunning, "The capture session is not running");
      return;
    }
    // Read now, because the request is moved away on the next line and the timer needs its id.
    const int64_t id = request.id;
    waiting.push_back(std::move(request));
    lock.unlock();
    // The timer holds the core weakly, so an output that has already answered its requests is not
    // kept alive until the time runs out.
    std::weak_ptr<PhotoCore> weak = shared_from_this();
    dispatch_after(
        dispatch_time(DISPATCH_TIME_NOW,
                      int64_t{AVCapturePhotoOutput::kPhotoWaitMilliseconds} * NSEC_PER_MSEC),
        DelegateQueue(), [weak, id] {
          auto core = weak.lock();
          if (!core) return;
          core->expire(id);
        });
  }

  // The request is still waiting after the longest wait: no picture came.
  void expire(int64_t id) {
    std::optional<PhotoRequest> expired;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        // No match is the usual case: the request was served or failed before, and the timer has
        // nothing left to do.
        if (it->id == id) {
          expired = std::move(*it);
          waiting.erase(it);
          break;
        }
      }
    }
    // Told after the lock is released: the delegate may ask for another photo from the callback,
    // which takes the same mutex. This already runs on the delegate queue, so Finish is called
    // directly.
    if (expired) {
      Finish(*expired, std::nullopt, kCMTimeInvalid,
             std::make_shared<NSError>(AVFoundationErrorDomain, AVErrorNoDataCaptured,
                                       "No video picture arrived for the photo"));
    }
  }

  std::mutex mutex;
  bool running = false;
  std::vector<CFHolder> run;
  CFHolder runFormat;
  std::vector<PhotoRequest> waiting;
};

// Feeds both the settings' unique ids and the request ids. If the first settings object gets 1, a
// capture made with it next gets request id 2.
std::atomic<int64_t> nextPhotoID{1};

}  // namespace

}  // namespace avf

AVCapturePhotoSettings::AVCapturePhotoSettings(AVSettings format, int64_t uniqueID)
    : format_(std::move(format)), uniqueID_(uniqueID) {}

// Accepts exactly one entry, the codec key with the JPEG type; an additional key, another codec or
// a value that is not a string gives null. Passing that null on to capturePhotoWithSettings() ends
// in an error at the delegate.
std::shared_ptr<AVCapturePhotoSettings> AVCapturePhotoSettings::photoSettingsWithFormat(
    const AVSettings& format) {
  auto codec = format.find(AVVideoCodecKey);
  if (format.size() != 1 || codec == format.end()) return nullptr;
  const std::string* value = std::get_if<std::string>(&codec->second);
  if (value == nullptr || *value != AVVideoCodecTypeJPEG) return nullptr;
  return std::make_shared<AVCapturePhotoSettings>(format, avf::nextPhotoID++);
}

AVCapturePhoto::AVCapturePhoto(std::optional<std::vector<uint8_t>> data, CMTime timestamp)
    : data_(std::move(data)), timestamp_(timestamp) {}

std::shared_ptr<AVCapturePhotoOutput> AVCapturePhotoOutput::create() {
  auto core = std::make_shared<avf::PhotoCore>();
  std::shared_ptr<AVCapturePhotoOutput> output(new AVCapturePhotoOutput(core));
  core->owner = output;
  return output;
}

void AVCapturePhotoOutput::capturePhotoWithSettings(
    const std::shared_ptr<AVCapturePhotoSettings>& settings,
    AVCapturePhotoCaptureDelegate* delegate) {
  if (delegate == nullptr) {
    std::fprintf(stderr, "AVCapturePhotoOutput: a photo request needs a delegate\n");
    return;
  }
  avf::PhotoRequest request;
  request.output = core()->owner.lock();
  request.settings = settings;
  request.delegate = delegate;
  // A fresh id rather than the settings' own, so two captures with the same settings object expire
  // separately.
  request.id = avf::nextPhotoID++;
  if (!settings) {
    avf::FinishWithError(request, AVErrorUnknown, "A photo request needs photo settings");
    return;
  }
  static_cast<avf::PhotoCore*>(core().get())->request(std::move(request));
}
