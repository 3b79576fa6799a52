/*
 * Stands in for a Bluetooth radio: the code under test calls the backend methods, which record the
 * request and answer from tables the test filled. The test plays the remote side through methods
 * that call straight into events_ on its own thread. start() sets events_, so it must come before
 * any of those. mutex_ guards the answer tables and records, and is never held during an event, so
 * a handler may call back into the radio.
 */
#include "testing/iobluetooth/scripted_radio.h"

void ScriptedRadio::answerOpen(uint32_t device, uint16_t psm, IOReturn status) {
  std::lock_guard lock(mutex_);
  openAnswers_[{device, psm}].push_back(status);
}

// Keeps one answer per channel, which a later call replaces; unlike the answers to opens, it is
// not used up.
void ScriptedRadio::answerWrites(uint32_t channel, IOReturn status) {
  std::lock_guard lock(mutex_);
  writeAnswers_[channel] = status;
}

void ScriptedRadio::setDevice(const IOBluetoothRemoteDevice& device) {
  events_->deviceChanged(device);
}

void ScriptedRadio::remoteOpens(uint32_t channel, uint32_t device, uint16_t psm) {
  events_->channelOpenedByRemote(channel, device, psm);
}

void ScriptedRadio::remoteSends(uint32_t channel, const std::vector<uint8_t>& bytes) {
  events_->channelData(channel, bytes.data(), bytes.size());
}

void ScriptedRadio::remoteCloses(uint32_t channel) { events_->channelClosed(channel); }

void ScriptedRadio::loseRadio() { events_->radioLost(); }
void ScriptedRadio::restoreRadio() { events_->radioRestored(); }

void ScriptedRadio::drain() {
  // A callback may post further callbacks (an open completing inside a callback); a few rounds
  // reach the end of any chain the tests build.
  for (int i = 0; i < 8; ++i) dispatch_sync(queue_, [] {});
}

std::vector<ScriptedRadio::Open> ScriptedRadio::opens() {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<ScriptedRadio::Write> ScriptedRadio::writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<uint32_t> ScriptedRadio::closedConnections() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<std::pair<uint32_t, double>> ScriptedRadio::classes() {
  std::lock_guard lock(mutex_);
  return classes_;
}

size_t ScriptedRadio::recordsPublished() {
  std::lock_guard lock(mutex_);
  return records_;
}

// Clears the recorded calls but neither the scripted answers nor the count behind
// recordsPublished().
void ScriptedRadio::clearRecords() {
  std::lock_guard lock(mutex_);
  opens_.clear();
  writes_.clear();
  closed_.clear();
  classes_.clear();
}

bool ScriptedRadio::start(IOBluetoothRadioEvents* events) {
  // Set before the loop, which already reports through it. startDevices is read only here, so
  // later additions need setDevice().
  events_ = events;
  for (const auto& device : startDevices) events_->deviceChanged(device);
  return true;
}

void ScriptedRadio::listen(uint16_t psm) {
  IOReturn status = kIOReturnSuccess;
  {
    std::lock_guard lock(mutex_);
    if (auto it = listenAnswers.find(psm); it != listenAnswers.end()) status = it->second;
  }
  // Reported after the lock is released, and before listen() returns.
  events_->listenResult(psm, status);
}

bool ScriptedRadio::publishServiceRecord(const NSPropertyList::Dictionary&) {
  std::lock_guard lock(mutex_);
  ++records_;
  return true;
}

IOReturn ScriptedRadio::setClassOfDevice(uint32_t classOfDevice, double seconds) {
  std::lock_guard lock(mutex_);
  classes_.emplace_back(classOfDevice, seconds);
  return kIOReturnSuccess;
}

void ScriptedRadio::openChannel(uint32_t channel, uint32_t device, uint16_t psm) {
  IOReturn status = kIOReturnSuccess;
  {
    std::lock_guard lock(mutex_);
    opens_.push_back({channel, device, psm});
    auto it = openAnswers_.find({device, psm});
    // A used-up queue stays in the map, hence the test for empty. With two answers scripted for a
    // device and psm, the first two opens take them in order and the third succeeds.
    if (it != openAnswers_.end() && !it->second.empty()) {
      status = it->second.front();
      it->second.pop_front();
    }
  }
  events_->channelOpenResult(channel, status);
}

IOReturn ScriptedRadio::write(uint32_t channel, const uint8_t* data, size_t length) {
  std::lock_guard lock(mutex_);
  // The bytes are copied because `data` belongs to the caller. The write is recorded even when the
  // scripted answer is an error.
  writes_.push_back({channel, std::vector<uint8_t>(data, data + length)});
  auto it = writeAnswers_.find(channel);
  return it == writeAnswers_.end() ? kIOReturnSuccess : it->second;
}

IOReturn ScriptedRadio::closeConnection(uint32_t device) {
  std::lock_guard lock(mutex_);
  closed_.push_back(device);
  return kIOReturnSuccess;
}
