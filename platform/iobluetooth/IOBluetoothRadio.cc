/*
 * Keeps the state of the one radio in the process and sits between the public classes and a
 * backend. Requests pass through ready(), which starts the backend once, then update tables under
 * mutex_ and call the backend with the mutex released. Reports arrive on any thread, change the
 * same tables under mutex_ and post callbacks to the callback queue, where they run without it.
 * openSync() and registerChannelOpen() turn asynchronous answers into return values by waiting on
 * changed_, which the report methods signal. While lost_ is set, opens, writes and closes are
 * refused.
 */
#include "platform/iobluetooth/IOBluetoothRadio.h"

#include <chrono>
#include <cstdlib>

#include "platform/iobluetooth/backends/bluez/BlueZBackend.h"

namespace {
// How long a synchronous open or a listen waits for the radio's answer.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// A misbehaving radio must not make us hold unbounded state.
constexpr size_t kMaxDevices = 1024;
constexpr size_t kMaxOpenChannels = 4096;
}  // namespace

IOBluetoothRadio& IOBluetoothRadio::shared() {
  // Lives until the process ends; nothing is torn down at exit.
  static IOBluetoothRadio* radio = new IOBluetoothRadio();
  return *radio;
}

// True means that this backend was taken, even if its start() failed; ready() then keeps answering
// false. After the radio has started by any route, the argument is simply destroyed.
bool IOBluetoothRadio::install(std::unique_ptr<IOBluetoothBackend> backend) {
  bool installed = false;
  std::call_once(started_once_, [&] {
    backend_ = std::move(backend);
    // Set before start(), because the backend may report from inside start() and reports can post
    // to this queue.
    callback_queue_ = backend_->callbackQueue();
    started_ = backend_->start(this);
    installed = true;
  });
  return installed;
}

// The first caller starts the radio and others block until that is done. The environment is read
// once and a failed start is not tried again. The report methods must not call this, since start()
// invokes them while the once-flag is still being run.
bool IOBluetoothRadio::ready() {
  std::call_once(started_once_, [&] {
    const char* path = std::getenv("TOLMER_BLUETOOTH_SIM");
    if (path != nullptr && *path != '\0') {
      backend_ = IOBluetoothMakeSimBackend(path);
    } else {
      // BlueZ on the system bus. Its outgoing channels are real L2CAP sockets, or AF_UNIX
      // sockets in TOLMER_BLUETOOTH_L2CAP_DIR where a simulated phone listens.
      const char* dir = std::getenv("TOLMER_BLUETOOTH_L2CAP_DIR");
      backend_ = IOBluetoothMakeBlueZBackend(dir != nullptr && *dir != '\0'
                                                 ? BlueZMakeUnixL2CAPConnector(dir)
                                                 : BlueZMakeL2CAPConnector());
    }
    callback_queue_ = backend_->callbackQueue();
    started_ = backend_->start(this);
  });
  return started_;
}

// Blocks are always queued, never run in place, so callers may hold mutex_ and the callbacks may
// call back into these classes.
void IOBluetoothRadio::post(dispatch_block_t block) {
  dispatch_async(callback_queue_, std::move(block));
}

// The caller must hold mutex_, and the pointer is to be used only under that same lock.
IOBluetoothRadio::DeviceState* IOBluetoothRadio::findDevice(uint32_t handle) {
  auto it = devices_.find(handle);
  return it == devices_.end() ? nullptr : &it->second;
}

IOBluetoothHostController* IOBluetoothRadio::controller() {
  return ready() ? &controller_ : nullptr;
}

IOReturn IOBluetoothRadio::setClassOfDevice(uint32_t classOfDevice, double seconds) {
  if (!ready()) return kIOReturnNoDevice;
  // Written as a negation so that NaN is refused along with negative numbers; seconds < 0 would
  // let NaN through.
  if (!(seconds >= 0)) return kIOReturnBadArgument;
  return backend_->setClassOfDevice(classOfDevice, seconds);
}

bool IOBluetoothRadio::publish(const NSPropertyList::Dictionary& record) {
  return ready() && backend_->publishServiceRecord(record);
}

std::vector<IOBluetoothDeviceRef> IOBluetoothRadio::pairedDevices() {
  std::vector<IOBluetoothDeviceRef> out;
  if (!ready()) return out;
  std::lock_guard lock(mutex_);
  // device_order_ gives the order in which devices were first reported. Each handle in it has an
  // entry in devices_, because deviceChanged() adds both together, so at() finds it.
  for (uint32_t handle : device_order_) {
    const DeviceState& state = devices_.at(handle);
    if (state.info.paired) out.push_back(state.object);
  }
  return out;
}

// Reads the table without starting the radio; before any device has been reported the result is
// empty.
std::optional<std::string> IOBluetoothRadio::name(uint32_t device) {
  std::lock_guard lock(mutex_);
  DeviceState* state = findDevice(device);
  return state ? state->info.name : std::nullopt;
}

std::optional<std::string> IOBluetoothRadio::address(uint32_t device) {
  std::lock_guard lock(mutex_);
  DeviceState* state = findDevice(device);
  return state ? state->info.address : std::nullopt;
}

bool IOBluetoothRadio::isConnected(uint32_t device) {
  std::lock_guard lock(mutex_);
  DeviceState* state = findDevice(device);
  return state != nullptr && state->info.connected;
}

IOBluetoothDeviceRef IOBluetoothRadio::deviceObject(uint32_t device) {
  std::lock_guard lock(mutex_);
  DeviceState* state = findDevice(device);
  return state ? state->object : nullptr;
}

IOReturn IOBluetoothRadio::closeConnection(uint32_t device) {
  if (!ready()) return kIOReturnNoDevice;
  {
    // The lock ends before the backend is called, since the backend may report from inside the
    // request and those reports take mutex_. The table is not touched here: the device counts as
    // connected until a report says otherwise.
    std::lock_guard lock(mutex_);
    if (lost_) return kIOReturnNotAttached;
  }
  return backend_->closeConnection(device);
}

void IOBluetoothRadio::deliverOpenComplete(const IOBluetoothL2CAPChannelRef& channel,
                                           IOReturn status) {
  post([channel, status] {
    IOBluetoothL2CAPChannelDelegate* delegate = channel->delegate_.load();
    if (delegate != nullptr) delegate->l2capChannelOpenComplete(channel, status);
  });
}

// Once a channel object exists, every outcome is both returned and posted to the delegate as an
// open-complete callback. *newChannel is written only on success.
IOReturn IOBluetoothRadio::openSync(const IOBluetoothDeviceRef& device,
                                    IOBluetoothL2CAPChannelRef* newChannel, BluetoothL2CAPPSM psm,
                                    IOBluetoothL2CAPChannelDelegate* delegate) {
  if (!ready()) return kIOReturnNoDevice;
  IOBluetoothL2CAPChannelRef channel;
  {
    std::lock_guard lock(mutex_);
    uint32_t id = kIOBluetoothLocalChannelBit | next_local_channel_;
    // Cycles through 1 to 0x7FFFFFFF so that the local bit is never overwritten: at 0x7FFFFFFF the
    // remainder is 0 and the next value is 1.
    next_local_channel_ = next_local_channel_ % (kIOBluetoothLocalChannelBit - 1) + 1;
    channel = std::make_shared<IOBluetoothL2CAPChannel>(id, device, psm, false);
    channel->delegate_.store(delegate);
    // Opens still waiting count towards the limit, or many simultaneous callers could pass it
    // together.
    if (lost_ || open_channels_.size() + pending_opens_.size() >= kMaxOpenChannels) {
      IOReturn status = lost_ ? kIOReturnNotAttached : kIOReturnNoResources;
      deliverOpenComplete(channel, status);
      return status;
    }
    // Must be recorded before the backend is asked: the answer may come from inside openChannel(),
    // and channelOpenResult() ignores identifiers that are not pending.
    pending_opens_[id] = channel;
  }
  backend_->openChannel(channel->identifier(), device->handle(), psm);

  std::unique_lock lock(mutex_);
  uint32_t id = channel->identifier();
  // The predicate is tested before sleeping, so an answer that arrived before this lock was taken
  // is not missed.
  bool answered = changed_.wait_for(lock, kAnswerTimeout,
                                    [&] { return open_results_.count(id) != 0 || lost_; });
  IOReturn status;
  if (auto it = open_results_.find(id); it != open_results_.end()) {
    // Whoever stored the result has also posted the completion, so this branch only collects the
    // status and removes the entry.
    status = it->second;
    open_results_.erase(it);
  } else {
    // No answer: the open is abandoned and a late answer is ignored.
    pending_opens_.erase(id);
    status = answered ? kIOReturnNotAttached : kIOReturnTimeout;
    deliverOpenComplete(channel, status);
  }
  if (status == kIOReturnSuccess) *newChannel = channel;
  return status;
}

IOReturn IOBluetoothRadio::write(const IOBluetoothL2CAPChannel& channel, const uint8_t* data,
                                 size_t length) {
  {
    std::lock_guard lock(mutex_);
    if (lost_) return kIOReturnNotAttached;
    // Channels leave open_channels_ on close or radio loss, so a channel object that the caller
    // still holds gets kIOReturnNotOpen from then on.
    if (open_channels_.count(channel.identifier()) == 0) return kIOReturnNotOpen;
  }
  return backend_->write(channel.identifier(), data, length);
}

// Only later changes are reported; devices that are connected already do not trigger the callback.
IOBluetoothUserNotification* IOBluetoothRadio::registerConnect(IOBluetoothDeviceCallback callback) {
  if (!ready() || !backend_->watchConnections()) return nullptr;
  std::lock_guard lock(mutex_);
  auto note = std::make_unique<DeviceNotification>();
  note->callback = std::move(callback);
  connect_observers_.push_back(std::move(note));
  // Each note is allocated separately, so this pointer, also captured by posted blocks, stays the
  // same as more observers are added.
  return connect_observers_.back().get();
}

IOBluetoothUserNotification* IOBluetoothRadio::registerDisconnect(
    uint32_t device, IOBluetoothObserverKey key, IOBluetoothDeviceCallback callback) {
  if (!ready()) return nullptr;
  std::lock_guard lock(mutex_);
  DeviceState* state = findDevice(device);
  if (state == nullptr) return nullptr;
  for (auto& existing : state->disconnectObservers) {
    if (existing->key == key) return existing.get();
  }
  auto note = std::make_unique<DeviceNotification>();
  note->key = std::move(key);
  note->callback = std::move(callback);
  state->disconnectObservers.push_back(std::move(note));
  return state->disconnectObservers.back().get();
}

IOBluetoothUserNotification* IOBluetoothRadio::registerChannelOpen(
    IOBluetoothChannelCallback callback, BluetoothL2CAPPSM psm,
    IOBluetoothUserNotificationChannelDirection direction) {
  if (!ready()) return nullptr;
  bool listening;
  {
    std::lock_guard lock(mutex_);
    auto it = listen_results_.find(psm);
    listening = it != listen_results_.end() && it->second == kIOReturnSuccess;
    // Removes an earlier failure, which would otherwise satisfy the wait below at once and be
    // taken for the new answer. A success is kept, so later registrations on the same PSM do not
    // ask again, even across a loss, since the backend listens again before reporting the radio
    // restored.
    if (!listening) listen_results_.erase(psm);
  }
  // A registration for outgoing channels alone needs nothing accepted from the remote side and
  // skips the wait.
  if (!listening && direction != kIOBluetoothUserNotificationChannelDirectionOutgoing) {
    backend_->listen(psm);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kAnswerTimeout,
                      [&] { return listen_results_.count(psm) != 0 || lost_; });
    auto it = listen_results_.find(psm);
    // A timeout or a lost radio leaves no entry, and a refusal leaves a failing one; in each case
    // no observer is added.
    if (it == listen_results_.end() || it->second != kIOReturnSuccess) return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto note = std::make_unique<ChannelNotification>();
  note->psm = psm;
  note->direction = direction;
  note->callback = std::move(callback);
  channel_observers_.push_back(std::move(note));
  return channel_observers_.back().get();
}

void IOBluetoothRadio::deviceChanged(const IOBluetoothRemoteDevice& info) {
  std::lock_guard lock(mutex_);
  DeviceState* state = findDevice(info.handle);
  if (state == nullptr) {
    // Beyond the limit new devices are ignored, while known ones are still updated.
    if (devices_.size() >= kMaxDevices) return;
    state = &devices_[info.handle];
    state->object = std::make_shared<IOBluetoothDevice>(info.handle);
    state->info.handle = info.handle;
    device_order_.push_back(info.handle);
  }
  bool wasConnected = state->info.connected;
  state->info = info;
  IOBluetoothDeviceRef object = state->object;
  // Observers are told of changes, not of every report: a new name on a connected device calls
  // nobody. A new entry starts disconnected, so a device whose first report says connected does
  // count as a change.
  if (!wasConnected && info.connected) {
    for (auto& note : connect_observers_) {
      DeviceNotification* n = note.get();
      post([n, object] { n->callback(n, object); });
    }
  } else if (wasConnected && !info.connected) {
    for (auto& note : state->disconnectObservers) {
      DeviceNotification* n = note.get();
      post([n, object] { n->callback(n, object); });
    }
  }
}

void IOBluetoothRadio::listenResult(uint16_t psm, IOReturn status) {
  std::lock_guard lock(mutex_);
  listen_results_[psm] = status;
  changed_.notify_all();
}

void IOBluetoothRadio::channelOpenedByRemote(uint32_t channel, uint32_t device, uint16_t psm) {
  std::lock_guard lock(mutex_);
  // Identifiers with the local bit belong to channels opened from this side, so a remote one such
  // as 0x80000005 is dropped, as is one already open. The device must have been reported first, or
  // the channel is dropped below.
  if ((channel & kIOBluetoothLocalChannelBit) != 0 || open_channels_.count(channel) != 0 ||
      open_channels_.size() >= kMaxOpenChannels) {
    return;
  }
  DeviceState* state = findDevice(device);
  if (state == nullptr) return;
  auto object = std::make_shared<IOBluetoothL2CAPChannel>(channel, state->object, psm, true);
  // Recorded even when no observer matches, so that its data and close reports find the object.
  open_channels_[channel] = object;
  for (auto& note : channel_observers_) {
    if (note->psm != psm ||
        note->direction == kIOBluetoothUserNotificationChannelDirectionOutgoing) {
      continue;
    }
    ChannelNotification* n = note.get();
    post([n, object] { n->callback(n, object); });
  }
}

void IOBluetoothRadio::channelOpenResult(uint32_t channel, IOReturn status) {
  std::lock_guard lock(mutex_);
  auto it = pending_opens_.find(channel);
  // The opener has timed out or the radio was lost, and the completion has been posted already.
  if (it == pending_opens_.end()) return;
  IOBluetoothL2CAPChannelRef object = it->second;
  pending_opens_.erase(it);
  // Entered before the mutex is released, so data reported right after the answer finds the
  // channel.
  if (status == kIOReturnSuccess) open_channels_[channel] = object;
  open_results_[channel] = status;
  // Posted from here, not by the waiting opener, so that it precedes the channel's first data.
  deliverOpenComplete(object, status);
  changed_.notify_all();
}

void IOBluetoothRadio::channelData(uint32_t channel, const uint8_t* data, size_t length) {
  std::lock_guard lock(mutex_);
  auto it = open_channels_.find(channel);
  if (it == open_channels_.end()) return;
  IOBluetoothL2CAPChannelRef object = it->second;
  // Copied because the block runs later, when the backend's buffer may be gone. Data for a channel
  // that is not open is dropped above.
  std::vector<uint8_t> bytes(data, data + length);
  post([object, bytes = std::move(bytes)] {
    IOBluetoothL2CAPChannelDelegate* delegate = object->delegate_.load();
    if (delegate != nullptr) delegate->l2capChannelData(object, bytes.data(), bytes.size());
  });
}

void IOBluetoothRadio::channelClosed(uint32_t channel) {
  std::lock_guard lock(mutex_);
  auto it = open_channels_.find(channel);
  if (it == open_channels_.end()) return;
  IOBluetoothL2CAPChannelRef object = it->second;
  // Removing the entry first makes a second close report for the same channel find nothing, so the
  // delegate hears of it once.
  open_channels_.erase(it);
  post([object] {
    IOBluetoothL2CAPChannelDelegate* delegate = object->delegate_.load();
    if (delegate != nullptr) delegate->l2capChannelClosed(object);
  });
}

void IOBluetoothRadio::postControllerNotification(const char* name) {
  IOBluetoothHostController* controller = &controller_;
  post([name, controller] {
    NSNotificationCenter::defaultCenter()->postNotificationName(name, controller);
  });
}

void IOBluetoothRadio::radioLost() {
  std::lock_guard lock(mutex_);
  // A repeated report would otherwise post the powered-off notification again.
  if (lost_) return;
  lost_ = true;
  // Opens waiting for an answer get theirs now, so that a radio back before they wake up
  // cannot leave them waiting for a channel the old radio took with it.
  for (auto& [id, channel] : pending_opens_) {
    // openSync() finds this result even if lost_ has been cleared by the time its thread runs, so
    // it does not depend on seeing the flag.
    open_results_[id] = kIOReturnNotAttached;
    deliverOpenComplete(channel, kIOReturnNotAttached);
  }
  pending_opens_.clear();
  for (auto& [id, object] : open_channels_) {
    IOBluetoothL2CAPChannelRef channel = object;
    post([channel] {
      IOBluetoothL2CAPChannelDelegate* delegate = channel->delegate_.load();
      if (delegate != nullptr) delegate->l2capChannelClosed(channel);
    });
  }
  open_channels_.clear();
  // Devices stay in the table with their names and observers; only the connected flag changes, so
  // a report after the radio returns counts as a new connection.
  for (auto& [handle, state] : devices_) {
    if (!state.info.connected) continue;
    state.info.connected = false;
    IOBluetoothDeviceRef object = state.object;
    for (auto& note : state.disconnectObservers) {
      DeviceNotification* n = note.get();
      post([n, object] { n->callback(n, object); });
    }
  }
  postControllerNotification(IOBluetoothHostControllerPoweredOffNotification);
  changed_.notify_all();
}

void IOBluetoothRadio::radioRestored() {
  std::lock_guard lock(mutex_);
  // Ignored unless a loss came before, so the first start posts no powered-on notification.
  // Channels are not reopened; callers have to open them again.
  if (!lost_) return;
  lost_ = false;
  postControllerNotification(IOBluetoothHostControllerPoweredOnNotification);
  changed_.notify_all();
}
