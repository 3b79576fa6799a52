// The platform's state behind the Bluetooth classes: one object per remote device, the open
// channels, the registrations, and the waits of the synchronous calls. Reports from the backend
// arrive here on any thread and leave as callbacks on the backend's callback queue.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <IOBluetooth/IOBluetooth.h>

#include "platform/iobluetooth/IOBluetoothBackend.h"

// Joins the IOBluetooth API objects to a single backend. API calls come in through the upper group
// of methods, and the backend answers through the IOBluetoothRadioEvents overrides. The two sides
// meet in the maps below, keyed by device number, channel number or PSM. The constructor is
// private, so callers reach the one instance through shared(), and ready() starts the backend that
// install() was given.
class IOBluetoothRadio final : public IOBluetoothRadioEvents {
 public:
  static IOBluetoothRadio& shared();

  bool install(std::unique_ptr<IOBluetoothBackend> backend);
  // Starts the backend on first use; false when there is no usable radio.
  bool ready();

  IOBluetoothHostController* controller();
  IOReturn setClassOfDevice(uint32_t classOfDevice, double seconds);
  bool publish(const NSPropertyList::Dictionary& record);

  std::vector<IOBluetoothDeviceRef> pairedDevices();
  std::optional<std::string> name(uint32_t device);
  std::optional<std::string> address(uint32_t device);
  bool isConnected(uint32_t device);
  IOReturn closeConnection(uint32_t device);
  // Opening a channel on the BlueZ backend only queues the work, and the outcome arrives later as
  // channelOpenResult. Calling this on the thread that delivers reports would therefore leave
  // nobody to end the wait.
  IOReturn openSync(const IOBluetoothDeviceRef& device, IOBluetoothL2CAPChannelRef* newChannel,
                    BluetoothL2CAPPSM psm, IOBluetoothL2CAPChannelDelegate* delegate);
  IOReturn write(const IOBluetoothL2CAPChannel& channel, const uint8_t* data, size_t length);
  IOBluetoothDeviceRef deviceObject(uint32_t device);

  // The register methods return plain pointers to objects owned by the unique_ptr vectors below.
  // Growing a vector moves the unique_ptrs, not the notifications, so earlier pointers stay valid.
  IOBluetoothUserNotification* registerConnect(IOBluetoothDeviceCallback callback);
  IOBluetoothUserNotification* registerDisconnect(uint32_t device, IOBluetoothObserverKey key,
                                                  IOBluetoothDeviceCallback callback);
  IOBluetoothUserNotification* registerChannelOpen(
      IOBluetoothChannelCallback callback, BluetoothL2CAPPSM psm,
      IOBluetoothUserNotificationChannelDirection direction);

  // IOBluetoothRadioEvents
  void deviceChanged(const IOBluetoothRemoteDevice& device) override;
  // Once the BlueZ loop has ended, this runs inside the caller's own listen() call, so mutex_,
  // which is not recursive, must not be held around that call if it is taken here.
  void listenResult(uint16_t psm, IOReturn status) override;
  void channelOpenedByRemote(uint32_t channel, uint32_t device, uint16_t psm) override;
  void channelOpenResult(uint32_t channel, IOReturn status) override;
  void channelData(uint32_t channel, const uint8_t* data, size_t length) override;
  void channelClosed(uint32_t channel) override;
  void radioLost() override;
  void radioRestored() override;

 private:
  // Serves connect and disconnect observers alike; registerConnect is given no key, so only
  // disconnect registrations supply one.
  struct DeviceNotification : IOBluetoothUserNotification {
    IOBluetoothObserverKey key;
    IOBluetoothDeviceCallback callback;
  };
  struct ChannelNotification : IOBluetoothUserNotification {
    BluetoothL2CAPPSM psm = 0;
    IOBluetoothUserNotificationChannelDirection direction =
        kIOBluetoothUserNotificationChannelDirectionAny;
    IOBluetoothChannelCallback callback;
  };
  struct DeviceState {
    IOBluetoothRemoteDevice info;
    IOBluetoothDeviceRef object;
    std::vector<std::unique_ptr<DeviceNotification>> disconnectObservers;
  };

  IOBluetoothRadio() = default;
  void post(dispatch_block_t block);
  DeviceState* findDevice(uint32_t handle);
  void deliverOpenComplete(const IOBluetoothL2CAPChannelRef& channel, IOReturn status);
  void postControllerNotification(const char* name);

  std::once_flag started_once_;
  bool started_ = false;
  std::unique_ptr<IOBluetoothBackend> backend_;
  dispatch_queue_t callback_queue_ = nullptr;
  IOBluetoothHostController controller_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool lost_ = false;
  // devices_ iterates by ascending handle, so any other order has to be kept here.
  std::vector<uint32_t> device_order_;
  std::map<uint32_t, DeviceState> devices_;
  std::map<uint32_t, IOBluetoothL2CAPChannelRef> open_channels_;
  std::map<uint32_t, IOBluetoothL2CAPChannelRef> pending_opens_;
  // A condition variable carries no value and can wake without cause, so outcomes are stored for a
  // waiter to test.
  std::map<uint32_t, IOReturn> open_results_;
  std::map<uint16_t, IOReturn> listen_results_;
  std::vector<std::unique_ptr<DeviceNotification>> connect_observers_;
  std::vector<std::unique_ptr<ChannelNotification>> channel_observers_;
  uint32_t next_local_channel_ = 1;
};
