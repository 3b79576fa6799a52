// The simulated devices (TOLMER_CAPTURE_SIM=1): a phone screen offered as a screen-capture device
// delivering H.264 of the test pattern, and a microphone delivering a tone. docs/avfoundation.md
// lists their ids, names, formats and the environment variables that shape them.
#pragma once

#include <memory>
#include <string>

#include "platform/avfoundation/AVCaptureBackend.h"

namespace avf {

inline constexpr char kSimScreenID[] = "tolmer-sim-screen-0001";
inline constexpr char kSimScreenName[] = "Tolmer Simulated Phone";
inline constexpr char kSimScreenManufacturer[] = "Tolmer";
inline constexpr char kSimScreenModel[] = "TolmerSimPhone1,1";

inline constexpr char kSimMicrophoneID[] = "tolmer-sim-microphone-0001";
inline constexpr char kSimMicrophoneName[] = "Tolmer Simulated Microphone";
inline constexpr char kSimMicrophoneManufacturer[] = "Tolmer";
inline constexpr char kSimMicrophoneModel[] = "TolmerSimMicrophone1,1";

struct SimScreenConfig {
  int width = 720;  // at AVCaptureSessionPresetHigh; portrait, like a phone held upright
  int height = 1280;
  int fps = 30;
  int keyint = 30;      // pictures between sync samples
  int rotateEvery = 0;  // swap width and height every this many pictures (0: never)
  int dropEvery = 0;    // lose every this many-th picture and report it dropped (0: never)
  int bitrateKbps = 2000;
};

struct SimMicrophoneConfig {
  double sampleRate = 48000;
  uint32_t channels = 2;
  uint32_t framesPerBuffer = 1024;
};

// Reads TOLMER_CAPTURE_SIM_SCREEN ("WIDTHxHEIGHT"), TOLMER_CAPTURE_SIM_FPS,
// TOLMER_CAPTURE_SIM_KEYINT, TOLMER_CAPTURE_SIM_ROTATE_EVERY and TOLMER_CAPTURE_SIM_DROP_EVERY;
// a value that does not parse or is out of range is ignored (the default stays).
SimScreenConfig SimScreenConfigFromEnvironment();

class SimScreenDevice : public DeviceDriver {
 public:
  explicit SimScreenDevice(SimScreenConfig config);
  ~SimScreenDevice() override;
  const DeviceDescription& description() const override;
  bool open(std::shared_ptr<NSError>* error) override;
  bool start(const AVCaptureSessionPreset& preset, DeviceSink* sink,
             std::shared_ptr<NSError>* error) override;
  void stop(DeviceSink* sink) override;
  // Turns the phone: the next picture has width and height swapped (a new format with new
  // parameter sets, starting with a sync sample).
  void rotate();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class SimMicrophoneDevice : public DeviceDriver {
 public:
  explicit SimMicrophoneDevice(SimMicrophoneConfig config);
  ~SimMicrophoneDevice() override;
  const DeviceDescription& description() const override;
  bool open(std::shared_ptr<NSError>* error) override;
  bool start(const AVCaptureSessionPreset& preset, DeviceSink* sink,
             std::shared_ptr<NSError>* error) override;
  void stop(DeviceSink* sink) override;
  // The tone: channel c at frame n (counted from the device's start) is
  // 0.25 * sin(2 * pi * (440 * (c + 1)) * n / sampleRate).
  static float ToneSample(uint32_t channel, uint64_t frame, double sampleRate);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The simulated backend: the screen, then the microphone.
class SimulatedBackend : public Backend {
 public:
  SimulatedBackend(SimScreenConfig screen, SimMicrophoneConfig microphone);
  std::vector<std::shared_ptr<DeviceDriver>> devices() override;
  const std::shared_ptr<SimScreenDevice>& screen() const { return screen_; }
  const std::shared_ptr<SimMicrophoneDevice>& microphone() const { return microphone_; }

 private:
  std::shared_ptr<SimScreenDevice> screen_;
  std::shared_ptr<SimMicrophoneDevice> microphone_;
};

}  // namespace avf
