// The one Main object: the device table, accept mode, the last "connect" id, the notification
// registrations, the worker loop that reads and handles commands, and the way out.
//
// Thread safety: `devices`, `accepting` and `connectedDevice` are touched only through the
// accessors, under Main's lock, which is never held while calling the platform or writing
// output. BTDevice objects are never removed, so a pointer taken under the lock stays valid.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <IOBluetooth/IOBluetooth.h>

#include "hidlink/commands.h"
#include "hidlink/device.h"

class Main {
 public:
  Main() = default;
  // The process's one Main never ends; one that a test drops stops observing the controller.
  ~Main();
  Main(const Main&) = delete;
  Main& operator=(const Main&) = delete;

  // The entries of `devices`, in the table's order.
  std::vector<BTDevice*> devices() const;
  BTDevice* findDevice(const std::string& id) const;
  bool accepting() const;
  void setAccepting(bool accepting);

  BTDevice* ensureDevice(const IOBluetoothDeviceRef& device);
  void newL2CAPChannelOpened(IOBluetoothUserNotification* notification,
                             const IOBluetoothL2CAPChannelRef& channel);
  void newDeviceConnected(IOBluetoothUserNotification* notification,
                          const IOBluetoothDeviceRef& device);
  void deviceDisconnected(IOBluetoothUserNotification* notification,
                          const IOBluetoothDeviceRef& device);

  std::optional<std::string> connectedDevice() const;
  void setConnectedDevice(std::optional<std::string> id);
  void connectPaired(const std::string& id);

  // Closes the baseband connection of the device named by the last "connect", if paired.
  void disconnect();
  // Registers for notifications, starts the worker and runs the application loop. Returns only
  // when a registration failed.
  void run();

  // Handles one line of standard input; false when it was "quit".
  bool handleLine(std::string_view line);
  // Registers the three notifications; false (after writing the plain line) on failure.
  bool registerNotifications();

  // The radio went away (bluetoothd restarting, the adapter unplugged) and came back: the
  // application hears "bluetoothOff" and "bluetoothOn". Channels already closed with their own
  // events; the registrations of incoming channels are in force again once it is back.
  void controllerPoweredOff(NSNotification* notification);
  void controllerPoweredOn(NSNotification* notification);

 private:
  void workerLoop(NSApplication* application);
  void handleCommand(const Command& command);
  void printDevices(const std::vector<IOBluetoothDeviceRef>& list);

  mutable std::mutex lock_;
  std::map<std::string, std::unique_ptr<BTDevice>> devices_;
  bool accepting_ = false;
  std::optional<std::string> connectedDevice_;
};
