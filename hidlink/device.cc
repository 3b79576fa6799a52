/*
 * Tracks the channels of each remote device and drives the order in which they are opened. Main
 * finds or creates the BTDevice for an address and makes it the delegate of its channels, so later
 * channel callbacks land there. In connectPaired this side opens the control channel, and its open
 * callback then opens the interrupt channel. When the remote opens the control channel, the
 * interrupt channel follows only while Main is accepting. Key and mouse reports go through
 * sendData to the outgoing interrupt channel, and results are reported as events.
 */
#include "hidlink/device.h"

#include "hidlink/base64.h"
#include "hidlink/ioreturn.h"
#include "hidlink/main_loop.h"
#include "hidlink/output.h"
#include "hidlink/reports.h"

// ---- Field accessors ------------------------------------------------------------------------

IOBluetoothDeviceRef BTDevice::device() const {
  // Returning by value under the lock gives the caller its own copy of the reference, which it can
  // go on using after the lock is released. The other getters work the same way.
  std::lock_guard lock(lock_);
  return device_;
}
void BTDevice::setDevice(IOBluetoothDeviceRef device) {
  std::lock_guard lock(lock_);
  device_ = std::move(device);
}
IOBluetoothL2CAPChannelRef BTDevice::interruptChannel() const {
  std::lock_guard lock(lock_);
  return interruptChannel_;
}
void BTDevice::setInterruptChannel(IOBluetoothL2CAPChannelRef channel) {
  std::lock_guard lock(lock_);
  interruptChannel_ = std::move(channel);
}
IOBluetoothL2CAPChannelRef BTDevice::controlChannel() const {
  std::lock_guard lock(lock_);
  return controlChannel_;
}
void BTDevice::setControlChannel(IOBluetoothL2CAPChannelRef channel) {
  std::lock_guard lock(lock_);
  controlChannel_ = std::move(channel);
}
IOBluetoothL2CAPChannelRef BTDevice::outInterruptChannel() const {
  std::lock_guard lock(lock_);
  return outInterruptChannel_;
}
void BTDevice::setOutInterruptChannel(IOBluetoothL2CAPChannelRef channel) {
  std::lock_guard lock(lock_);
  outInterruptChannel_ = std::move(channel);
}
Main* BTDevice::main() const {
  std::lock_guard lock(lock_);
  return main_;
}
void BTDevice::setMain(Main* main) {
  std::lock_guard lock(lock_);
  main_ = main;
}

// ---- Sending --------------------------------------------------------------------------------

void BTDevice::sendHandshake(const IOBluetoothL2CAPChannelRef& channel, BTHandshake code) {
  if (channel->PSM() != BTChannels::Control) {
    printPlain("Passing wrong channel to handshake");
    return;
  }
  // The code is the whole message. Its upper four bits are 0, the HANDSHAKE type that
  // l2capChannelData tests for, so ERR_UNKNOWN goes out as 0x0E.
  uint8_t byte = static_cast<uint8_t>(code);
  if (channel->writeAsync(&byte, 1, nullptr) != kIOReturnSuccess) {
    channelEvent("writeFail", channel);
  }
}

void BTDevice::sendData(const std::vector<uint8_t>& bytes) {
  IOBluetoothL2CAPChannelRef channel = outInterruptChannel();
  // The field is null until createInterrupt has stored a channel. A report sent before that is
  // dropped with a "sendFail" event, not queued.
  if (channel == nullptr) {
    deviceEvent("sendFail", device());
    return;
  }
  if (channel->writeAsync(bytes.data(), static_cast<uint16_t>(bytes.size()), nullptr) !=
      kIOReturnSuccess) {
    channelEvent("writeFail", channel);
  }
}

void BTDevice::sendHIDKey(uint8_t hidKeyCode, bool meta, bool alt, bool shift, bool control) {
  sendData(hidReportKey(hidKeyCode, meta, alt, shift, control));
}

// Sends two reports: the key with its modifiers, then one with key 0 and no modifiers. Without the
// second, the host would take the key as still held down.
void BTDevice::pressHIDKey(uint8_t hidKeyCode, bool meta, bool alt, bool shift, bool control) {
  sendHIDKey(hidKeyCode, meta, alt, shift, control);
  sendHIDKey(0, false, false, false, false);
}

void BTDevice::sendMouse(int8_t x, int8_t y, bool button1, bool button2, bool button3, bool button4,
                         bool button5, int8_t wheel, int8_t pan) {
  sendData(hidReportMouse(x, y, button1, button2, button3, button4, button5, wheel, pan));
}

// ---- Channel callbacks (main thread) ----------------------------------------------------------

void BTDevice::l2capChannelClosed(const IOBluetoothL2CAPChannelRef& channel) {
  if (channel == nullptr) return;
  channelEvent("close", channel);
}

void BTDevice::l2capChannelOpenComplete(const IOBluetoothL2CAPChannelRef& channel,
                                        IOReturn status) {
  if (channel == nullptr) return;
  if (status != kIOReturnSuccess) {
    channelEvent("open", channel, convertIOReturnToString(status));
  } else {
    channelEvent("open", channel);
  }
  // For channels opened from this side, completion of the control channel starts the interrupt
  // channel. The interrupt channel's own completion matches neither branch, which ends the chain.
  if (channel->isIncoming()) {
    incomingChannel(channel);
  } else if (channel->PSM() == BTChannels::Control) {
    createInterrupt();
  }
}

void BTDevice::l2capChannelData(const IOBluetoothL2CAPChannelRef& channel, const void* data,
                                size_t length) {
  // The length test also protects the read of the first byte below.
  if (channel == nullptr || data == nullptr || length == 0) return;
  if (channel->PSM() != BTChannels::Control) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The upper four bits of the first byte give the transaction type: 0x71 >> 4 is 7, so it is
  // reported as "SetProtocol" and answered with the single byte 0x00.
  switch (bytes[0] >> 4) {
    case 0x0:  // HANDSHAKE
      channelEvent("Handshake", channel);
      break;
    case 0x1:  // HID_CONTROL
      // The event carries the whole message, header byte included: a lone 0x15 is reported as
      // "FQ==".
      channelEvent("HIDControl", channel, base64Encode(bytes, length));
      break;
    case 0x5:  // SET_REPORT
      channelEvent("SetReport", channel);
      sendHandshake(channel, BTHandshake::SUCCESSFUL);
      break;
    case 0x7:  // SET_PROTOCOL
      channelEvent("SetProtocol", channel);
      sendHandshake(channel, BTHandshake::SUCCESSFUL);
      break;
    default:  // GET_REPORT, GET_PROTOCOL, reserved and the rest: no answer
      break;
  }
}

// ---- Channel bookkeeping --------------------------------------------------------------------

void BTDevice::incomingChannel(const IOBluetoothL2CAPChannelRef& channel) {
  channelEvent("incoming", channel);
  if (channel->PSM() == BTChannels::Interrupt) {
    setInterruptChannel(channel);
  } else if (channel->PSM() == BTChannels::Control) {
    setControlChannel(channel);
    Main* owner = main();
    // The owner is null until setMain has run. Without an accepting owner the control channel is
    // only stored.
    if (owner != nullptr && owner->accepting()) createInterrupt();
  }
}

void BTDevice::createInterrupt() {
  IOBluetoothDeviceRef remote = device();
  if (remote == nullptr) return;
  // The open call works on a local that is stored afterwards, so lock_ is free during the call. A
  // callback using an accessor on the same thread would deadlock if it were held.
  IOBluetoothL2CAPChannelRef channel = outInterruptChannel();
  // The result shows up as the "open" event of the new channel.
  remote->openL2CAPChannelSync(&channel, BTChannels::Interrupt, this);
  setOutInterruptChannel(std::move(channel));
}

// ---- Main's device handling -----------------------------------------------------------------

BTDevice* Main::ensureDevice(const IOBluetoothDeviceRef& device) {
  if (device == nullptr) return nullptr;
  auto address = device->addressString();
  if (!address) return nullptr;  // no key to find it by later
  BTDevice* entry;
  {
    std::lock_guard lock(lock_);
    // The unique_ptr keeps the BTDevice at a fixed address even if the map moves its slots. The
    // raw pointer returned here, also used as a channel delegate, depends on that.
    auto& slot = devices_[*address];
    if (slot == nullptr) slot = std::make_unique<BTDevice>();
    entry = slot.get();
    entry->setMain(this);
    // Done for known devices too, so the entry refers to the device object seen last.
    entry->setDevice(device);
  }
  device->registerForDisconnectNotification(this, &Main::deviceDisconnected);
  return entry;
}

void Main::newDeviceConnected(IOBluetoothUserNotification*, const IOBluetoothDeviceRef& device) {
  if (device == nullptr) return;
  // The result is not needed: a device without an address gets no entry but is still reported.
  ensureDevice(device);
  deviceEvent("connect", device);
}

void Main::newL2CAPChannelOpened(IOBluetoothUserNotification*,
                                 const IOBluetoothL2CAPChannelRef& channel) {
  if (channel == nullptr) return;
  BTDevice* entry = ensureDevice(channel->device());
  if (entry == nullptr) return;
  // The delegate is set first so that the channel has a receiver for its callbacks before
  // incomingChannel runs, which may itself open another channel.
  channel->setDelegate(entry);
  entry->incomingChannel(channel);
}

void Main::deviceDisconnected(IOBluetoothUserNotification*, const IOBluetoothDeviceRef&) {}

void Main::connectPaired(const std::string& id) {
  // Stored before the search, so the id is kept even when no paired device matches it.
  setConnectedDevice(id);
  IOBluetoothDeviceRef found;
  for (const auto& device : IOBluetoothDevice::pairedDevices()) {
    auto address = device->addressString();
    // This is an exact text comparison, so the id must be written just as addressString writes it,
    // including case and separators.
    if (address && *address == id) {
      found = device;
      break;
    }
  }
  if (found == nullptr) {
    printWarning("bluetooth device not found " + id);
    return;
  }
  // No null test is needed, as `found` is set and its address was read in the loop above.
  BTDevice* entry = ensureDevice(found);
  IOBluetoothL2CAPChannelRef channel = entry->controlChannel();
  IOReturn status = found->openL2CAPChannelSync(&channel, BTChannels::Control, entry);
  // Only the control channel is opened here; `entry`, as its delegate, opens the interrupt channel
  // from l2capChannelOpenComplete.
  entry->setControlChannel(channel);
  if (found->isConnected() && status == kIOReturnNotOpen) {
    // A stale baseband connection: drop it and try once more.
    found->closeConnection();
    channel = entry->controlChannel();
    found->openL2CAPChannelSync(&channel, BTChannels::Control, entry);
    entry->setControlChannel(channel);
  }
}
