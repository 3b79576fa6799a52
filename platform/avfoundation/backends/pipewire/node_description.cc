// Capture devices from PipeWire node properties.
#include "platform/avfoundation/backends/pipewire/node_description.h"

#include <set>

namespace avf::pipewire {

namespace {

// The first of `keys` that `props` holds with a non-empty value, or "".
std::string FirstOf(const Properties* props, std::initializer_list<const char*> keys) {
  if (props == nullptr) return "";
  for (const char* key : keys) {
    auto it = props->find(key);
    if (it != props->end() && !it->second.empty()) return it->second;
  }
  return "";
}

std::string Get(const Properties& props, const char* key) { return FirstOf(&props, {key}); }

}  // namespace

NodeMedia CaptureMediaOfClass(const std::string& mediaClass) {
  if (mediaClass == "Video/Source" || mediaClass == "Video/Source/Virtual") return NodeMedia::Video;
  if (mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual") return NodeMedia::Audio;
  return NodeMedia::None;
}

DeviceDescription DescribeNode(const Properties& node, const Properties* device) {
  DeviceDescription d;
  d.deviceType = AVCaptureDeviceTypeExternalUnknown;
  const NodeMedia media = CaptureMediaOfClass(Get(node, "media.class"));
  d.hasVideo = media == NodeMedia::Video;
  d.hasAudio = media == NodeMedia::Audio;

  d.uniqueID = Get(node, "node.name");
  if (d.uniqueID.empty()) {
    // A node without a name still needs an ID that stays the same while it exists.
    d.uniqueID = "pipewire-node-" + FirstOf(&node, {"object.serial", "object.id"});
  }

  d.localizedName = FirstOf(&node, {"node.description", "node.nick"});
  if (d.localizedName.empty()) d.localizedName = FirstOf(device, {"device.description"});
  if (d.localizedName.empty()) d.localizedName = d.uniqueID;

  // Cameras and sound cards name their vendor and product on the device (from udev); some
  // nodes carry copies of those keys themselves.
  d.manufacturer = FirstOf(&node, {"device.vendor.name"});
  if (d.manufacturer.empty()) d.manufacturer = FirstOf(device, {"device.vendor.name"});
  if (d.manufacturer.empty()) d.manufacturer = kFallbackManufacturer;

  d.modelID = FirstOf(&node, {"device.product.name"});
  if (d.modelID.empty()) {
    d.modelID = FirstOf(device, {"device.product.name", "api.v4l2.cap.card", "api.alsa.card.name",
                                 "device.description"});
  }
  if (d.modelID.empty()) {
    const std::string vendorID = FirstOf(device, {"device.vendor.id"});
    const std::string productID = FirstOf(device, {"device.product.id"});
    if (!vendorID.empty() && !productID.empty()) d.modelID = vendorID + ":" + productID;
  }
  // A node of its own (a virtual microphone, a program's camera): its class says what it is.
  if (d.modelID.empty()) d.modelID = Get(node, "media.class");
  if (d.modelID.empty()) d.modelID = "PipeWire node";
  return d;
}

void MakeUniqueIDsDistinct(std::vector<DeviceDescription>* descriptions,
                           const std::vector<uint64_t>& serials) {
  std::set<std::string> taken;
  for (size_t i = 0; i < descriptions->size(); ++i) {
    DeviceDescription& d = (*descriptions)[i];
    if (taken.insert(d.uniqueID).second) continue;
    const uint64_t serial = i < serials.size() ? serials[i] : i;
    d.uniqueID += "#" + std::to_string(serial);
    taken.insert(d.uniqueID);
  }
}

}  // namespace avf::pipewire
