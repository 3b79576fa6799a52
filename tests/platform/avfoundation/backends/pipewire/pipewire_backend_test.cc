// The PipeWire backend where no daemon runs: no devices, one line that says why and what is listed
// instead, and the simulated devices still there when asked for. (With a daemon, the end-to-end
// tests in tests/e2e/camtap/pipewire_e2e.py run it against a private PipeWire session.)
#include "platform/avfoundation/backends/pipewire/pipewire_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <AVFoundation/AVFoundation.h>

namespace avf::pipewire {
namespace {

// Points libpipewire at an empty folder for the life of the object.
class NoDaemon {
 public:
  NoDaemon() {
    if (const char* runtime = getenv("XDG_RUNTIME_DIR")) savedRuntime_ = runtime;
    char pattern[] = "/tmp/avf-no-pipewire-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
  }
  ~NoDaemon() {
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    if (savedRuntime_) {
      setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::optional<std::string> savedRuntime_;
};

TEST(PipeWireBackend, WithoutADaemonListsNothingAndSaysWhyOnce) {
  NoDaemon none;
  PipeWireBackend backend("no capture devices are listed");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(backend.devices().empty());
  EXPECT_TRUE(backend.devices().empty());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "AVCaptureDevice: no PipeWire daemon at " + none.dir() +
                      "/pipewire-0 (no such socket): no capture devices are listed\n");
}

TEST(PipeWireBackend, WithoutARuntimeFolderSaysSo) {
  NoDaemon none;
  unsetenv("PIPEWIRE_RUNTIME_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  PipeWireBackend backend("only the simulated devices are listed");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(backend.devices().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "AVCaptureDevice: no PipeWire daemon (XDG_RUNTIME_DIR is not set): only the simulated "
            "devices are listed\n");
}

TEST(PipeWireBackend, TheSimulatedDevicesStayWithoutADaemon) {
  NoDaemon none;
  setenv("TOLMER_CAPTURE_SIM", "1", 1);
  SetBackend(nullptr);  // the default, chosen from the environment
  testing::internal::CaptureStderr();
  auto devices = AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
                     {AVCaptureDeviceTypeExternalUnknown}, "", AVCaptureDevicePositionUnspecified)
                     ->devices();
  const std::string said = testing::internal::GetCapturedStderr();
  unsetenv("TOLMER_CAPTURE_SIM");
  SetBackend(nullptr);
  // The screen is listed only while screen-capture devices are allowed, which this test does not
  // ask for.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->uniqueID(), "tolmer-sim-microphone-0001");
  EXPECT_NE(said.find("no PipeWire daemon at " + none.dir() + "/pipewire-0"), std::string::npos)
      << said;
  EXPECT_NE(said.find(": only the simulated devices are listed\n"), std::string::npos) << said;
}

}  // namespace
}  // namespace avf::pipewire
