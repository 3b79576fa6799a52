/*
 * Keeps the backend's picture of the adapter and its devices in step with bluetoothd. Signals
 * enter through onSignal, and signal() sorts them: owner changes drive goAway and comeBack, and
 * the rest is parsed and passed to updateAdapter or deviceProperties. A device is found by object
 * path in handles_, which gives the number that keys devices_ and that the radio's events carry.
 * deviceFor fills the same maps on demand, and applyClass sends the adapter settings the other
 * way.
 */
#include <cstdio>

#include "platform/iobluetooth/backends/bluez/BlueZBackendImpl.h"

using namespace bluez;

// Absent fields leave the state alone: a change that carries only Powered keeps class_ and uuids_.
// New UUIDs may complete a registration that is waiting to be published, hence the check.
void BlueZBackend::updateAdapter(const BlueZAdapterProperties& p) {
  if (p.powered) powered_ = *p.powered;
  if (p.classOfDevice) class_ = *p.classOfDevice;
  if (p.uuids) {
    uuids_ = *p.uuids;
    checkPublished();
  }
}

// Serves both a first announcement and a later partial change. Only a first one must carry an
// adapter and a valid address; afterwards a dictionary with just Connected updates that field and
// keeps the rest.
void BlueZBackend::deviceProperties(const std::string& path, const BlueZDBusValue& dictionary) {
  BlueZDeviceProperties p = BlueZParseDeviceProperties(dictionary);
  auto known = handles_.find(path);
  if (known == handles_.end()) {
    // A device of another adapter, or one whose announcement lacks what we need, is not ours.
    if (!p.adapter || *p.adapter != adapter_ || !p.address || !BlueZAddressText(*p.address)) {
      return;
    }
    // Handles count up from 1, which leaves 0 free for deviceFor to mean no device.
    uint32_t handle = next_device_++;
    handles_[path] = handle;
    Device& d = devices_[handle];
    d.path = path;
    d.info.handle = handle;
    d.info.paired = false;
    known = handles_.find(path);
  }
  Device& d = devices_[known->second];
  if (p.address && BlueZAddressText(*p.address)) {
    // Both forms are kept: BlueZ's own for the connector, and the dashed lower-case one for the
    // events.
    d.address = *p.address;
    d.info.address = BlueZAddressText(*p.address);
  }
  if (p.name) d.info.name = p.name;
  if (p.paired) d.info.paired = *p.paired;
  if (p.connected) d.info.connected = *p.connected;
  events_->deviceChanged(d.info);
}

uint32_t BlueZBackend::deviceFor(const std::string& path) {
  auto it = handles_.find(path);
  if (it != handles_.end()) return it->second;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // This call blocks the loop thread until bluetoothd answers or the call fails. The answer goes
  // through deviceProperties, so a device of another adapter gets no handle and the result is 0.
  int r = sd_bus_call_method(bus_, kBlueZ, path.c_str(), "org.freedesktop.DBus.Properties",
                             "GetAll", &error, &reply, "s", "org.bluez.Device1");
  BlueZDBusValue value;
  std::string why;
  if (r >= 0 && BlueZReadValue(reply, &value, &why)) deviceProperties(path, value);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  it = handles_.find(path);
  return it == handles_.end() ? 0 : it->second;
}

int BlueZBackend::onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<BlueZBackend*>(userdata)->signal(m);
  return 0;
}

void BlueZBackend::signal(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  const char* member = sd_bus_message_get_member(m);
  if (sender == nullptr || member == nullptr || gone_) return;
  if (std::strcmp(member, "NameOwnerChanged") == 0) {
    if (std::strcmp(sender, "org.freedesktop.DBus") != 0) return;
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return;
    if (std::strcmp(name, kBlueZ) != 0) return;
    // One signal can carry both a departure and a return, for example from ":1.5" to ":1.9". The
    // two checks run in this order so that the old state is torn down before comeBack starts.
    if (!owner_.empty() && owner_ == before) {
      Log("bluetoothd left the system bus");
      owner_.clear();
      goAway();
    }
    if (owner_.empty() && after != nullptr && *after != '\0') {
      owner_ = after;
      Log("bluetoothd is on the system bus again");
      comeBack();
    }
    return;
  }
  // Only bluetoothd speaks for its objects.
  if (owner_ != sender) return;
  const char* path = sd_bus_message_get_path(m);
  BlueZDBusValue first, second;
  std::string why;
  if (std::strcmp(member, "PropertiesChanged") == 0) {
    const char* interface = nullptr;
    if (path == nullptr || sd_bus_message_read(m, "s", &interface) < 0) return;
    if (!BlueZReadValue(m, &first, &why)) return;
    if (std::strcmp(interface, "org.bluez.Device1") == 0) {
      // A change for a path without a handle is dropped, not taken as an announcement.
      if (handles_.count(path) != 0) deviceProperties(path, first);
    } else if (std::strcmp(interface, "org.bluez.Adapter1") == 0 && adapter_ == path) {
      updateAdapter(BlueZParseAdapterProperties(first));
    }
  } else if (std::strcmp(member, "InterfacesAdded") == 0) {
    const char* object = nullptr;
    if (sd_bus_message_read(m, "o", &object) < 0 || !BlueZReadValue(m, &first, &why)) return;
    auto interfaces = BlueZParseInterfaces(first);
    auto adapter = interfaces.find("org.bluez.Adapter1");
    if (adapter != interfaces.end() && adapter_.empty()) {
      // Only a lost adapter is replaced; a second adapter beside ours is not used.
      Log(std::string("the adapter ") + object + " is there");
      adoptAdapter(object, adapter->second);
      reregister();
    }
    auto device = interfaces.find("org.bluez.Device1");
    if (device != interfaces.end()) deviceProperties(object, device->second);
  } else if (std::strcmp(member, "InterfacesRemoved") == 0) {
    const char* object = nullptr;
    if (sd_bus_message_read(m, "o", &object) < 0 || !BlueZReadValue(m, &first, &why)) return;
    for (const BlueZDBusValue& name : first.items) {
      if (name.type != 's') continue;
      if (name.text == "org.bluez.Adapter1" && adapter_ == object) {
        Log("the adapter " + adapter_ + " went away");
        goAway();
        return;
      }
      auto it = handles_.find(object);
      if (name.text == "org.bluez.Device1" && it != handles_.end()) {
        // Removed means forgotten: no longer paired, no longer connected.
        Device& d = devices_[it->second];
        // The entry and its handle stay in the maps here, so a device announced again under this
        // path keeps its number.
        d.info.paired = false;
        d.info.connected = false;
        events_->deviceChanged(d.info);
      }
    }
  }
}

// Compares only bits 2 to 12, the major and minor class: 0x6c010c and 0x00010c both give 0x010c
// and count as equal. A mismatch does not stop the adapter from being made discoverable; it only
// shows in the status, unless a failed property call replaces that with kIOReturnError.
IOReturn BlueZBackend::applyClass(uint32_t classOfDevice, double seconds) {
  if (away_) return kIOReturnNotAttached;
  IOReturn status = kIOReturnSuccess;
  // The service bits are the adapter's own business; the device class is what we can check.
  if ((class_ & 0x1FFC) != (classOfDevice & 0x1FFC)) {
    char text[200];
    std::snprintf(text, sizeof(text),
                  "the adapter's class of device is 0x%06x, not 0x%06x; BlueZ takes it from "
                  "/etc/bluetooth/main.conf (Class = 0x%06x, major and minor class) and cannot "
                  "change it at run time",
                  class_, classOfDevice, classOfDevice & 0x1FFC);
    Log(text);
    status = kIOReturnUnsupported;
  }
  // Written as a negation so that NaN returns here too. An interval below one second would be cut
  // to 0, which BlueZ takes as no time limit.
  if (!(seconds >= 1)) return status;
  // The cap comes before the cast, because converting a double beyond the uint32_t range is
  // undefined. Fractions are dropped: 2.9 becomes 2.
  uint32_t timeout = seconds >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(seconds);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The timeout is set first, so that it already applies when Discoverable is switched on. If this
  // fails, the adapter is not made discoverable.
  int r = sd_bus_set_property(bus_, kBlueZ, adapter_.c_str(), "org.bluez.Adapter1",
                              "DiscoverableTimeout", &error, "u", timeout);
  if (r >= 0) {
    r = sd_bus_set_property(bus_, kBlueZ, adapter_.c_str(), "org.bluez.Adapter1", "Discoverable",
                            &error, "b", 1);
  }
  if (r < 0) {
    Log("cannot make the adapter discoverable: " + ErrorText(error, r));
    status = kIOReturnError;
  }
  sd_bus_error_free(&error);
  return status;
}
