// The BlueZ backend's state and its methods, shared by the files that implement them:
// BlueZBackend.cc (the seam, the loop thread, start-up), BlueZDevices.cc (adapter, devices,
// bluetoothd's signals), BlueZProfiles.cc (registration and the Profile1 calls), BlueZReturn.cc
// (bluetoothd or its adapter going away and coming back) and BlueZChannels.cc (L2CAP channels).
// Everything but the public calls runs on the loop thread.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/SystemLog.h"
#include "platform/iobluetooth/backends/bluez/BlueZBackend.h"
#include "platform/iobluetooth/backends/bluez/BlueZDBusValue.h"

namespace bluez {

inline constexpr const char* kBlueZ = "org.bluez";
inline constexpr const char* kHIDUUID = "00001124-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kProfilePathPrefix = "/org/tolmer/iobluetooth/psm";
inline constexpr uint64_t kCallTimeoutUsec = 10 * 1000 * 1000;
// How long bluetoothd has to publish a registered profile in Adapter1.UUIDs.
inline constexpr uint64_t kPublishWaitUsec = 3 * 1000 * 1000;
// An outgoing channel that has not connected by then has failed (the radio stops waiting at 10 s).
inline constexpr uint64_t kConnectTimeoutUsec = 9 * 1000 * 1000;
inline constexpr size_t kMaxReceive = 65536;
inline constexpr uint32_t kMaxRemoteChannel = 0x7FFFFFFF;

inline void Log(const std::string& text) { NSLog("bluetooth: %s", text.c_str()); }

inline std::string ErrorText(const sd_bus_error& error, int r) {
  if (error.name != nullptr) {
    return std::string(error.name) + (error.message ? std::string(": ") + error.message : "");
  }
  return std::strerror(r < 0 ? -r : r);
}

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace bluez

class BlueZBackend final : public IOBluetoothBackend {
 public:
  explicit BlueZBackend(std::unique_ptr<BlueZL2CAPConnector> connector)
      : connector_(std::move(connector)) {}
  ~BlueZBackend() override;

  bool start(IOBluetoothRadioEvents* events) override;

  void listen(uint16_t psm) override;

  bool publishServiceRecord(const NSPropertyList::Dictionary& dictionary) override;

  IOReturn setClassOfDevice(uint32_t classOfDevice, double seconds) override;

  void openChannel(uint32_t channel, uint32_t device, uint16_t psm) override;

  IOReturn write(uint32_t channel, const uint8_t* data, size_t length) override;

  IOReturn closeConnection(uint32_t device) override;

 private:
  struct Device {
    std::string path;
    std::string address;  // BlueZ's form
    IOBluetoothRemoteDevice info;
  };
  struct Channel {
    int fd = -1;
    uint32_t device = 0;
    uint16_t psm = 0;
    bool incoming = false;
    bool connecting = false;
    sd_event_source* source = nullptr;
    sd_event_source* timer = nullptr;  // while connecting
  };
  struct Profile {
    enum State { Pending, Registered, Failed };
    State state = Pending;
    IOReturn status = kIOReturnSuccess;
    std::string uuid;
    std::string path;
    std::optional<std::string> xml;  // the record, for the profile that carries one
    bool wanted = false;             // registered once: registered again after a return
    sd_bus_slot* slot = nullptr;
    sd_event_source* timer = nullptr;
    std::vector<std::function<void(IOReturn)>> waiting;
  };

  // ---- the loop thread ---------------------------------------------------------------------

  void loop();

  void post(std::function<void()> task);

  template <class F>
  IOReturn callSync(F f) {
    auto done = std::make_shared<std::promise<IOReturn>>();
    std::future<IOReturn> result = done->get_future();
    post([this, f, done] { done->set_value(gone_ ? kIOReturnNotAttached : f()); });
    return result.get();
  }

  static int onTasks(sd_event_source*, int fd, uint32_t, void* userdata);

  // ---- start-up ------------------------------------------------------------------------------

  bool findBlueZ();

  bool watchSignals();

  // Takes the adapter and the devices from bluetoothd's object list; false without an adapter.
  bool loadObjects();

  void adoptAdapter(const std::string& path, const BlueZDBusValue& properties);

  // ---- adapter and devices -------------------------------------------------------------------

  void updateAdapter(const BlueZAdapterProperties& p);

  void deviceProperties(const std::string& path, const BlueZDBusValue& dictionary);

  // A device bluetoothd names before announcing it (a NewConnection can overtake the signal).
  uint32_t deviceFor(const std::string& path);

  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*);

  void signal(sd_bus_message* m);

  IOReturn applyClass(uint32_t classOfDevice, double seconds);

  // ---- profiles ------------------------------------------------------------------------------

  static const sd_bus_vtable* profileVtable();

  void registerProfile(uint16_t psm, const std::string& uuid, const std::optional<std::string>& xml,
                       std::function<void(IOReturn)> done);

  // RegisterProfile for a profile already in profiles_; the answer goes to its waiting list.
  void sendRegister(uint16_t psm);

  bool published(const std::string& uuid) const;

  void checkPublished();

  static int onPublishTimeout(sd_event_source* source, uint64_t, void* userdata);

  void finish(uint16_t psm, IOReturn status);

  // Which profile a call reached, after checking that bluetoothd made it.
  Profile* caller(sd_bus_message* m, uint16_t* psm, sd_bus_error* error);

  static int onRelease(sd_bus_message* m, void* userdata, sd_bus_error* error);

  static int onNewConnection(sd_bus_message* m, void* userdata, sd_bus_error* error);

  static int onRequestDisconnection(sd_bus_message* m, void* userdata, sd_bus_error* error);

  // ---- channels ------------------------------------------------------------------------------

  bool addChannel(uint32_t id, Channel channel, uint32_t events);

  void startOpen(uint32_t id, uint32_t device, uint16_t psm);

  static int onConnectTimeout(sd_event_source* source, uint64_t, void* userdata);

  static int onChannel(sd_event_source* source, int fd, uint32_t revents, void* userdata);

  void channelReady(uint32_t id, Channel& c, uint32_t revents);

  void closeChannel(uint32_t id);

  void closeFd(Channel& c);

  // ---- going away and coming back ----------------------------------------------------------

  // bluetoothd left the bus or its adapter went away: everything open ends, the radio is lost.
  void goAway();

  // The bus itself is gone: lost for good.
  void lose();

  // bluetoothd has a new owner on the bus.
  void comeBack();

  // Every profile registered before, registered again with the same checks as at start.
  void reregister();

  void restored(bool ok);

  // A channel bluetoothd hands over while the profiles are being registered again waits, its fd
  // unwatched, until the radio is back.
  void deferChannel(uint32_t id);

  std::unique_ptr<BlueZL2CAPConnector> connector_;
  IOBluetoothRadioEvents* events_ = nullptr;
  sd_bus* bus_ = nullptr;
  sd_event* event_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  bool loop_ended_ = false;  // guarded by tasks_mutex_
  int tasks_fd_ = -1;
  sd_event_source* tasks_source_ = nullptr;

  // Written by the loop thread; read wherever a task runs.
  std::atomic<bool> gone_{false};
  // Loop thread only.
  bool away_ = false;       // bluetoothd or the adapter is gone, or not registered again yet
  bool restoring_ = false;  // registering again
  uint64_t epoch_ = 0;      // counts departures, so that a stale answer is recognised
  std::vector<uint32_t> deferred_;
  std::string owner_;
  std::string adapter_;
  bool powered_ = true;
  uint32_t class_ = 0;
  std::vector<std::string> uuids_;
  std::vector<sd_bus_slot*> matches_;
  std::map<std::string, uint32_t> handles_;
  std::map<uint32_t, Device> devices_;
  uint32_t next_device_ = 1;
  std::map<uint16_t, Profile> profiles_;
  std::map<uint32_t, Channel> channels_;
  uint32_t next_remote_ = 1;

  // Open channels' fds for write() from any thread.
  std::mutex fds_mutex_;
  std::map<uint32_t, int> fds_;
};
