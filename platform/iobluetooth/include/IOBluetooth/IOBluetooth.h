// Our stand-in for the Bluetooth classes that hidlink calls: the host controller, remote devices,
// L2CAP channels with their delegate and open notifications, and published SDP records.
//
// Objects are shared: a device keeps one object per remote device for the life of the process,
// a channel object lives as long as someone holds it. Every notification and every delegate
// callback is delivered later on the main queue (or the queue the backend names), never inside
// the call that caused it. The radio behind these classes is an IOBluetoothBackend
// (IOBluetoothBackend.h): the simulated radio of TOLMER_BLUETOOTH_SIM, or one a test installs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <Foundation/Foundation.h>
#include <IOKit/IOReturn.h>

using BluetoothL2CAPPSM = uint16_t;
using BluetoothClassOfDevice = uint32_t;

enum IOBluetoothUserNotificationChannelDirection {
  kIOBluetoothUserNotificationChannelDirectionAny = 0,
  kIOBluetoothUserNotificationChannelDirectionIncoming = 1,
  kIOBluetoothUserNotificationChannelDirectionOutgoing = 2,
};

class IOBluetoothDevice;
class IOBluetoothL2CAPChannel;
using IOBluetoothDeviceRef = std::shared_ptr<IOBluetoothDevice>;
using IOBluetoothL2CAPChannelRef = std::shared_ptr<IOBluetoothL2CAPChannel>;

// A registration handle. Registrations stay in force for the life of the process; the handle is
// owned by the platform and may be dropped by the caller.
class IOBluetoothUserNotification {
 public:
  virtual ~IOBluetoothUserNotification() = default;
};

// Callbacks of a channel, delivered on the callback queue. Every method is optional.
class IOBluetoothL2CAPChannelDelegate {
 public:
  virtual void l2capChannelData(const IOBluetoothL2CAPChannelRef& channel, const void* dataPointer,
                                size_t dataLength) {}
  virtual void l2capChannelOpenComplete(const IOBluetoothL2CAPChannelRef& channel, IOReturn error) {
  }
  virtual void l2capChannelClosed(const IOBluetoothL2CAPChannelRef& channel) {}

 protected:
  ~IOBluetoothL2CAPChannelDelegate() = default;
};

using IOBluetoothDeviceCallback =
    std::function<void(IOBluetoothUserNotification*, const IOBluetoothDeviceRef&)>;
using IOBluetoothChannelCallback =
    std::function<void(IOBluetoothUserNotification*, const IOBluetoothL2CAPChannelRef&)>;

// Identifies an (observer, selector) pair so that registering the same pair twice on one device
// reuses the first registration instead of piling up copies.
struct IOBluetoothObserverKey {
  const void* observer = nullptr;
  std::string selector;
  bool operator==(const IOBluetoothObserverKey&) const = default;
};

template <class T, class M>
IOBluetoothObserverKey IOBluetoothMakeObserverKey(T* observer, M selector) {
  std::string bytes(sizeof(selector), '\0');
  std::memcpy(bytes.data(), &selector, sizeof(selector));
  return {observer, std::string(typeid(T).name()) + ":" + bytes};
}

// Posted to the default notification center, on the callback queue, with the controller as the
// object: the radio went away (every channel is closed by then) and came back ready (every
// registration of incoming channels and the published service record are in force again).
extern const char* const IOBluetoothHostControllerPoweredOffNotification;
extern const char* const IOBluetoothHostControllerPoweredOnNotification;

class IOBluetoothHostController {
 public:
  // The controller of the radio, or null when there is none (no simulator configured and no
  // backend installed, or the simulator cannot be reached).
  static IOBluetoothHostController* defaultController();
  // Advertises the class of device for that many seconds.
  IOReturn setClassOfDevice(BluetoothClassOfDevice classOfDevice, double seconds);

 private:
  IOBluetoothHostController() = default;
  friend class IOBluetoothRadio;
};

class IOBluetoothSDPServiceRecord {
 public:
  // Publishes the record in the local SDP database; null when the radio refused it.
  static std::shared_ptr<IOBluetoothSDPServiceRecord> publishedServiceRecordWithDictionary(
      const NSPropertyList::Dictionary& dictionary);
};

class IOBluetoothDevice {
 public:
  // The paired devices, in the radio's order.
  static std::vector<IOBluetoothDeviceRef> pairedDevices();

  // Calls `selector` on `observer` each time a remote device connects. Null on failure.
  template <class T>
  static IOBluetoothUserNotification* registerForConnectNotifications(
      T* observer, void (T::*selector)(IOBluetoothUserNotification*, const IOBluetoothDeviceRef&)) {
    return registerConnect(
        [observer, selector](IOBluetoothUserNotification* n, const IOBluetoothDeviceRef& d) {
          (observer->*selector)(n, d);
        });
  }

  // Calls `selector` on `observer` when this device disconnects. Null on failure.
  template <class T>
  IOBluetoothUserNotification* registerForDisconnectNotification(
      T* observer, void (T::*selector)(IOBluetoothUserNotification*, const IOBluetoothDeviceRef&)) {
    return registerDisconnect(
        IOBluetoothMakeObserverKey(observer, selector),
        [observer, selector](IOBluetoothUserNotification* n, const IOBluetoothDeviceRef& d) {
          (observer->*selector)(n, d);
        });
  }

  std::optional<std::string> name() const;
  std::optional<std::string> addressString() const;
  bool isConnected() const;
  IOReturn closeConnection();

  // Opens a channel and waits for the remote side's answer. On success `newChannel` receives the
  // channel; on failure it keeps its value. Either way `delegate` later gets
  // l2capChannelOpenComplete with the result.
  IOReturn openL2CAPChannelSync(IOBluetoothL2CAPChannelRef* newChannel, BluetoothL2CAPPSM psm,
                                IOBluetoothL2CAPChannelDelegate* delegate);

  uint32_t handle() const { return handle_; }

  explicit IOBluetoothDevice(uint32_t handle) : handle_(handle) {}

 private:
  static IOBluetoothUserNotification* registerConnect(IOBluetoothDeviceCallback callback);
  IOBluetoothUserNotification* registerDisconnect(IOBluetoothObserverKey key,
                                                  IOBluetoothDeviceCallback callback);

  const uint32_t handle_;
  friend class IOBluetoothRadio;
};

class IOBluetoothL2CAPChannel {
 public:
  // Calls `selector` on `observer` for every new channel on `psm` in that direction. Null on
  // failure (for example when the radio refuses to listen on the PSM).
  template <class T>
  static IOBluetoothUserNotification* registerForChannelOpenNotifications(
      T* observer,
      void (T::*selector)(IOBluetoothUserNotification*, const IOBluetoothL2CAPChannelRef&),
      BluetoothL2CAPPSM psm, IOBluetoothUserNotificationChannelDirection direction) {
    return registerChannelOpen(
        [observer, selector](IOBluetoothUserNotification* n, const IOBluetoothL2CAPChannelRef& c) {
          (observer->*selector)(n, c);
        },
        psm, direction);
  }

  IOBluetoothDeviceRef device() const;
  BluetoothL2CAPPSM PSM() const { return psm_; }
  bool isIncoming() const { return incoming_; }
  IOReturn setDelegate(IOBluetoothL2CAPChannelDelegate* delegate);
  // Queues the bytes for sending; the data is copied before this returns. The completion is not
  // reported (refcon is kept for the platform's signature only).
  IOReturn writeAsync(const void* data, uint16_t length, void* refcon);

  uint32_t identifier() const { return id_; }

  IOBluetoothL2CAPChannel(uint32_t id, IOBluetoothDeviceRef device, BluetoothL2CAPPSM psm,
                          bool incoming)
      : id_(id), device_(std::move(device)), psm_(psm), incoming_(incoming) {}

 private:
  static IOBluetoothUserNotification* registerChannelOpen(
      IOBluetoothChannelCallback callback, BluetoothL2CAPPSM psm,
      IOBluetoothUserNotificationChannelDirection direction);

  const uint32_t id_;
  const IOBluetoothDeviceRef device_;
  const BluetoothL2CAPPSM psm_;
  const bool incoming_;
  std::atomic<IOBluetoothL2CAPChannelDelegate*> delegate_{nullptr};
  friend class IOBluetoothRadio;
};
