// The simulated phone screen: the test pattern encoded by x264, delivered as length-prefixed H.264
// samples at the configured rate, with a turn of the phone (width and height swapped) on request.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "media/h264_encoder.h"
#include "media/pattern.h"
#include "platform/avfoundation/AVCaptureSamples.h"
#include "platform/avfoundation/backends/sim/AVCaptureSimulated.h"

namespace avf {

namespace {

// A positive integer from the environment, or `fallback`.
int EnvInt(const char* name, int fallback, int lowest, int highest) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // strtol leaves end at the first character it cannot use, so "30fps" falls back. A number too
  // big for long comes back as LONG_MAX and fails the range check.
  if (*end != '\0' || value < lowest || value > highest) return fallback;
  return static_cast<int>(value);
}

// Half and a quarter of the size for the lower presets, kept even and no smaller than the
// smallest picture the pattern supports.
int Scaled(int size, int divisor) {
  // Clearing the lowest bit rounds down to even: 1180 / 4 is 295 and becomes 294.
  int scaled = (size / divisor) & ~1;
  return scaled < 64 ? 64 : scaled;
}

}  // namespace

SimScreenConfig SimScreenConfigFromEnvironment() {
  SimScreenConfig config;
  if (const char* size = std::getenv("TOLMER_CAPTURE_SIM_SCREEN")) {
    int w = 0, h = 0;
    char tail = 0;
    // The %c catches anything after the height: "640x480" converts two fields and passes,
    // "640x480p" converts three and is refused.
    if (std::sscanf(size, "%dx%d%c", &w, &h, &tail) == 2 && w >= 64 && h >= 64 && w <= 4096 &&
        h <= 4096 && w % 2 == 0 && h % 2 == 0) {
      config.width = w;
      config.height = h;
    }
  }
  config.fps = EnvInt("TOLMER_CAPTURE_SIM_FPS", config.fps, 1, 240);
  config.keyint = EnvInt("TOLMER_CAPTURE_SIM_KEYINT", config.keyint, 1, 10000);
  config.rotateEvery = EnvInt("TOLMER_CAPTURE_SIM_ROTATE_EVERY", config.rotateEvery, 0, 1 << 30);
  config.dropEvery = EnvInt("TOLMER_CAPTURE_SIM_DROP_EVERY", config.dropEvery, 0, 1 << 30);
  return config;
}

struct SimScreenDevice::Impl {
  SimScreenConfig config;
  DeviceDescription description;

  // Serialises start and stop.
  std::mutex runMutex;
  // Guards stopping, sink and turned. run releases it before calling the sink.
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  DeviceSink* sink = nullptr;
  std::thread thread;
  // Flips with every turn of the phone; kept across restarts.
  bool turned = false;
  std::atomic<int> rotateRequests{0};

  // The caller holds runMutex. mutex is released before the join because run needs it to see
  // stopping; holding it would deadlock. Clearing stopping afterwards lets the next run start.
  void stopThread() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    // A run that ended early on an error is still joinable, and start may not assign over a
    // joinable thread: that would terminate the process.
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
    sink = nullptr;
  }

  // The two are replaced together, since samples must carry the parameter sets of the encoder that
  // made them.
  struct Stream {
    std::unique_ptr<media::H264Encoder> encoder;
    CFHolder format;
  };

  bool makeStream(int width, int height, Stream* stream, std::string* error) {
    media::EncoderConfig ec;
    ec.width = width;
    ec.height = height;
    ec.fps = config.fps;
    ec.keyint = config.keyint;
    ec.bitrate_kbps = config.bitrateKbps;
    ec.low_latency = true;
    stream->encoder = media::H264Encoder::Create(ec, error);
    if (!stream->encoder) return false;
    stream->format = MakeH264Format(stream->encoder->sps(), stream->encoder->pps());
    if (!stream->format) {
      *error = "the parameter sets do not make a format description";
      return false;
    }
    return true;
  }

  // The thread's body: one picture per period until stopThread or an error ends it. n restarts at
  // 0 with each run and drives the pattern, the turns and the drops.
  void run(DeviceSink* target, int width, int height, Stream stream) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(1000000000LL / config.fps);
    const CMTime duration = CMTimeMake(1, config.fps);
    media::Frame frame;
    media::AccessUnit unit;
    auto next = Clock::now();
    for (int64_t n = 0;; ++n) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait serves as frame clock and stop signal: true means stopping was set, false that
        // the picture is due.
        if (wake.wait_until(lock, next, [&] { return stopping; })) return;
      }
      // Several requests between two pictures merge into one turn.
      bool turn = rotateRequests.exchange(0) > 0;
      // With rotateEvery 30 the turns come at pictures 30, 60 and so on; n > 0 spares picture 0.
      if (config.rotateEvery > 0 && n > 0 && n % config.rotateEvery == 0) turn = true;
      if (turn) {
        std::swap(width, height);
        std::string error;
        if (!makeStream(width, height, &stream, &error)) {
          std::fprintf(stderr, "simulated screen: cannot turn to %dx%d: %s\n", width, height,
                       error.c_str());
          return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        turned = !turned;
      }
      const CMTime now = HostTimeNow();
      // With dropEvery 3, pictures 2, 5 and 8 are dropped; with 1, all of them; with 0, none.
      if (config.dropEvery > 0 && (n + 1) % config.dropEvery == 0) {
        // The picture is lost before encoding, so the stream itself stays decodable.
        CFHolder notice = MakeSampleWithoutData(stream.format.format(), now);
        if (notice) target->deviceDidDropSample(notice.sample());
      } else {
        media::DrawTestPattern(n, width, height, &frame);
        frame.index = n;
        if (!stream.encoder->Encode(frame, &unit)) {
          std::fprintf(stderr, "simulated screen: the encoder failed at picture %lld\n",
                       static_cast<long long>(n));
          return;
        }
        std::vector<uint8_t> data = AnnexBToLengthPrefixed(unit.data.data(), unit.data.size());
        std::optional<bool> notSync;
        if (!unit.key) notSync = true;
        CFHolder sample = MakeVideoSample(stream.format.format(), data, now, duration, notSync);
        if (sample) target->deviceDidOutputSample(sample.sample());
      }
      // Counting from the planned time, not from now, keeps small delays from adding up.
      next += period;
      const auto current = Clock::now();
      // After a stall, carry on from now instead of catching up in a burst.
      if (current > next + period) next = current;
    }
  }
};

SimScreenDevice::SimScreenDevice(SimScreenConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
  DeviceDescription& d = impl_->description;
  d.uniqueID = kSimScreenID;
  d.localizedName = kSimScreenName;
  d.manufacturer = kSimScreenManufacturer;
  d.modelID = kSimScreenModel;
  d.deviceType = AVCaptureDeviceTypeExternalUnknown;
  d.screenCapture = true;
  d.hasVideo = true;
}

SimScreenDevice::~SimScreenDevice() {
  // The thread uses a bare pointer to Impl, so it must be joined before impl_ goes.
  std::lock_guard<std::mutex> run(impl_->runMutex);
  impl_->stopThread();
}

const DeviceDescription& SimScreenDevice::description() const { return impl_->description; }

bool SimScreenDevice::open(std::shared_ptr<NSError>* error) { return true; }

// Ends any earlier run first, then builds the stream here rather than in the thread, so that an
// encoder failure reaches the caller.
bool SimScreenDevice::start(const AVCaptureSessionPreset& preset, DeviceSink* sink,
                            std::shared_ptr<NSError>* error) {
  std::lock_guard<std::mutex> run(impl_->runMutex);
  impl_->stopThread();
  int width = impl_->config.width, height = impl_->config.height;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->turned) std::swap(width, height);
  }
  // Turning comes before scaling: 1170x2532 turned and at Medium gives 1266x584. A preset other
  // than Low or Medium counts as full size.
  const int divisor = preset == AVCaptureSessionPresetLow      ? 4
                      : preset == AVCaptureSessionPresetMedium ? 2
                                                               : 1;
  width = Scaled(width, divisor);
  height = Scaled(height, divisor);
  Impl::Stream stream;
  std::string reason;
  if (!impl_->makeStream(width, height, &stream, &reason)) {
    if (error) {
      *error = std::make_shared<NSError>(AVFoundationErrorDomain, AVErrorUnknown,
                                         "The simulated screen cannot start: " + reason);
    }
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->sink = sink;
  }
  // sink is kept as a bare pointer and must stay valid until stopThread has joined the thread.
  impl_->thread = std::thread([impl = impl_.get(), sink, width, height,
                               s = std::make_shared<Impl::Stream>(std::move(stream))]() mutable {
    impl->run(sink, width, height, std::move(*s));
  });
  return true;
}

void SimScreenDevice::stop(DeviceSink* sink) {
  std::lock_guard<std::mutex> run(impl_->runMutex);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A stop from a sink that start has since replaced must not end the newer run.
    if (impl_->sink != sink) return;
  }
  impl_->stopThread();
}

// The next picture picks this up; a request made while stopped turns the first picture of the next
// run.
void SimScreenDevice::rotate() { impl_->rotateRequests++; }

}  // namespace avf
