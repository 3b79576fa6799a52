// The simulated microphone: a steady tone, one sine per channel, as 32-bit float non-interleaved
// PCM buffers at the pace of its sample rate.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "platform/avfoundation/AVCaptureSamples.h"
#include "platform/avfoundation/backends/sim/AVCaptureSimulated.h"

namespace avf {

// Synthesises sine buffers on a thread of its own and hands them to one sink in real time. start
// ends the previous run, records the sink and launches run, which fills a buffer through
// ToneSample, stamps it, waits until it is due and delivers it with no lock held. stop and the
// destructor go through stopThread, which wakes that wait and joins. runMutex serialises these
// outside calls and is taken before mutex, which guards the flag and sink.
struct SimMicrophoneDevice::Impl {
  SimMicrophoneConfig config;
  DeviceDescription description;
  std::mutex runMutex;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  DeviceSink* sink = nullptr;
  std::thread thread;

  void stopThread() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    // Joined with mutex released, because the thread needs it to leave its wait. Once this
    // returns, the old sink gets no more buffers.
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared only after the join; left true, it would end the next run at its first wait.
    stopping = false;
    sink = nullptr;
  }

  void run(DeviceSink* target, CFHolder format) {
    using Clock = std::chrono::steady_clock;
    const uint32_t frames = config.framesPerBuffer;
    const uint32_t channels = config.channels;
    const auto period = std::chrono::nanoseconds(
        static_cast<int64_t>(1e9 * static_cast<double>(frames) / config.sampleRate));
    const int32_t rate = static_cast<int32_t>(config.sampleRate);
    // In a timescale of the sample rate one tick is one frame, so each buffer of 1024 moves the
    // timestamp by 1024, however late it is delivered.
    const CMTime start = CMTimeConvertScale(HostTimeNow(), rate, kCMTimeRoundingMethod_Default);
    std::vector<float> planes(static_cast<size_t>(frames) * channels);
    auto next = Clock::now();
    for (uint64_t first = 0;; first += frames) {
      for (uint32_t c = 0; c < channels; ++c) {
        for (uint32_t i = 0; i < frames; ++i) {
          planes[static_cast<size_t>(c) * frames + i] = ToneSample(c, first + i, config.sampleRate);
        }
      }
      CMTime pts = start;
      pts.value += static_cast<CMTimeValue>(first);
      CFHolder sample = MakeAudioSample(format.format(), planes, frames, pts);
      {
        // A buffer is delivered once its last frame has been "recorded".
        next += period;
        std::unique_lock<std::mutex> lock(mutex);
        if (wake.wait_until(lock, next, [&] { return stopping; })) return;
      }
      if (sample) target->deviceDidOutputSample(sample.sample());
      const auto current = Clock::now();
      // More than one period behind, the schedule restarts from now instead of sending a burst to
      // catch up.
      if (current > next + period) next = current;
    }
  }
};

float SimMicrophoneDevice::ToneSample(uint32_t channel, uint64_t frame, double sampleRate) {
  const double frequency = 440.0 * (channel + 1);
  // Reduce the phase to one period first, so the tone stays exact however long it runs.
  const double periodFrames = sampleRate / frequency;
  // At 48000 Hz channel 0 has 109.09 frames per period, so frame 120 lies at 10.91, a tenth into
  // its second period.
  const double position = std::fmod(static_cast<double>(frame), periodFrames);
  return static_cast<float>(0.25 * std::sin(2.0 * M_PI * position / periodFrames));
}

SimMicrophoneDevice::SimMicrophoneDevice(SimMicrophoneConfig config)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
  DeviceDescription& d = impl_->description;
  d.uniqueID = kSimMicrophoneID;
  d.localizedName = kSimMicrophoneName;
  d.manufacturer = kSimMicrophoneManufacturer;
  d.modelID = kSimMicrophoneModel;
  d.deviceType = AVCaptureDeviceTypeExternalUnknown;
  d.hasAudio = true;
}

SimMicrophoneDevice::~SimMicrophoneDevice() {
  std::lock_guard<std::mutex> run(impl_->runMutex);
  impl_->stopThread();
}

const DeviceDescription& SimMicrophoneDevice::description() const { return impl_->description; }

bool SimMicrophoneDevice::open(std::shared_ptr<NSError>* error) { return true; }

bool SimMicrophoneDevice::start(const AVCaptureSessionPreset& preset, DeviceSink* sink,
                                std::shared_ptr<NSError>* error) {
  std::lock_guard<std::mutex> run(impl_->runMutex);
  impl_->stopThread();
  CFHolder format = MakeFloatAudioFormat(impl_->config.sampleRate, impl_->config.channels);
  // Zero frames would make the period zero and the loop would never pause.
  if (!format || impl_->config.framesPerBuffer == 0 || impl_->config.sampleRate < 1) {
    if (error) {
      *error = std::make_shared<NSError>(AVFoundationErrorDomain, AVErrorUnknown,
                                         "The simulated microphone cannot start");
    }
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->sink = sink;
  }
  impl_->thread = std::thread([impl = impl_.get(), sink, format] { impl->run(sink, format); });
  return true;
}

void SimMicrophoneDevice::stop(DeviceSink* sink) {
  std::lock_guard<std::mutex> run(impl_->runMutex);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A stop from a sink that has since been replaced must not end the new sink's run.
    if (impl_->sink != sink) return;
  }
  impl_->stopThread();
}

}  // namespace avf
