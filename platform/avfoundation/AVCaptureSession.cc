// Capture sessions: the preset, the inputs and outputs, the fan-out of every device sample to the
// outputs that take its media type, and the stop when a device fails.
#include <algorithm>
#include <cstdio>
#include <optional>

#include <AVFoundation/AVFoundation.h>

#include "platform/avfoundation/AVCaptureBackend.h"
#include "platform/avfoundation/output_core.h"

namespace avf {

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  // Receives one input's device samples and hands them to the session's outputs.
  class InputSink : public DeviceSink {
   public:
    InputSink(SessionCore* session, std::shared_ptr<AVCaptureDeviceInput> input)
        : session_(session), input_(std::move(input)) {}
    void deviceDidOutputSample(CMSampleBufferRef sample) override {
      for (const std::shared_ptr<OutputCore>& output : session_->outputCores()) {
        output->sessionDidOutputSample(sample, mediaTypeOf(sample));
      }
    }
    void deviceDidDropSample(CMSampleBufferRef sample) override {
      for (const std::shared_ptr<OutputCore>& output : session_->outputCores()) {
        output->sessionDidDropSample(sample, mediaTypeOf(sample));
      }
    }
    void deviceDidFail(const std::shared_ptr<NSError>& error) override {
      session_->deviceFailed(error);
    }
    DeviceDriver* driver() const { return input_->device()->driver().get(); }
    const std::shared_ptr<AVCaptureDeviceInput>& input() const { return input_; }

   private:
    // From the sample's format; a sample without one has the device's only media type.
    AVMediaType mediaTypeOf(CMSampleBufferRef sample) const {
      AVMediaType type = SampleMediaType(sample);
      if (!type.empty()) return type;
      const DeviceDescription& d = input_->device()->driver()->description();
      if (d.hasVideo && !d.hasAudio) return AVMediaTypeVideo;
      if (d.hasAudio && !d.hasVideo) return AVMediaTypeAudio;
      return "";
    }

    SessionCore* session_;
    std::shared_ptr<AVCaptureDeviceInput> input_;
  };

  std::vector<std::shared_ptr<OutputCore>> outputCores() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<OutputCore>> cores;
    cores.reserve(outputs.size());
    for (const auto& output : outputs) cores.push_back(output->core());
    return cores;
  }

  // A device of this session can deliver no more: the session stops, and its outputs end what
  // they were doing with `error`. Not on the device's thread, which stopping the device joins.
  void deviceFailed(const std::shared_ptr<NSError>& error) {
    std::weak_ptr<SessionCore> weak = weak_from_this();
    uint64_t failedRun;
    {
      std::lock_guard<std::mutex> lock(mutex);
      failedRun = runs;
    }
    dispatch_async(RuntimeQueue(), [weak, error, failedRun] {
      if (auto session = weak.lock()) session->stop(error, failedRun);
    });
  }

  // Stops the devices and tells the outputs; `error` says why when a device failed. With
  // `onlyRun`, only while the session is still in that run (a later start has nothing to do
  // with an earlier device's failure).
  void stop(const std::shared_ptr<NSError>& error, std::optional<uint64_t> onlyRun) {
    std::lock_guard<std::mutex> run(runMutex);
    std::vector<InputSink*> sinks;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!running || (onlyRun && *onlyRun != runs)) return;
      running = false;
      for (const auto& sink : inputs) sinks.push_back(sink.get());
    }
    if (error) {
      std::fprintf(stderr, "AVCaptureSession: stopped, a device failed: %s\n",
                   error->description().c_str());
    }
    for (InputSink* sink : sinks) sink->driver()->stop(sink);
    for (const auto& output : outputCores()) output->sessionDidStopRunning(error);
  }

  static dispatch_queue_t RuntimeQueue() {
    static dispatch_queue_t queue =
        dispatch_queue_create("com.tolmer.avfoundation.session", nullptr);
    return queue;
  }

  // Guards the fields below; never held while a device starts or stops, since a device thread
  // may be waiting for it inside a delivery.
  std::mutex mutex;
  AVCaptureSessionPreset preset = AVCaptureSessionPresetHigh;
  std::vector<std::unique_ptr<InputSink>> inputs;
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs;
  bool running = false;
  uint64_t runs = 0;  // starts so far
  // Serialises startRunning and stopRunning.
  std::mutex runMutex;
};

}  // namespace avf

AVCaptureOutput::AVCaptureOutput(std::shared_ptr<avf::OutputCore> core) : core_(std::move(core)) {}
AVCaptureOutput::~AVCaptureOutput() = default;

namespace {

bool KnownPreset(const AVCaptureSessionPreset& preset) {
  return preset == AVCaptureSessionPresetHigh || preset == AVCaptureSessionPresetMedium ||
         preset == AVCaptureSessionPresetLow;
}

}  // namespace

AVCaptureSession::AVCaptureSession() : core_(std::make_shared<avf::SessionCore>()) {}

std::shared_ptr<AVCaptureSession> AVCaptureSession::create() {
  return std::make_shared<AVCaptureSession>();
}

AVCaptureSession::~AVCaptureSession() {
  stopRunning();
  std::lock_guard<std::mutex> lock(core_->mutex);
  for (const auto& output : core_->outputs) output->core()->inSession = false;
}

bool AVCaptureSession::canSetSessionPreset(const AVCaptureSessionPreset& preset) const {
  return KnownPreset(preset);
}

void AVCaptureSession::setSessionPreset(const AVCaptureSessionPreset& preset) {
  if (!KnownPreset(preset)) {
    std::fprintf(stderr, "AVCaptureSession: unknown session preset \"%s\" ignored\n",
                 preset.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->preset = preset;
}

AVCaptureSessionPreset AVCaptureSession::sessionPreset() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->preset;
}

bool AVCaptureSession::canAddInput(const std::shared_ptr<AVCaptureInput>& input) const {
  auto deviceInput = std::dynamic_pointer_cast<AVCaptureDeviceInput>(input);
  if (!deviceInput || !deviceInput->device()) return false;
  std::lock_guard<std::mutex> lock(core_->mutex);
  for (const auto& sink : core_->inputs) {
    if (sink->input() == deviceInput || sink->driver() == deviceInput->device()->driver().get()) {
      return false;
    }
  }
  return true;
}

void AVCaptureSession::addInput(const std::shared_ptr<AVCaptureInput>& input) {
  if (!canAddInput(input)) {
    std::fprintf(stderr, "AVCaptureSession: input refused\n");
    return;
  }
  auto deviceInput = std::dynamic_pointer_cast<AVCaptureDeviceInput>(input);
  std::unique_lock<std::mutex> run(core_->runMutex);
  std::unique_lock<std::mutex> lock(core_->mutex);
  core_->inputs.push_back(std::make_unique<avf::SessionCore::InputSink>(core_.get(), deviceInput));
  avf::SessionCore::InputSink* sink = core_->inputs.back().get();
  const bool running = core_->running;
  const AVCaptureSessionPreset preset = core_->preset;
  lock.unlock();
  if (running) {
    std::shared_ptr<NSError> error;
    if (!sink->driver()->start(preset, sink, &error)) {
      std::fprintf(stderr, "AVCaptureSession: device could not start: %s\n",
                   error ? error->description().c_str() : "unknown error");
    }
  }
}

bool AVCaptureSession::canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const {
  return output && !output->core()->inSession;
}

void AVCaptureSession::addOutput(const std::shared_ptr<AVCaptureOutput>& output) {
  bool expected = false;
  if (!output || !output->core()->inSession.compare_exchange_strong(expected, true)) {
    std::fprintf(stderr, "AVCaptureSession: output refused\n");
    return;
  }
  std::lock_guard<std::mutex> run(core_->runMutex);
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->outputs.push_back(output);
  }
  if (isRunning()) output->core()->sessionDidStartRunning();
}

void AVCaptureSession::startRunning() {
  std::lock_guard<std::mutex> run(core_->runMutex);
  std::vector<avf::SessionCore::InputSink*> sinks;
  AVCaptureSessionPreset preset;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->running) return;
    core_->running = true;
    ++core_->runs;
    for (const auto& sink : core_->inputs) sinks.push_back(sink.get());
    preset = core_->preset;
  }
  for (const auto& output : core_->outputCores()) output->sessionDidStartRunning();
  for (avf::SessionCore::InputSink* sink : sinks) {
    std::shared_ptr<NSError> error;
    if (!sink->driver()->start(preset, sink, &error)) {
      std::fprintf(stderr, "AVCaptureSession: device could not start: %s\n",
                   error ? error->description().c_str() : "unknown error");
    }
  }
}

void AVCaptureSession::stopRunning() { core_->stop(nullptr, std::nullopt); }

bool AVCaptureSession::isRunning() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->running;
}
