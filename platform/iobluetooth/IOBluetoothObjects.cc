// The public Bluetooth classes: each call is answered by the shared radio state.
#include <IOBluetooth/IOBluetooth.h>

#include "platform/iobluetooth/IOBluetoothBackend.h"
#include "platform/iobluetooth/IOBluetoothRadio.h"

// Posted when the radio is lost, with the shared host controller as the notification's object; the
// one below is posted when it returns.
const char* const IOBluetoothHostControllerPoweredOffNotification =
    "IOBluetoothHostControllerPoweredOffNotification";
const char* const IOBluetoothHostControllerPoweredOnNotification =
    "IOBluetoothHostControllerPoweredOnNotification";

// Succeeds only if nothing has started the radio yet, since installing and the lazy start share
// one once-flag.
bool IOBluetoothInstallBackend(std::unique_ptr<IOBluetoothBackend> backend) {
  return IOBluetoothRadio::shared().install(std::move(backend));
}

IOBluetoothHostController* IOBluetoothHostController::defaultController() {
  return IOBluetoothRadio::shared().controller();
}

IOReturn IOBluetoothHostController::setClassOfDevice(BluetoothClassOfDevice classOfDevice,
                                                     double seconds) {
  return IOBluetoothRadio::shared().setClassOfDevice(classOfDevice, seconds);
}

// The returned record is a token of success and carries nothing from the dictionary; null means
// that the radio is not usable or refused the record.
std::shared_ptr<IOBluetoothSDPServiceRecord>
IOBluetoothSDPServiceRecord::publishedServiceRecordWithDictionary(
    const NSPropertyList::Dictionary& dictionary) {
  if (!IOBluetoothRadio::shared().publish(dictionary)) return nullptr;
  return std::make_shared<IOBluetoothSDPServiceRecord>();
}

std::vector<IOBluetoothDeviceRef> IOBluetoothDevice::pairedDevices() {
  return IOBluetoothRadio::shared().pairedDevices();
}

IOBluetoothUserNotification* IOBluetoothDevice::registerConnect(
    IOBluetoothDeviceCallback callback) {
  return IOBluetoothRadio::shared().registerConnect(std::move(callback));
}

// The key identifies the observer for this device: registering again with an equal key returns the
// earlier notification and discards the new callback.
IOBluetoothUserNotification* IOBluetoothDevice::registerDisconnect(
    IOBluetoothObserverKey key, IOBluetoothDeviceCallback callback) {
  return IOBluetoothRadio::shared().registerDisconnect(handle_, std::move(key),
                                                       std::move(callback));
}

std::optional<std::string> IOBluetoothDevice::name() const {
  return IOBluetoothRadio::shared().name(handle_);
}

// This object holds only a handle; the value is looked up in the radio's table on each call, so it
// follows later reports and is empty for an unknown handle.
std::optional<std::string> IOBluetoothDevice::addressString() const {
  return IOBluetoothRadio::shared().address(handle_);
}

bool IOBluetoothDevice::isConnected() const {
  return IOBluetoothRadio::shared().isConnected(handle_);
}

IOReturn IOBluetoothDevice::closeConnection() {
  return IOBluetoothRadio::shared().closeConnection(handle_);
}

IOReturn IOBluetoothDevice::openL2CAPChannelSync(IOBluetoothL2CAPChannelRef* newChannel,
                                                 BluetoothL2CAPPSM psm,
                                                 IOBluetoothL2CAPChannelDelegate* delegate) {
  if (newChannel == nullptr) return kIOReturnBadArgument;
  // The channel keeps a shared reference to its device, so the radio's own object for this handle
  // is fetched instead of passing `this`.
  IOBluetoothDeviceRef self = IOBluetoothRadio::shared().deviceObject(handle_);
  if (self == nullptr) return kIOReturnNoDevice;
  return IOBluetoothRadio::shared().openSync(self, newChannel, psm, delegate);
}

IOBluetoothUserNotification* IOBluetoothL2CAPChannel::registerChannelOpen(
    IOBluetoothChannelCallback callback, BluetoothL2CAPPSM psm,
    IOBluetoothUserNotificationChannelDirection direction) {
  return IOBluetoothRadio::shared().registerChannelOpen(std::move(callback), psm, direction);
}

IOBluetoothDeviceRef IOBluetoothL2CAPChannel::device() const { return device_; }

// Queued callbacks load the pointer when they run, so a change also applies to events already
// posted, and null drops them.
IOReturn IOBluetoothL2CAPChannel::setDelegate(IOBluetoothL2CAPChannelDelegate* delegate) {
  delegate_.store(delegate);
  return kIOReturnSuccess;
}

IOReturn IOBluetoothL2CAPChannel::writeAsync(const void* data, uint16_t length, void* refcon) {
  // A null pointer is accepted only together with a length of zero.
  if (data == nullptr && length != 0) return kIOReturnBadArgument;
  return IOBluetoothRadio::shared().write(*this, static_cast<const uint8_t*>(data), length);
}
