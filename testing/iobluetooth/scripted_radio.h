// An in-process radio for unit tests: devices and remote channels appear when the test says so,
// the Mac's opens and writes are answered from a script and recorded, and callbacks run on a
// queue the test can drain.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/iobluetooth/IOBluetoothBackend.h"

class ScriptedRadio final : public IOBluetoothBackend {
 public:
  struct Open {
    uint32_t channel;
    uint32_t device;
    uint16_t psm;
  };
  struct Write {
    uint32_t channel;
    std::vector<uint8_t> bytes;
  };

  // ---- what the test scripts (before or while the code under test runs)
  std::vector<IOBluetoothRemoteDevice> startDevices;
  bool watchConnectionsAnswer = true;
  std::map<uint16_t, IOReturn> listenAnswers;  // default: success

  // Answers for the Mac's next opens of (device, psm), oldest first; default: success.
  void answerOpen(uint32_t device, uint16_t psm, IOReturn status);
  // Answer for every write on `channel` from now on.
  void answerWrites(uint32_t channel, IOReturn status);

  // ---- the radio's side
  void setDevice(const IOBluetoothRemoteDevice& device);
  void remoteOpens(uint32_t channel, uint32_t device, uint16_t psm);
  void remoteSends(uint32_t channel, const std::vector<uint8_t>& bytes);
  void remoteCloses(uint32_t channel);
  void loseRadio();
  void restoreRadio();

  // Runs every callback posted so far (and those they post in turn, up to a bound).
  void drain();

  // ---- what the code under test did
  std::vector<Open> opens();
  std::vector<Write> writes();
  std::vector<uint32_t> closedConnections();
  std::vector<std::pair<uint32_t, double>> classes();
  size_t recordsPublished();
  void clearRecords();

  // IOBluetoothBackend
  bool start(IOBluetoothRadioEvents* events) override;
  dispatch_queue_t callbackQueue() override { return queue_; }
  bool watchConnections() override { return watchConnectionsAnswer; }
  void listen(uint16_t psm) override;
  bool publishServiceRecord(const NSPropertyList::Dictionary& record) override;
  IOReturn setClassOfDevice(uint32_t classOfDevice, double seconds) override;
  void openChannel(uint32_t channel, uint32_t device, uint16_t psm) override;
  IOReturn write(uint32_t channel, const uint8_t* data, size_t length) override;
  IOReturn closeConnection(uint32_t device) override;

 private:
  dispatch_queue_t queue_ = dispatch_queue_create("test-callbacks", nullptr);
  IOBluetoothRadioEvents* events_ = nullptr;
  std::mutex mutex_;
  std::map<std::pair<uint32_t, uint16_t>, std::deque<IOReturn>> openAnswers_;
  std::map<uint32_t, IOReturn> writeAnswers_;
  std::vector<Open> opens_;
  std::vector<Write> writes_;
  std::vector<uint32_t> closed_;
  std::vector<std::pair<uint32_t, double>> classes_;
  size_t records_ = 0;
};
