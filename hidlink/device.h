// One BTDevice per remote device: its HID control and interrupt channels, the answers to the
// control channel's transactions, and the frames sent on the interrupt channel the Mac opened.
//
// Thread safety: the five fields are read and written only through the accessors below, under
// the object's own lock. The lock is never held while calling the platform or writing output.
// Main's lock may be held while taking this one (ensureDevice), never the other way round.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <IOBluetooth/IOBluetooth.h>

class Main;

namespace BTChannels {
inline constexpr BluetoothL2CAPPSM Control = 0x11;
inline constexpr BluetoothL2CAPPSM Interrupt = 0x13;
}  // namespace BTChannels

enum class BTHandshake : uint8_t {
  SUCCESSFUL = 0x00,
  NOT_READY = 0x01,
  ERR_INVALID_REPORT_ID = 0x02,
  ERR_UNSUPPORTED_REQUEST = 0x03,
  ERR_INVALID_PARAMETER = 0x04,
  ERR_UNKNOWN = 0x0E,
  ERR_FATAL = 0x0F,
};

class BTDevice final : public IOBluetoothL2CAPChannelDelegate {
 public:
  IOBluetoothDeviceRef device() const;
  void setDevice(IOBluetoothDeviceRef device);
  IOBluetoothL2CAPChannelRef interruptChannel() const;
  void setInterruptChannel(IOBluetoothL2CAPChannelRef channel);
  IOBluetoothL2CAPChannelRef controlChannel() const;
  void setControlChannel(IOBluetoothL2CAPChannelRef channel);
  IOBluetoothL2CAPChannelRef outInterruptChannel() const;
  void setOutInterruptChannel(IOBluetoothL2CAPChannelRef channel);
  Main* main() const;
  void setMain(Main* main);

  void sendHandshake(const IOBluetoothL2CAPChannelRef& channel, BTHandshake code);
  void sendData(const std::vector<uint8_t>& bytes);
  void sendHIDKey(uint8_t hidKeyCode, bool meta, bool alt, bool shift, bool control);
  void sendMouse(int8_t x, int8_t y, bool button1, bool button2, bool button3, bool button4,
                 bool button5, int8_t wheel, int8_t pan);
  void pressHIDKey(uint8_t hidKeyCode, bool meta, bool alt, bool shift, bool control);

  // IOBluetoothL2CAPChannelDelegate, called on the main thread.
  void l2capChannelClosed(const IOBluetoothL2CAPChannelRef& channel) override;
  void l2capChannelOpenComplete(const IOBluetoothL2CAPChannelRef& channel,
                                IOReturn status) override;
  void l2capChannelData(const IOBluetoothL2CAPChannelRef& channel, const void* data,
                        size_t length) override;

  void incomingChannel(const IOBluetoothL2CAPChannelRef& channel);
  void createInterrupt();

 private:
  mutable std::mutex lock_;
  IOBluetoothDeviceRef device_;
  IOBluetoothL2CAPChannelRef interruptChannel_;
  IOBluetoothL2CAPChannelRef controlChannel_;
  IOBluetoothL2CAPChannelRef outInterruptChannel_;
  Main* main_ = nullptr;
};
