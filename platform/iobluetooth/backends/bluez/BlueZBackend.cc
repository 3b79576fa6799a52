/*
 * Connects the radio to BlueZ over D-Bus. start() does its setup on the caller's thread: it opens
 * the system bus, subscribes to signals, loads the adapter and devices, and then launches a thread
 * that runs the event loop. From then on post() queues work for that thread, and outcomes return
 * through IOBluetoothRadioEvents or a promise. write() instead sends on the caller's thread, under
 * a lock on the descriptor table. After the loop ends, posted tasks run on the thread that posts
 * them.
 */
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "platform/iobluetooth/IOBluetoothSDPDataElement.h"
#include "platform/iobluetooth/backends/bluez/BlueZBackendImpl.h"
#include "platform/iobluetooth/backends/bluez/BlueZServiceRecordXML.h"

using namespace bluez;

namespace {

// The service class UUID (first entry of 0x0001) and the L2CAP PSM (0x0004) of a record.
bool RecordIdentity(const IOBluetoothSDPRecord& record, std::string* uuid, uint16_t* psm) {
  auto classes = record.find(0x0001);
  if (classes == record.end() || classes->second.elements.empty() ||
      classes->second.elements[0].type != IOBluetoothSDPDataElement::kUUID) {
    return false;
  }
  const std::vector<uint8_t>& b = classes->second.elements[0].bytes;
  char text[40];
  // Short UUIDs are expanded onto the Bluetooth base UUID: 0x1124 becomes
  // 00001124-0000-1000-8000-00805f9b34fb. The other branch reads 16 bytes and relies on the
  // converter having refused any other width.
  if (b.size() == 2 || b.size() == 4) {
    uint32_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    std::snprintf(text, sizeof(text), "%08x-0000-1000-8000-00805f9b34fb", v);
  } else {
    std::snprintf(text, sizeof(text),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
  }
  *uuid = text;
  auto protocols = record.find(0x0004);
  if (protocols == record.end()) return false;
  for (const IOBluetoothSDPDataElement& layer : protocols->second.elements) {
    if (layer.elements.size() < 2) continue;
    const IOBluetoothSDPDataElement& id = layer.elements[0];
    const IOBluetoothSDPDataElement& value = layer.elements[1];
    // 0x0100 is the L2CAP protocol UUID, accepted here in its 2-byte form. The PSM beside it must
    // be a uint16, so the dictionary has to spell it out with DataElementSize 2; a bare integer
    // becomes four bytes and is passed over. Bytes 00 11 give PSM 17.
    if (id.type == IOBluetoothSDPDataElement::kUUID && id.bytes == std::vector<uint8_t>{1, 0} &&
        value.type == IOBluetoothSDPDataElement::kUnsignedInt && value.bytes.size() == 2) {
      *psm = static_cast<uint16_t>((value.bytes[0] << 8) | value.bytes[1]);
      return true;
    }
  }
  return false;
}

}  // namespace

BlueZBackend::~BlueZBackend() {
  // The thread is joinable only if start() got to its end. stopping_ is set first so that loop()
  // does not report this exit as a lost bus, and the exit is posted so that it runs on the loop's
  // own thread.
  if (thread_.joinable()) {
    stopping_ = true;
    post([this] { sd_event_exit(event_, 0); });
    thread_.join();
  }
  // With the thread joined, nothing else uses these members. Slots go before the bus, and the
  // event source before the descriptor it watches.
  for (auto& [id, channel] : channels_) closeFd(channel);
  for (auto& [psm, profile] : profiles_) sd_bus_slot_unref(profile.slot);
  for (sd_bus_slot* slot : matches_) sd_bus_slot_unref(slot);
  if (tasks_source_) sd_event_source_unref(tasks_source_);
  if (tasks_fd_ >= 0) ::close(tasks_fd_);
  if (bus_) sd_bus_flush_close_unref(bus_);
  if (event_) sd_event_unref(event_);
}

bool BlueZBackend::start(IOBluetoothRadioEvents* events) {
  events_ = events;
  int r = sd_bus_open_system(&bus_);
  if (r < 0) {
    Log(std::string("no system bus: ") + std::strerror(-r));
    return false;
  }
  // Signals are subscribed to before the objects are listed, so a change that falls between the
  // listing and the start of the loop waits in the bus queue and is not missed.
  if (!findBlueZ() || !watchSignals() || !loadObjects()) return false;
  if (sd_event_new(&event_) < 0 || sd_bus_attach_event(bus_, event_, 0) < 0) {
    Log("cannot set up the event loop");
    return false;
  }
  // Makes a dropped connection end sd_event_loop, which is how loop() learns of it.
  sd_bus_set_exit_on_disconnect(bus_, 1);
  // Non-blocking, so that a read in onTasks cannot stall the loop.
  tasks_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (tasks_fd_ < 0 || sd_event_add_io(event_, &tasks_source_, tasks_fd_, EPOLLIN,
                                       &BlueZBackend::onTasks, this) < 0) {
    Log("cannot set up the event loop");
    return false;
  }
  // Started last: a failure above returns with no thread running, and the destructor releases
  // whatever was set up.
  thread_ = std::thread([this] { loop(); });
  return true;
}

// A PSM is registered once. The first call registers a profile under a private UUID, a call made
// while that is pending joins its waiting list, and a later one gets the stored status at once.
void BlueZBackend::listen(uint16_t psm) {
  post([this, psm] {
    if (gone_ || away_) return events_->listenResult(psm, kIOReturnNotAttached);
    auto it = profiles_.find(psm);
    if (it == profiles_.end()) {
      registerProfile(psm, BlueZPrivateUUID(psm), std::nullopt,
                      [this, psm](IOReturn status) { events_->listenResult(psm, status); });
    } else if (it->second.state == Profile::Pending) {
      it->second.waiting.push_back(
          [this, psm](IOReturn status) { events_->listenResult(psm, status); });
    } else {
      events_->listenResult(psm, it->second.status);
    }
  });
}

bool BlueZBackend::publishServiceRecord(const NSPropertyList::Dictionary& dictionary) {
  std::string error;
  auto record = IOBluetoothSDPRecordFromDictionary(dictionary, &error);
  std::optional<std::string> xml;
  if (record) xml = BlueZServiceRecordXML(*record, &error);
  if (!xml) {
    Log("the service record cannot be published: " + error);
    return false;
  }
  std::string uuid;
  uint16_t psm = 0;
  if (!RecordIdentity(*record, &uuid, &psm)) {
    Log("the service record names no service class UUID (0x0001) or no L2CAP PSM (0x0004)");
    return false;
  }
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<IOReturn>>();
  std::future<IOReturn> result = done->get_future();
  post([this, psm, uuid, xml, done] {
    // A PSM that already has a profile, even one made by listen(), cannot be published afterwards.
    if (gone_ || away_ || profiles_.count(psm) != 0) {
      done->set_value(gone_ || away_ ? kIOReturnNotAttached : kIOReturnPortExists);
      return;
    }
    registerProfile(psm, uuid, xml, [done](IOReturn status) { done->set_value(status); });
  });
  // Blocks until the task has answered, so calling this on the loop thread would wait for a task
  // that this same thread has to run.
  return result.get() == kIOReturnSuccess;
}

IOReturn BlueZBackend::setClassOfDevice(uint32_t classOfDevice, double seconds) {
  return callSync([this, classOfDevice, seconds] { return applyClass(classOfDevice, seconds); });
}

void BlueZBackend::openChannel(uint32_t channel, uint32_t device, uint16_t psm) {
  post([this, channel, device, psm] { startOpen(channel, device, psm); });
}

IOReturn BlueZBackend::write(uint32_t channel, const uint8_t* data, size_t length) {
  // Held across the send so that the table entry cannot change while its descriptor is in use.
  // MSG_DONTWAIT keeps that short, as a full socket fails at once, and MSG_NOSIGNAL turns a broken
  // connection into an error code instead of SIGPIPE.
  std::lock_guard lock(fds_mutex_);
  auto it = fds_.find(channel);
  if (it == fds_.end()) return kIOReturnNotOpen;
  ssize_t n = ::send(it->second, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return BlueZIOReturnFromErrno(errno);
  // A partial send counts as a failure: 10 of 48 bytes gives kIOReturnIOError.
  return static_cast<size_t>(n) == length ? kIOReturnSuccess : kIOReturnIOError;
}

IOReturn BlueZBackend::closeConnection(uint32_t device) {
  return callSync([this, device] {
    auto it = devices_.find(device);
    if (it == devices_.end()) return kIOReturnNoDevice;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, kBlueZ, it->second.path.c_str(), "org.bluez.Device1",
                               "Disconnect", &error, nullptr, "");
    if (r < 0) Log("Disconnect " + it->second.path + " failed: " + ErrorText(error, r));
    sd_bus_error_free(&error);
    return r < 0 ? kIOReturnError : kIOReturnSuccess;
  });
}

void BlueZBackend::loop() {
  int r = sd_event_loop(event_);
  if (!stopping_) {
    // The bus went away under us (sd-bus ends the loop on disconnect).
    Log(std::string("the system bus connection ended") +
        (r < 0 ? std::string(": ") + std::strerror(-r) : ""));
    lose();
  }
  // From now on tasks run where they are posted; with gone_ set they only answer failure.
  gone_ = true;
  std::deque<std::function<void()>> left;
  {
    // Setting the flag and emptying the queue under one lock leaves no gap: a task is either in
    // left or finds loop_ended_ set and runs inside post(). By then gone_ is already true.
    std::lock_guard lock(tasks_mutex_);
    loop_ended_ = true;
    left.swap(tasks_);
  }
  // Run without the lock, since a task may call post(), which takes it.
  for (auto& task : left) task();
}

void BlueZBackend::post(std::function<void()> task) {
  {
    std::unique_lock lock(tasks_mutex_);
    if (loop_ended_) {
      lock.unlock();
      task();
      return;
    }
    tasks_.push_back(std::move(task));
  }
  // Adds one to the eventfd counter and so wakes the loop. It follows the push, so the wakeup
  // finds the task in the queue.
  uint64_t one = 1;
  ssize_t n = ::write(tasks_fd_, &one, sizeof(one));
  (void)n;
}

int BlueZBackend::onTasks(sd_event_source*, int fd, uint32_t, void* userdata) {
  auto* self = static_cast<BlueZBackend*>(userdata);
  uint64_t count;
  // Reading resets the counter, so three posts may be served by one call. It has to come before
  // the swap: in the other order, a task pushed in between would have its wakeup consumed and sit
  // in the queue until the next post.
  ssize_t n = ::read(fd, &count, sizeof(count));
  (void)n;
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(self->tasks_mutex_);
    tasks.swap(self->tasks_);
  }
  for (auto& task : tasks) task();
  return 0;
}

bool BlueZBackend::findBlueZ() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s", kBlueZ);
  const char* owner = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "s", &owner);
  if (r < 0 || owner == nullptr) {
    Log("bluetoothd is not running (org.bluez is not on the system bus: " + ErrorText(error, r) +
        ")");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return false;
  }
  // The string belongs to the reply, so it is used before the message is released.
  owner_ = owner;
  sd_bus_message_unref(reply);
  return true;
}

bool BlueZBackend::watchSignals() {
  const char* rules[] = {
      "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
      "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
      "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
      "path_namespace='/org/bluez'",
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='org.bluez'",
  };
  // The rules share one handler. If one fails, the slots already added stay in matches_ for the
  // destructor to release.
  for (const char* rule : rules) {
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_match(bus_, &slot, rule, &BlueZBackend::onSignal, this);
    if (r < 0) {
      Log(std::string("cannot watch bluetoothd's signals: ") + std::strerror(-r));
      return false;
    }
    matches_.push_back(slot);
  }
  return true;
}

bool BlueZBackend::loadObjects() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, kBlueZ, "/", "org.freedesktop.DBus.ObjectManager",
                             "GetManagedObjects", &error, &reply, "");
  BlueZDBusValue value;
  std::string why;
  if (r < 0 || !BlueZReadValue(reply, &value, &why)) {
    Log("cannot list bluetoothd's objects: " + (r < 0 ? ErrorText(error, r) : why));
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return false;
  }
  sd_bus_message_unref(reply);
  auto objects = BlueZParseManagedObjects(value);
  for (const auto& [path, interfaces] : objects) {
    auto adapter = interfaces.find("org.bluez.Adapter1");
    // The first object with an adapter interface is used, and further adapters are ignored.
    if (adapter == interfaces.end()) continue;
    adoptAdapter(path, adapter->second);
    break;
  }
  if (adapter_.empty()) {
    Log("bluetoothd has no Bluetooth adapter");
    return false;
  }
  std::set<std::string> listed;
  for (const auto& [path, interfaces] : objects) {
    auto device = interfaces.find("org.bluez.Device1");
    if (device == interfaces.end()) continue;
    listed.insert(path);
    deviceProperties(path, device->second);
  }
  // A device this bluetoothd does not list (one forgotten while it was away) is no longer paired.
  for (auto& [path, handle] : handles_) {
    if (listed.count(path) != 0) continue;
    Device& d = devices_[handle];
    // Already known as neither paired nor connected, so there is no change to report.
    if (!d.info.paired && !d.info.connected) continue;
    d.info.paired = false;
    d.info.connected = false;
    events_->deviceChanged(d.info);
  }
  return true;
}

void BlueZBackend::adoptAdapter(const std::string& path, const BlueZDBusValue& properties) {
  adapter_ = path;
  // Assumed on until the properties say otherwise, so the power request below goes out only if
  // updateAdapter clears it. A failed request is logged and the adapter is kept.
  powered_ = true;
  uuids_.clear();
  updateAdapter(BlueZParseAdapterProperties(properties));
  if (!powered_) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_set_property(bus_, kBlueZ, adapter_.c_str(), "org.bluez.Adapter1", "Powered", &e,
                                "b", 1);
    if (r < 0) Log("cannot power the adapter " + adapter_ + " on: " + ErrorText(e, r));
    sd_bus_error_free(&e);
  }
}

std::unique_ptr<IOBluetoothBackend> IOBluetoothMakeBlueZBackend(
    std::unique_ptr<BlueZL2CAPConnector> connector) {
  return std::make_unique<BlueZBackend>(std::move(connector));
}

// The PSM fills the last four hex digits, so each PSM has its own UUID and gets the same one each
// time; PSM 0x0011 ends in 0011. The 36 characters and the null fit in the buffer.
std::string BlueZPrivateUUID(uint16_t psm) {
  char text[40];
  std::snprintf(text, sizeof(text), "6c8a3f2e-95d1-4b7e-a0c4-5e31d7f9%04x", psm);
  return text;
}
