// Which PipeWire nodes are capture devices and what they are called.
#include "platform/avfoundation/backends/pipewire/node_description.h"

#include <gtest/gtest.h>

namespace avf::pipewire {
namespace {

// Feeds hand-written property lists to the functions that turn PipeWire nodes into capture
// devices, so no daemon is needed. The media class decides whether a node captures video, audio or
// nothing. DescribeNode then builds the ID, name, manufacturer and model from the node and, where
// there is one, the device behind it, falling back step by step when a property is absent.
// MakeUniqueIDsDistinct works on the finished list, because a clash of IDs shows only when the
// nodes are seen together.
TEST(PipeWireNodes, SourcesAndTheirVirtualFormsAreCaptureDevices) {
  const struct {
    const char* mediaClass;
    NodeMedia media;
  } cases[] = {
      {"Video/Source", NodeMedia::Video},
      {"Video/Source/Virtual", NodeMedia::Video},
      {"Audio/Source", NodeMedia::Audio},
      {"Audio/Source/Virtual", NodeMedia::Audio},
      {"Audio/Sink", NodeMedia::None},
      {"Audio/Duplex", NodeMedia::None},
      {"Stream/Input/Video", NodeMedia::None},
      {"Stream/Output/Audio", NodeMedia::None},
      {"Video/Sink", NodeMedia::None},
      {"video/source", NodeMedia::None},
      {"Video/Source/Virtual/", NodeMedia::None},
      {"", NodeMedia::None},
  };
  // The whole string must match, case included: a lower-case class or a trailing slash gives None,
  // and so does Audio/Duplex.
  for (const auto& c : cases) {
    EXPECT_EQ(CaptureMediaOfClass(c.mediaClass), c.media) << c.mediaClass;
  }
}

TEST(PipeWireNodes, DescriptionsComeFromNodeThenDeviceThenFallbacks) {
  const Properties camera = {{"node.name", "v4l2_input.pci-0000_00_14.0-usb-0_1_1.0"},
                             {"node.description", "Integrated Camera (V4L2)"},
                             {"media.class", "Video/Source"},
                             {"device.id", "41"}};
  // With this device the manufacturer and model are its vendor and product names. The same node
  // with a null device gets "PipeWire" and its media class instead, so device.id alone supplies
  // nothing.
  const Properties cameraDevice = {{"device.vendor.name", "Chicony Electronics Co., Ltd."},
                                   {"device.product.name", "Integrated Camera"},
                                   {"device.vendor.id", "0x04f2"},
                                   {"device.product.id", "0xb6dd"}};
  const Properties mic = {{"node.name", "tolmer-test-mic"},
                          {"node.description", "Tolmer Test Microphone"},
                          {"media.class", "Audio/Source/Virtual"}};
  // Without a description, the nick becomes the displayed name.
  const Properties card = {{"node.name", "alsa_input.usb-046d_0825"},
                           {"node.nick", "USB Audio"},
                           {"media.class", "Audio/Source"}};
  // Numeric IDs alone leave the manufacturer at "PipeWire", but joined with a colon they give the
  // model "0x046d:0x0825".
  const Properties cardDevice = {{"device.vendor.id", "0x046d"}, {"device.product.id", "0x0825"}};
  // The vendor and product names may stand on the node itself and count even without a device.
  // With neither description nor nick, node.name serves as both ID and displayed name.
  const Properties named = {{"node.name", "obs-camera"},
                            {"media.class", "Video/Source/Virtual"},
                            {"device.vendor.name", "OBS Project"},
                            {"device.product.name", "OBS Virtual Camera"}};
  // With no node.name either, the ID is built from the serial: 77 gives "pipewire-node-77", which
  // is also the displayed name.
  const Properties bare = {{"object.serial", "77"}, {"media.class", "Video/Source"}};
  const struct {
    const Properties* node;
    const Properties* device;
    const char *id, *name, *manufacturer, *model;
    bool video;
  } cases[] = {
      {&camera, &cameraDevice, "v4l2_input.pci-0000_00_14.0-usb-0_1_1.0",
       "Integrated Camera (V4L2)", "Chicony Electronics Co., Ltd.", "Integrated Camera", true},
      {&camera, nullptr, "v4l2_input.pci-0000_00_14.0-usb-0_1_1.0", "Integrated Camera (V4L2)",
       "PipeWire", "Video/Source", true},
      {&mic, nullptr, "tolmer-test-mic", "Tolmer Test Microphone", "PipeWire",
       "Audio/Source/Virtual", false},
      {&card, &cardDevice, "alsa_input.usb-046d_0825", "USB Audio", "PipeWire", "0x046d:0x0825",
       false},
      {&named, nullptr, "obs-camera", "obs-camera", "OBS Project", "OBS Virtual Camera", true},
      {&bare, nullptr, "pipewire-node-77", "pipewire-node-77", "PipeWire", "Video/Source", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const DeviceDescription d = DescribeNode(*c.node, c.device);
    EXPECT_EQ(d.uniqueID, c.id);
    EXPECT_EQ(d.localizedName, c.name);
    EXPECT_EQ(d.manufacturer, c.manufacturer);
    EXPECT_EQ(d.modelID, c.model);
    EXPECT_EQ(d.hasVideo, c.video);
    EXPECT_EQ(d.hasAudio, !c.video);
    EXPECT_FALSE(d.screenCapture);
    EXPECT_EQ(d.deviceType, AVCaptureDeviceTypeExternalUnknown);
  }
}

TEST(PipeWireNodes, EmptyValuesCountAsMissing) {
  const Properties node = {{"node.name", "n"},
                           {"node.description", ""},
                           {"node.nick", "Nick"},
                           {"media.class", "Audio/Source"},
                           {"device.vendor.name", ""}};
  const Properties device = {{"device.vendor.name", "Vendor"},
                             {"device.product.name", ""},
                             {"api.alsa.card.name", "HDA Intel PCH"}};
  // Each empty value passes the choice on: the name to the nick, the manufacturer from the node to
  // the device, and the model to the ALSA card name, which comes before the media class.
  const DeviceDescription d = DescribeNode(node, &device);
  EXPECT_EQ(d.localizedName, "Nick");
  EXPECT_EQ(d.manufacturer, "Vendor");
  EXPECT_EQ(d.modelID, "HDA Intel PCH");
}

TEST(PipeWireNodes, ALaterNodeWithATakenNameGetsItsSerial) {
  std::vector<DeviceDescription> ds(4);
  ds[0].uniqueID = "cam";
  ds[1].uniqueID = "mic";
  ds[2].uniqueID = "cam";
  ds[3].uniqueID = "cam";
  // The serials run parallel to the list, one for each entry. The first holder of a name keeps it,
  // so entry 0 stays "cam" and its serial 10 goes unused, while entries 2 and 3 take 15 and 19.
  // The suffix is the serial, not the position in the list.
  MakeUniqueIDsDistinct(&ds, {10, 11, 15, 19});
  EXPECT_EQ(ds[0].uniqueID, "cam");
  EXPECT_EQ(ds[1].uniqueID, "mic");
  EXPECT_EQ(ds[2].uniqueID, "cam#15");
  EXPECT_EQ(ds[3].uniqueID, "cam#19");
}

}  // namespace
}  // namespace avf::pipewire
