// Device discovery, device properties, device inputs, errors and file URLs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/avfoundation/backends/sim/AVCaptureSimulated.h"
#include "tests/platform/avfoundation/test_support.h"

namespace {

using avftest::AllowScreenCaptureDevices;

// Checks how devices are found, described, opened as inputs, and how file URLs are made, without
// real hardware. Each device test installs a scripted or simulated backend first, and discovery
// then reads its devices from there. ListedIDs runs one discovery and reduces it to IDs, so a test
// can compare a whole list, order included; its defaults set no media or position filter. Whether
// screen devices show up is a separate switch, so the tests that depend on it set it themselves
// before listing.
std::vector<std::string> ListedIDs(
    const AVMediaType& mediaType = "",
    const std::vector<AVCaptureDeviceType>& types = {AVCaptureDeviceTypeExternalUnknown},
    AVCaptureDevicePosition position = AVCaptureDevicePositionUnspecified) {
  std::vector<std::string> ids;
  auto discovery =
      AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(types, mediaType, position);
  for (const auto& device : discovery->devices()) ids.push_back(device->uniqueID());
  return ids;
}

TEST(Discovery, ScreenCaptureDevicesAreListedOnlyWhileAllowed) {
  avftest::ScopedScriptedBackend backend;
  backend->add(std::make_shared<avf::ScriptedDevice>(avftest::VideoDevice("camera")));
  // The second argument makes this a screen capture device: it is the one entry that comes and
  // goes with the switch below.
  backend->add(std::make_shared<avf::ScriptedDevice>(avftest::VideoDevice("screen", true)));
  backend->add(std::make_shared<avf::ScriptedDevice>(avftest::AudioDevice("mic")));

  AllowScreenCaptureDevices(false);
  // The vectors compare order too, so hiding the screen must leave the others in the order they
  // were added.
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"camera", "mic"}));
  AllowScreenCaptureDevices(true);
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"camera", "screen", "mic"}));
  // A discovery session made earlier answers for the moment its devices are read.
  auto discovery = AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
      {AVCaptureDeviceTypeExternalUnknown}, "", AVCaptureDevicePositionUnspecified);
  AllowScreenCaptureDevices(false);
  // Camera and mic make 2, and the screen makes 3 further down. Both counts come from the same
  // session object, so a list fixed at creation would fail one of them.
  EXPECT_EQ(discovery->devices().size(), 2u);
  AllowScreenCaptureDevices(true);
  EXPECT_EQ(discovery->devices().size(), 3u);
}

TEST(Discovery, FiltersByTypeMediaAndPosition) {
  avftest::ScopedScriptedBackend backend;
  // Without this the screen would be missing from the first two cases.
  AllowScreenCaptureDevices(true);
  avf::DeviceDescription builtIn = avftest::AudioDevice("builtin-mic");
  // Only this device has the built-in type; the helpers' other devices are found under the
  // external type.
  builtIn.deviceType = AVCaptureDeviceTypeBuiltInMicrophone;
  backend->add(std::make_shared<avf::ScriptedDevice>(avftest::VideoDevice("screen", true)));
  backend->add(std::make_shared<avf::ScriptedDevice>(builtIn));
  backend->add(std::make_shared<avf::ScriptedDevice>(avftest::AudioDevice("usb-mic")));

  struct Case {
    AVMediaType media;
    std::vector<AVCaptureDeviceType> types;
    AVCaptureDevicePosition position;
    // Matches come in the order the devices were added, not in the order of the types: the fourth
    // case names the external type first and still expects "builtin-mic" before "usb-mic". An
    // empty media type matches every device here, but an empty type list matches none.
    std::vector<std::string> expected;
  } cases[] = {
      {"",
       {AVCaptureDeviceTypeExternalUnknown},
       AVCaptureDevicePositionUnspecified,
       {"screen", "usb-mic"}},
      {AVMediaTypeVideo,
       {AVCaptureDeviceTypeExternalUnknown},
       AVCaptureDevicePositionUnspecified,
       {"screen"}},
      {AVMediaTypeAudio,
       {AVCaptureDeviceTypeExternalUnknown},
       AVCaptureDevicePositionUnspecified,
       {"usb-mic"}},
      {AVMediaTypeAudio,
       {AVCaptureDeviceTypeExternalUnknown, AVCaptureDeviceTypeBuiltInMicrophone},
       AVCaptureDevicePositionUnspecified,
       {"builtin-mic", "usb-mic"}},
      {"", {AVCaptureDeviceTypeExternalUnknown}, AVCaptureDevicePositionFront, {}},
      {"", {}, AVCaptureDevicePositionUnspecified, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListedIDs(c.media, c.types, c.position), c.expected) << "media " << c.media;
  }
}

TEST(Discovery, DeviceCarriesItsDescription) {
  avftest::ScopedScriptedBackend backend;
  backend->add(std::make_shared<avf::ScriptedDevice>(avftest::VideoDevice("cam-7")));
  auto devices = AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
                     {AVCaptureDeviceTypeExternalUnknown}, "", AVCaptureDevicePositionUnspecified)
                     ->devices();
  // An assertion rather than an expectation, because indexing an empty list below would be
  // undefined.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->uniqueID(), "cam-7");
  // The helper builds each text from the ID, so a mixed-up field shows by its prefix.
  EXPECT_EQ(devices[0]->localizedName(), "Name of cam-7");
  EXPECT_EQ(devices[0]->manufacturer(), "Maker of cam-7");
  EXPECT_EQ(devices[0]->modelID(), "Model of cam-7");
  EXPECT_TRUE(devices[0]->hasMediaType(AVMediaTypeVideo));
  EXPECT_FALSE(devices[0]->hasMediaType(AVMediaTypeAudio));
}

TEST(Discovery, SimulatedDevicesHaveTheirDocumentedIdentity) {
  // The destructor also runs when an ASSERT returns early, so the simulated backend does not stay
  // installed for later tests.
  struct Restore {
    ~Restore() { avf::SetBackend(nullptr); }
  } restore;
  avf::SetBackend(
      std::make_shared<avf::SimulatedBackend>(avf::SimScreenConfig{}, avf::SimMicrophoneConfig{}));
  // The simulated phone is a screen capture device, so it needs the switch; at the end of the test
  // only the microphone is left.
  AllowScreenCaptureDevices(true);
  auto devices = AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
                     {AVCaptureDeviceTypeExternalUnknown}, "", AVCaptureDevicePositionUnspecified)
                     ->devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->uniqueID(), "tolmer-sim-screen-0001");
  EXPECT_EQ(devices[0]->localizedName(), "Tolmer Simulated Phone");
  EXPECT_EQ(devices[0]->manufacturer(), "Tolmer");
  EXPECT_EQ(devices[0]->modelID(), "TolmerSimPhone1,1");
  EXPECT_EQ(devices[1]->uniqueID(), "tolmer-sim-microphone-0001");
  EXPECT_EQ(devices[1]->localizedName(), "Tolmer Simulated Microphone");
  EXPECT_EQ(devices[1]->manufacturer(), "Tolmer");
  EXPECT_EQ(devices[1]->modelID(), "TolmerSimMicrophone1,1");
  AllowScreenCaptureDevices(false);
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"tolmer-sim-microphone-0001"}));
}

TEST(DeviceInput, FailureGivesTheErrorDescription) {
  avftest::ScopedScriptedBackend backend;
  // The test keeps this handle to script failures and count opens, while the code under test sees
  // the same device through AVCaptureDevice.
  auto scripted = std::make_shared<avf::ScriptedDevice>(avftest::VideoDevice("cam"));
  backend->add(scripted);
  auto device = std::make_shared<AVCaptureDevice>(scripted);

  // The text given here comes back inside the quotes of the error's description.
  scripted->failOpen("The device is busy");
  std::shared_ptr<NSError> error;
  EXPECT_EQ(AVCaptureDeviceInput::initWithDevice(device, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->description(),
            "Error Domain=AVFoundationErrorDomain Code=-11814 \"The device is busy\"");
  // A refused open is not counted.
  EXPECT_EQ(scripted->openCount(), 0);

  // This ends the scripted failure, so the same device can be opened next.
  scripted->failOpen("");
  // Cleared so that the null check below shows the successful call set no error, and does not trip
  // over the earlier one.
  error.reset();
  auto input = AVCaptureDeviceInput::initWithDevice(device, &error);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(input->device(), device);
  EXPECT_EQ(scripted->openCount(), 1);

  // No device at all is a failure too, and the error pointer may be left out.
  EXPECT_EQ(AVCaptureDeviceInput::initWithDevice(nullptr, nullptr), nullptr);
}

TEST(NSURL, FileURLsAreAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(NSURL::fileURLWithPath("/tmp/a.mp4").path(), "/tmp/a.mp4");
  // A relative path is joined to the working directory: in /work, "out/a.mp4" becomes
  // "/work/out/a.mp4".
  EXPECT_EQ(NSURL::fileURLWithPath("out/a.mp4").path(), std::string(cwd) + "/out/a.mp4");
}

}  // namespace
