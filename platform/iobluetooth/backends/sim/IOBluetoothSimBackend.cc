// The simulated radio: the remote devices live in a peer program listening on a Unix socket.
// The wire protocol is described in IOBluetoothSimProtocol.h.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/foundation/SystemLog.h"
#include "platform/iobluetooth/IOBluetoothBackend.h"
#include "platform/iobluetooth/IOBluetoothSDPDataElement.h"
#include "platform/iobluetooth/backends/sim/IOBluetoothSimDelivery.h"
#include "platform/iobluetooth/backends/sim/IOBluetoothSimProtocol.h"

namespace {

// Limits how long start() blocks on a peer that accepts the connection but never gets ready.
constexpr auto kHelloTimeout = std::chrono::seconds(10);

// Requests are written as one line each on the calling thread, while a reader thread turns the
// peer's lines into events. write_mutex_ keeps outgoing lines whole and mutex_ guards state_, so a
// slow write does not hold up a state change. start() has to come first, since it sets the events
// and the socket that the other calls use.
class SimBackend final : public IOBluetoothBackend {
 public:
  explicit SimBackend(std::string path) : path_(std::move(path)) {}

  // The order matters: shutdown() wakes a reader blocked on the socket so that join() can return,
  // and the descriptor is closed only when no thread uses it any more.
  ~SimBackend() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Returns true only once the peer has reported ready. After a failure the socket and the reader
  // may still exist; the destructor cleans them up.
  bool start(IOBluetoothRadioEvents* events) override {
    events_ = events;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    if (!send({{"op", "hello"}})) return false;
    // events_ and fd_ are set before the thread starts, because it uses both without a lock. An
    // answer to the hello that comes earlier waits in the socket.
    reader_ = std::thread([this] { readLoop(); });
    std::unique_lock lock(mutex_);
    // Testing the state covers an answer that came before the wait began. A lost peer sets Gone
    // and ends the wait early, while a timeout leaves Waiting; both make start() return false.
    hello_done_.wait_for(lock, kHelloTimeout, [&] { return state_ != State::Waiting; });
    return state_ == State::Ready;
  }

  // The result normally arrives later through the reader thread. If the request cannot be sent, it
  // is reported from inside this call, on the caller's thread.
  void listen(uint16_t psm) override {
    if (!send({{"op", "listen"}, {"psm", psm}})) events_->listenResult(psm, kIOReturnNotAttached);
  }

  // True means that the record was converted and sent, not that the peer accepted it.
  bool publishServiceRecord(const NSPropertyList::Dictionary& dictionary) override {
    std::string error;
    auto record = IOBluetoothSDPRecordFromDictionary(dictionary, &error);
    if (!record) {
      NSLog("bluetooth: the service record cannot be published: %s", error.c_str());
      return false;
    }
    std::vector<uint8_t> wire = IOBluetoothSDPEncodeRecord(*record);
    return send({{"op", "sdp"}, {"record", SimHexEncode(wire.data(), wire.size())}});
  }

  IOReturn setClassOfDevice(uint32_t classOfDevice, double seconds) override {
    return send({{"op", "class"}, {"class", classOfDevice}, {"seconds", seconds}})
               ? kIOReturnSuccess
               : kIOReturnNotAttached;
  }

  void openChannel(uint32_t channel, uint32_t device, uint16_t psm) override {
    if (!send({{"op", "open"}, {"channel", channel}, {"device", device}, {"psm", psm}})) {
      events_->channelOpenResult(channel, kIOReturnNotAttached);
    }
  }

  // Success means that the line was written to the peer, not that the device received the data.
  IOReturn write(uint32_t channel, const uint8_t* data, size_t length) override {
    return send({{"op", "data"}, {"channel", channel}, {"data", SimHexEncode(data, length)}})
               ? kIOReturnSuccess
               : kIOReturnNotAttached;
  }

  IOReturn closeConnection(uint32_t device) override {
    return send({{"op", "closeConnection"}, {"device", device}}) ? kIOReturnSuccess
                                                                 : kIOReturnNotAttached;
  }

 private:
  enum class State { Waiting, Ready, Gone };

  bool send(const NSJSONObject& message) {
    std::string line = SimSerialize(message);
    line.push_back('\n');
    // Held for the whole write, so lines from different threads cannot mix.
    std::lock_guard lock(write_mutex_);
    return SimWriteAll(fd_, line);
  }

  void setState(State state) {
    std::lock_guard lock(mutex_);
    // Ready is accepted only while waiting, but Gone always, so a late ready message cannot bring
    // back a lost radio.
    if (state_ == State::Waiting || state == State::Gone) state_ = state;
    hello_done_.notify_all();
  }

  // Runs until the connection ends or a line cannot be parsed, then reports the loss. The shutdown
  // in the destructor ends it the same way, so radioLost() is called then too and the events
  // object must still exist.
  void readLoop() {
    SimLineReader reader(fd_);
    std::string line;
    while (reader.next(&line) == SimLineReader::Result::Line) {
      auto message = SimParseMessage(line);
      if (!message) break;  // a peer that speaks garbage is a lost radio
      handle(*message);
    }
    setState(State::Gone);
    events_->radioLost();
  }

  void handle(const NSJSONObject& m) {
    // The other messages reach events_ inside SimDeliverMessage(), so those callbacks run on the
    // reader thread.
    if (SimDeliverMessage(m, events_) == SimMessageKind::Ready) setState(State::Ready);
  }

  const std::string path_;
  int fd_ = -1;
  IOBluetoothRadioEvents* events_ = nullptr;
  std::thread reader_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable hello_done_;
  State state_ = State::Waiting;
};

}  // namespace

// Only stores the path; the connection is made in start().
std::unique_ptr<IOBluetoothBackend> IOBluetoothMakeSimBackend(const std::string& socketPath) {
  return std::make_unique<SimBackend>(socketPath);
}
