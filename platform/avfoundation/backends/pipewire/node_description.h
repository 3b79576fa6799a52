// Which PipeWire nodes are capture devices, and how a node looks as one: its unique ID, name,
// manufacturer and model, taken from the node's properties and those of the device it belongs to.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/avfoundation/AVCaptureBackend.h"

namespace avf::pipewire {

using Properties = std::map<std::string, std::string>;

enum class NodeMedia { None, Video, Audio };

// Video/Source and Audio/Source nodes, and their virtual forms (Video/Source/Virtual,
// Audio/Source/Virtual), are capture devices; every other class is not.
NodeMedia CaptureMediaOfClass(const std::string& mediaClass);

// What a node without a device, or whose device names no vendor, gives as manufacturer.
inline constexpr char kFallbackManufacturer[] = "PipeWire";

// The description of a capture node. `device` holds the properties of the node's device (the
// object its "device.id" names), or is null when it has none. uniqueID is "node.name"; the name
// "node.description"; the manufacturer the vendor's name; the model the product's name. Missing
// values fall back step by step (see the .cc) and are never empty.
DeviceDescription DescribeNode(const Properties& node, const Properties* device);

// Node names are meant to be unique but nothing enforces it. Where `descriptions` (in creation
// order) hold one uniqueID twice, the older node keeps it and each later one gets
// "<node.name>#<object.serial>", so that a capture command names exactly one node.
void MakeUniqueIDsDistinct(std::vector<DeviceDescription>* descriptions,
                           const std::vector<uint64_t>& serials);

}  // namespace avf::pipewire
