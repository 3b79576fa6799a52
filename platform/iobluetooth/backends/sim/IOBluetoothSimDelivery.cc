/*
 * Dispatches one parsed message on its "op" text and calls the matching method of the
 * IOBluetoothRadioEvents sink. Each branch first reads the fields it needs through the SimGet
 * helpers, and calls the sink only once they have all been read, so a rejected message leaves no
 * partial report behind. The "ready" op makes no call to the sink and is passed back to the caller
 * as its own result.
 */
#include "platform/iobluetooth/backends/sim/IOBluetoothSimDelivery.h"

#include "platform/iobluetooth/backends/sim/IOBluetoothSimProtocol.h"

namespace {

// Checks the range before narrowing: 65536 gives nullopt, where a bare cast would turn it into PSM
// 0.
std::optional<uint16_t> Psm(const NSJSONObject& m) {
  auto psm = SimGetU32(m, "psm");
  if (!psm || *psm > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(*psm);
}

}  // namespace

// `events` must not be null, as the delivering branches use it without a check.
SimMessageKind SimDeliverMessage(const NSJSONObject& m, IOBluetoothRadioEvents* events) {
  auto op = SimGetString(m, "op");
  if (!op) return SimMessageKind::Unknown;
  if (*op == "ready") return SimMessageKind::Ready;
  if (*op == "device") {
    auto handle = SimGetU32(m, "device");
    if (!handle) return SimMessageKind::Unknown;
    IOBluetoothRemoteDevice device;
    device.handle = *handle;
    // Only the handle is required. An optional field that is absent or of the wrong type takes its
    // default, so a device sent with just a number is reported as paired and not connected.
    device.address = SimGetString(m, "address");
    device.name = SimGetString(m, "name");
    device.paired = SimGetBool(m, "paired").value_or(true);
    device.connected = SimGetBool(m, "connected").value_or(false);
    events->deviceChanged(device);
    return SimMessageKind::Delivered;
  }
  if (*op == "listening") {
    auto psm = Psm(m);
    auto status = SimGetI32(m, "status");
    if (!psm || !status) return SimMessageKind::Unknown;
    events->listenResult(*psm, *status);
    return SimMessageKind::Delivered;
  }
  if (*op == "incoming") {
    auto channel = SimGetU32(m, "channel");
    auto device = SimGetU32(m, "device");
    auto psm = Psm(m);
    if (!channel || !device || !psm) return SimMessageKind::Unknown;
    events->channelOpenedByRemote(*channel, *device, *psm);
    return SimMessageKind::Delivered;
  }
  if (*op == "opened") {
    auto channel = SimGetU32(m, "channel");
    auto status = SimGetI32(m, "status");
    if (!channel || !status) return SimMessageKind::Unknown;
    events->channelOpenResult(*channel, *status);
    return SimMessageKind::Delivered;
  }
  if (*op == "data") {
    auto channel = SimGetU32(m, "channel");
    auto text = SimGetString(m, "data");
    if (!channel || !text) return SimMessageKind::Unknown;
    auto bytes = SimHexDecode(*text);
    if (!bytes) return SimMessageKind::Unknown;
    // The bytes belong to this block, so the pointer is valid only during the call. Empty text
    // decodes to zero bytes and is still delivered.
    events->channelData(*channel, bytes->data(), bytes->size());
    return SimMessageKind::Delivered;
  }
  if (*op == "closed") {
    auto channel = SimGetU32(m, "channel");
    if (!channel) return SimMessageKind::Unknown;
    events->channelClosed(*channel);
    return SimMessageKind::Delivered;
  }
  return SimMessageKind::Unknown;
}
