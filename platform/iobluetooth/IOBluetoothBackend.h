// The seam between the Bluetooth classes and a radio. The classes keep the objects, the
// registrations and the threading promises; a backend only moves requests to a radio and reports
// what the radio does. Two backends exist: the simulated radio on a Unix socket (selected by
// TOLMER_BLUETOOTH_SIM, see backends/sim/IOBluetoothSimProtocol.h) and whatever a test installs
// in-process, and BlueZ's bluetoothd (backends/bluez/).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Foundation/Foundation.h>
#include <IOKit/IOReturn.h>

// What the radio knows about one remote device. `handle` is the backend's key for it.
struct IOBluetoothRemoteDevice {
  uint32_t handle = 0;
  std::optional<std::string> address;
  std::optional<std::string> name;
  bool paired = true;
  bool connected = false;
};

// Channel identifiers: channels the remote side opens carry the backend's identifier, which must
// lie below kIOBluetoothLocalChannelBit; channels the Mac opens get identifiers with that bit set.
inline constexpr uint32_t kIOBluetoothLocalChannelBit = 0x80000000u;

// Reports from the radio. A backend may call these from any thread, also from inside one of its
// own request methods; the platform turns them into callbacks on the callback queue.
class IOBluetoothRadioEvents {
 public:
  virtual void deviceChanged(const IOBluetoothRemoteDevice& device) = 0;
  virtual void listenResult(uint16_t psm, IOReturn status) = 0;
  virtual void channelOpenedByRemote(uint32_t channel, uint32_t device, uint16_t psm) = 0;
  virtual void channelOpenResult(uint32_t channel, IOReturn status) = 0;
  virtual void channelData(uint32_t channel, const uint8_t* data, size_t length) = 0;
  virtual void channelClosed(uint32_t channel) = 0;
  // The radio is gone: every device is disconnected, every channel closed, waits end.
  virtual void radioLost() = 0;
  // A lost radio is back: the backend has listened again on every PSM it listened on and
  // published the service record again. Devices are reported (deviceChanged) before this.
  virtual void radioRestored() = 0;

 protected:
  ~IOBluetoothRadioEvents() = default;
};

class IOBluetoothBackend {
 public:
  virtual ~IOBluetoothBackend() = default;
  // Brings the radio up and reports every known device through `events` before returning.
  // False means there is no usable controller.
  virtual bool start(IOBluetoothRadioEvents* events) = 0;
  // Where notifications and channel callbacks run.
  virtual dispatch_queue_t callbackQueue() { return dispatch_get_main_queue(); }
  // Device-connect notifications need nothing from the radio unless a backend says otherwise.
  virtual bool watchConnections() { return true; }
  // Asks the radio to accept incoming channels on `psm`; the answer comes as listenResult.
  virtual void listen(uint16_t psm) = 0;
  virtual bool publishServiceRecord(const NSPropertyList::Dictionary& record) = 0;
  virtual IOReturn setClassOfDevice(uint32_t classOfDevice, double seconds) = 0;
  // Opens a channel from the Mac; the answer comes as channelOpenResult.
  virtual void openChannel(uint32_t channel, uint32_t device, uint16_t psm) = 0;
  virtual IOReturn write(uint32_t channel, const uint8_t* data, size_t length) = 0;
  virtual IOReturn closeConnection(uint32_t device) = 0;
};

// Installs the backend that the classes use from now on. Must be called before the first use of
// any Bluetooth class; later calls are refused (returns false).
bool IOBluetoothInstallBackend(std::unique_ptr<IOBluetoothBackend> backend);

// The simulated radio: connects to the peer listening on `socketPath`.
std::unique_ptr<IOBluetoothBackend> IOBluetoothMakeSimBackend(const std::string& socketPath);
