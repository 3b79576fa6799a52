// The simulated backend: the phone screen first, then the microphone.
#include "platform/avfoundation/backends/sim/AVCaptureSimulated.h"

namespace avf {

SimulatedBackend::SimulatedBackend(SimScreenConfig screen, SimMicrophoneConfig microphone)
    : screen_(std::make_shared<SimScreenDevice>(screen)),
      microphone_(std::make_shared<SimMicrophoneDevice>(microphone)) {}

std::vector<std::shared_ptr<DeviceDriver>> SimulatedBackend::devices() {
  return {screen_, microphone_};
}

}  // namespace avf
