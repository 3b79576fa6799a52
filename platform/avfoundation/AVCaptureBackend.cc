// Which backend supplies the devices: the one a test installed, or the default chosen from the
// environment once.
#include "platform/avfoundation/AVCaptureBackend.h"

#include <cstdlib>
#include <cstring>

#include <CoreMediaIO/CoreMediaIO.h>

#include "platform/avfoundation/backends/pipewire/pipewire_backend.h"
#include "platform/avfoundation/backends/sim/AVCaptureSimulated.h"

namespace avf {

namespace {

// The machine's devices as PipeWire offers them (cameras, screen casts, microphones; V4L2 and
// ALSA devices reach us through it too), after the simulated ones when those are asked for.
class DefaultDevicesBackend : public Backend {
 public:
  explicit DefaultDevicesBackend(bool simulated)
      : pipewire_(simulated ? "only the simulated devices are listed"
                            : "no capture devices are listed") {
    if (simulated) {
      simulated_ = std::make_shared<SimulatedBackend>(SimScreenConfigFromEnvironment(),
                                                      SimMicrophoneConfig{});
    }
  }

  std::vector<std::shared_ptr<DeviceDriver>> devices() override {
    std::vector<std::shared_ptr<DeviceDriver>> all;
    if (simulated_) all = simulated_->devices();
    for (std::shared_ptr<DeviceDriver>& device : pipewire_.devices()) all.push_back(device);
    return all;
  }

 private:
  std::shared_ptr<SimulatedBackend> simulated_;
  pipewire::PipeWireBackend pipewire_;
};

std::shared_ptr<Backend> DefaultBackend() {
  const char* sim = std::getenv("TOLMER_CAPTURE_SIM");
  return std::make_shared<DefaultDevicesBackend>(sim != nullptr && std::strcmp(sim, "1") == 0);
}

std::mutex backendMutex;
std::shared_ptr<Backend> backend;

}  // namespace

std::shared_ptr<Backend> CurrentBackend() {
  std::lock_guard<std::mutex> lock(backendMutex);
  if (!backend) backend = DefaultBackend();
  return backend;
}

void SetBackend(std::shared_ptr<Backend> replacement) {
  std::lock_guard<std::mutex> lock(backendMutex);
  backend = std::move(replacement);
}

bool ScreenCaptureDevicesAllowed() { return TLCMIOScreenCaptureDevicesAllowed(); }

}  // namespace avf
