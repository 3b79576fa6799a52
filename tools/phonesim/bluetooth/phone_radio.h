// The remote side of the simulated radio: the phones, their baseband connections and L2CAP
// channels, served to one Mac at a time on a Unix socket (protocol in
// platform/iobluetooth/backends/sim/IOBluetoothSimProtocol.h).
// Everything it sees is printed as one line on standard output.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Foundation/Foundation.h>
#include <IOKit/IOReturn.h>

class PhoneRadio {
 public:
  ~PhoneRadio();
  // Binds and listens; false (after printing why) on failure. A stale socket file is replaced.
  bool listen(const std::string& path);

  bool addDevice(const std::string& address, std::optional<std::string> name);
  bool connect(const std::string& address);
  bool disconnect(const std::string& address);
  bool openChannel(const std::string& address, uint16_t psm);
  bool closeChannel(const std::string& address, uint16_t psm);
  bool refuseOpen(const std::string& address, uint16_t psm, IOReturn status);
  void refuseListen(uint16_t psm, IOReturn status);
  bool send(const std::string& address, uint16_t psm, const std::vector<uint8_t>& bytes);

  bool waitHost(int timeoutMs);
  bool waitMacChannel(const std::string& address, uint16_t psm, int timeoutMs);
  bool waitFrames(uint64_t count, int timeoutMs);

 private:
  struct Device {
    uint32_t handle = 0;
    std::string address;
    std::optional<std::string> name;
    bool connected = false;
  };
  struct Channel {
    uint32_t id = 0;
    uint32_t device = 0;
    uint16_t psm = 0;
    bool byMac = false;
  };

  void acceptLoop();
  void serve(int fd);
  void handle(const NSJSONObject& message);
  void handleOpen(uint32_t channel, uint32_t device, uint16_t psm);
  void handleData(uint32_t channel, const std::vector<uint8_t>& bytes);
  void handleCloseConnection(uint32_t device);
  void handleRecord(const NSJSONObject& record);

  // With mutex_ held.
  Device* findAddress(const std::string& address);
  Device* findHandle(uint32_t handle);
  const Channel* newestChannel(uint32_t device, uint16_t psm) const;
  void sendDevice(const Device& device);
  void closeChannelsOf(uint32_t device);
  bool sendToHost(const NSJSONObject& message);

  std::string path_;
  int listen_fd_ = -1;
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable changed_;
  int host_fd_ = -1;  // written under mutex_
  bool host_ready_ = false;
  bool stopping_ = false;
  std::vector<Device> devices_;
  std::map<uint32_t, Channel> channels_;
  std::map<std::pair<uint32_t, uint16_t>, std::deque<IOReturn>> refusals_;
  std::map<uint16_t, IOReturn> listen_refusals_;
  uint32_t next_channel_ = 1;
  uint64_t frames_ = 0;
};

// "control", "interrupt" or a decimal PSM.
std::optional<uint16_t> ParsePsm(const std::string& text);
std::string PsmName(uint16_t psm);
