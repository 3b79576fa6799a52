// The device listing: entries in the platform's order with their four strings, a second listing
// right after the first, and screen-capture devices listed because camtap allows them.
#include <gtest/gtest.h>

#include <CoreMediaIO/CoreMediaIO.h>

#include "camtap/capture.h"
#include "camtap/screen_capture_devices.h"
#include "testing/avfoundation/AVCaptureScriptedDevice.h"
#include "tests/camtap/main_queue.h"

namespace {

// Manufacturer and model are derived from the name, so a listing that mixed up the fields or the
// entries of two devices would not match.
avf::DeviceDescription description(const std::string& id, const std::string& name, bool screen) {
  avf::DeviceDescription d;
  d.uniqueID = id;
  d.localizedName = name;
  d.manufacturer = "Maker of " + name;
  d.modelID = name + "1,1";
  d.screenCapture = screen;
  d.hasVideo = true;
  return d;
}

// Changes the CoreMediaIO property that decides whether screen-capture devices are visible, so a
// test can take the permission away before it lists.
void setScreenCaptureAllowed(UInt32 allowed) {
  CMIOObjectPropertyAddress address = {kCMIOHardwarePropertyAllowScreenCaptureDevices,
                                       kCMIOObjectPropertyScopeGlobal,
                                       kCMIOObjectPropertyElementMain};
  CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, sizeof(allowed),
                            &allowed);
}

// The backend is installed while still empty; tests add their devices afterwards through the
// shared pointer.
class Listing : public testing::Test {
 protected:
  void SetUp() override {
    camtap_test::serveMainQueue();
    avf::SetBackend(backend);
  }
  void TearDown() override { avf::SetBackend(nullptr); }

  // Lists `count` times and waits for the main queue to have written every reply.
  std::string list(int count) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < count; ++i) printDevices();
    // The replies are written on the main queue, so the queue must be drained before the captured
    // output is taken, or the text could be cut short.
    camtap_test::drainMainQueue();
    return testing::internal::GetCapturedStdout();
  }

  std::shared_ptr<avf::ScriptedBackend> backend = std::make_shared<avf::ScriptedBackend>();
};

TEST_F(Listing, NoDevicesGiveAnEmptyArray) {
  EXPECT_EQ(list(1), "{\"devices\":[],\"type\":\"devices\"}\n");
}

// "b-2" is added before "a-1", so a listing sorted by id or by name would fail. The two requests
// are queued back to back, and each must give a complete reply of its own.
TEST_F(Listing, EntriesInPlatformOrderTwiceInARow) {
  backend->add(std::make_shared<avf::ScriptedDevice>(description("b-2", "Beta", false)));
  backend->add(std::make_shared<avf::ScriptedDevice>(description("a-1", "Alpha", true)));
  const std::string reply =
      "{\"devices\":["
      "{\"id\":\"b-2\",\"manufacturer\":\"Maker of Beta\",\"model\":\"Beta1,1\",\"name\":\"Beta\"},"
      "{\"id\":\"a-1\",\"manufacturer\":\"Maker of Alpha\",\"model\":\"Alpha1,1\",\"name\":"
      "\"Alpha\"}],\"type\":\"devices\"}\n";
  EXPECT_EQ(list(2), reply + reply);
}

// The permission is taken away first, and the empty discovery result proves that the device is
// really hidden. Listing has to grant it again by itself, which is why the same query finds one
// device afterwards.
TEST_F(Listing, ScreenDevicesAppearBecauseCamtapAllowsThem) {
  backend->add(std::make_shared<avf::ScriptedDevice>(description("screen", "Phone", true)));
  setScreenCaptureAllowed(0);
  EXPECT_TRUE(externalDeviceDiscoverySession()->devices().empty());
  EXPECT_NE(list(1).find("\"id\":\"screen\""), std::string::npos);
  EXPECT_EQ(externalDeviceDiscoverySession()->devices().size(), 1u);
}

}  // namespace
