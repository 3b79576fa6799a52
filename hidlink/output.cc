/*
 * Builds the JSON envelopes for events and warnings and writes them as lines. The event and
 * warning helpers all pass through printJson, while plain text goes straight to the line writer.
 */
#include "hidlink/output.h"

#include "hidlink/device.h"

namespace {

// A missing device and a device without an address both become JSON null, so the "id" key is
// present either way.
NSJSONObject addressOrNull(const IOBluetoothDeviceRef& device) {
  if (device == nullptr) return nullptr;
  auto address = device->addressString();
  return address ? NSJSONObject(*address) : NSJSONObject(nullptr);
}

// A PSM other than the two HID ones is reported as "unknown" rather than dropped.
const char* channelType(BluetoothL2CAPPSM psm) {
  if (psm == BTChannels::Control) return "control";
  if (psm == BTChannels::Interrupt) return "interrupt";
  return "unknown";
}

}  // namespace

void printJson(const NSJSONObject& envelope) {
  std::string line = NSJSONSerialization::dataWithJSONObject(envelope);
  if (line.empty()) return;  // serialisation failed: the line is dropped
  NSWriteLine(line);
}

void printWarning(std::string_view warning) {
  printJson({{"type", "warning"}, {"warning", warning}});
}

void printPlain(std::string_view text) { NSWriteLine(text); }

void deviceEvent(std::string_view event, const IOBluetoothDeviceRef& device) {
  printJson({{"type", "event"}, {"event", event}, {"id", addressOrNull(device)}});
}

void channelEvent(std::string_view event, const IOBluetoothL2CAPChannelRef& channel,
                  std::optional<std::string_view> extra) {
  if (channel == nullptr) return;
  // "type" and "event" are fixed here; what happened is in "channelEvent", and "error" is null
  // unless the caller passes a text.
  printJson({{"type", "event"},
             {"event", "channelEvent"},
             {"channelEvent", event},
             {"id", addressOrNull(channel->device())},
             {"channelType", channelType(channel->PSM())},
             {"incoming", channel->isIncoming()},
             {"error", extra ? NSJSONObject(*extra) : NSJSONObject(nullptr)}});
}
