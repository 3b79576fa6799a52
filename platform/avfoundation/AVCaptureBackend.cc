// Which backend supplies the devices: the one a test installed, or the default chosen from the
// environment once.
#include "platform/avfoundation/AVCaptureBackend.h"

#include <cstdlib>
#include <cstring>

#include <CoreMediaIO/CoreMediaIO.h>

#include "platform/avfoundation/backends/sim/AVCaptureSimulated.h"

namespace avf {

namespace {

// No capture hardware is driven on Linux yet; V4L2 and ALSA devices would be listed here.
class NoDevicesBackend : public Backend {
 public:
  std::vector<std::shared_ptr<DeviceDriver>> devices() override { return {}; }
};

std::shared_ptr<Backend> DefaultBackend() {
  const char* sim = std::getenv("TOLMER_CAPTURE_SIM");
  if (sim != nullptr && std::strcmp(sim, "1") == 0) {
    return std::make_shared<SimulatedBackend>(SimScreenConfigFromEnvironment(),
                                              SimMicrophoneConfig{});
  }
  return std::make_shared<NoDevicesBackend>();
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
