/*
 * Plays the phone side of a simulated Bluetooth link, answering one host over a Unix socket while
 * a script drives the same state from another thread. The acceptor thread reads a line, parses it
 * and dispatches it by its op. Script commands change the same devices, channels and queued
 * refusals and write to the same socket, so one mutex covers both the state and the writes. The
 * wait methods sleep on a condition variable that the host-side handlers signal. Devices can be
 * added before a host arrives, because its hello replays the whole list; opening a channel from
 * the phone needs that hello first.
 */
#include "tools/phonesim/bluetooth/phone_radio.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/iobluetooth/backends/sim/IOBluetoothSimProtocol.h"
#include "tools/phonesim/bluetooth/frame_text.h"
#include "tools/phonesim/bluetooth/hid_descriptor.h"

namespace {

constexpr uint16_t kControl = 17;
constexpr uint16_t kInterrupt = 19;

// Fixed width keeps log lines comparable: status 0 prints as 0x00000000. The text needs 11 bytes
// with its terminator, so 16 is enough.
std::string Code(IOReturn status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", static_cast<uint32_t>(status));
  return text;
}

}  // namespace

// Base 0 lets strtoul pick the radix from the prefix, so "17" and "0x11" both give 17, while "021"
// is read as octal and also gives 17.
std::optional<uint16_t> ParsePsm(const std::string& text) {
  if (text == "control") return kControl;
  if (text == "interrupt") return kInterrupt;
  char* end = nullptr;
  // strtoul sets errno only on failure, so an old value would otherwise reject a good number.
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  // Empty text needs its own test because strtoul stops at the terminator there, just as after a
  // full parse. Trailing characters fail on *end, and "70000" or a wrapped "-1" fails on the
  // 16-bit limit.
  if (text.empty() || *end != '\0' || errno != 0 || v > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// For log output; a name such as "psm25" is not accepted back by ParsePsm, which wants the bare
// number.
std::string PsmName(uint16_t psm) {
  if (psm == kControl) return "control";
  if (psm == kInterrupt) return "interrupt";
  return "psm" + std::to_string(psm);
}

// The lock is released before the join, since serve() takes the same mutex to finish. Descriptors
// are shut down first and closed only after the thread is gone, so it can't be left using a number
// that has been reused.
PhoneRadio::~PhoneRadio() {
  // Wake the acceptor (and the connection it serves) and wait for it before the state goes.
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex together with the host_fd_ check: a connection is either already
    // published here and gets shut down, or its thread sees the flag and closes it.
    stopping_ = true;
    if (host_fd_ >= 0) ::shutdown(host_fd_, SHUT_RDWR);
  }
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

// A failure after socket() leaves listen_fd_ set; the destructor closes it.
bool PhoneRadio::listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict size limit leaves room for the terminating zero that the memcpy below copies along
  // with the path.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    NSWriteLine("error socket path too long or empty: " + path);
    return false;
  }
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link is refused even when it points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    // Replace a socket left behind by an earlier run, but never any other file.
    if (!S_ISSOCK(st.st_mode)) {
      NSWriteLine("error not a socket: " + path);
      return false;
    }
    ::unlink(path.c_str());
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 4) != 0) {
    NSWriteLine("error cannot listen on " + path + ": " + std::strerror(errno));
    return false;
  }
  // Stored only after bind and listen succeed, because the destructor unlinks whatever path_
  // names.
  path_ = path;
  // Started last, since the thread reads listen_fd_ without the lock.
  acceptor_ = std::thread([this] { acceptLoop(); });
  NSWriteLine("listening " + path);
  return true;
}

void PhoneRadio::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a client that gave up while queued, says nothing about the
      // listening socket, so accepting goes on. Other errors end the thread, including the one
      // caused by the destructor's shutdown.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
    }
    serve(fd);  // one Mac at a time; the next waits in the backlog
  }
}

// Owns fd and closes it on each way out. Blocks the acceptor thread for the life of the
// connection.
void PhoneRadio::serve(int fd) {
  {
    std::lock_guard lock(mutex_);
    // Checked again because the destructor may have run since acceptLoop looked. It would have
    // found host_fd_ still at -1 and shut nothing down, so reading here could block its join
    // forever.
    if (stopping_) {
      ::close(fd);
      return;
    }
    host_fd_ = fd;
  }
  SimLineReader reader(fd);
  std::string line;
  SimLineReader::Result result;
  // Ends on any result other than a line. A malformed message also drops the whole connection
  // instead of being skipped.
  while ((result = reader.next(&line)) == SimLineReader::Result::Line) {
    auto message = SimParseMessage(line);
    if (!message) {
      NSWriteLine("error bad message from host, dropping it");
      break;
    }
    handle(*message);
  }
  // Held through the close, so no other thread can write to or shut down the descriptor once its
  // number is free for reuse.
  std::lock_guard lock(mutex_);
  host_fd_ = -1;
  host_ready_ = false;
  // Channels end with the connection. Devices, their connected flags, pending refusals, the frame
  // count and the next channel id carry over to the next host.
  channels_.clear();
  ::close(fd);
  NSWriteLine("host disconnected");
  changed_.notify_all();
}

// Call with mutex_ held, which also stops lines from two threads from mixing. Each message is one
// line of text; with no host connected nothing is written and the result is false.
bool PhoneRadio::sendToHost(const NSJSONObject& message) {
  if (host_fd_ < 0) return false;
  std::string line = SimSerialize(message);
  line.push_back('\n');
  return SimWriteAll(host_fd_, line);
}

// The pointer goes into the devices_ vector and may dangle after addDevice appends, so use it only
// while the lock is held.
PhoneRadio::Device* PhoneRadio::findAddress(const std::string& address) {
  for (auto& d : devices_) {
    if (d.address == address) return &d;
  }
  return nullptr;
}

PhoneRadio::Device* PhoneRadio::findHandle(uint32_t handle) {
  for (auto& d : devices_) {
    if (d.handle == handle) return &d;
  }
  return nullptr;
}

// Returns the match with the highest id, or null. With channels 2 and 5 both open on the same
// device and PSM, the result is 5.
const PhoneRadio::Channel* PhoneRadio::newestChannel(uint32_t device, uint16_t psm) const {
  const Channel* newest = nullptr;
  for (const auto& [id, c] : channels_) {
    if (c.device == device && c.psm == psm) newest = &c;  // map order: Mac ids sort last
  }
  return newest;
}

void PhoneRadio::sendDevice(const Device& d) {
  NSJSONObject m{{"op", "device"},
                 {"device", d.handle},
                 {"address", d.address},
                 {"paired", true},
                 {"connected", d.connected}};
  // The key is left out for a device without a name, rather than sent empty.
  if (d.name) m["name"] = *d.name;
  sendToHost(m);
}

// Tells the host about each channel before dropping it. erase() returns the following entry, which
// keeps the loop valid while the map shrinks.
void PhoneRadio::closeChannelsOf(uint32_t device) {
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second.device == device) {
      sendToHost({{"op", "closed"}, {"channel", it->first}});
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Requests from the Mac --------------------------------------------------------------------

void PhoneRadio::handle(const NSJSONObject& m) {
  std::string op = m.find("op")->get<std::string>();
  if (op == "hello") {
    std::lock_guard lock(mutex_);
    // The device list goes out before "ready", and the lock keeps a script's update from slipping
    // in between.
    for (const auto& d : devices_) sendDevice(d);
    sendToHost({{"op", "ready"}});
    host_ready_ = true;
    NSWriteLine("host connected");
    changed_.notify_all();
  } else if (op == "listen") {
    auto psm = SimGetU32(m, "psm");
    if (!psm || *psm > 0xFFFF) return;
    std::lock_guard lock(mutex_);
    // Unlike refused opens, a refused listen is not used up: the status applies to each later
    // listen on that PSM.
    auto it = listen_refusals_.find(static_cast<uint16_t>(*psm));
    IOReturn status = it == listen_refusals_.end() ? kIOReturnSuccess : it->second;
    sendToHost({{"op", "listening"}, {"psm", *psm}, {"status", status}});
    NSWriteLine("listen psm=" + std::to_string(*psm) + " status=" + Code(status));
  } else if (op == "sdp") {
    auto it = m.find("record");
    if (it != m.end()) handleRecord(*it);
  } else if (op == "class") {
    auto cls = SimGetU32(m, "class");
    auto seconds = SimGetNumber(m, "seconds");
    if (!cls || !seconds) return;
    char text[96];
    std::snprintf(text, sizeof(text), "class-of-device 0x%06x seconds=%g", *cls, *seconds);
    NSWriteLine(text);
  } else if (op == "open") {
    auto channel = SimGetU32(m, "channel");
    auto device = SimGetU32(m, "device");
    auto psm = SimGetU32(m, "psm");
    if (channel && device && psm && *psm <= 0xFFFF) {
      handleOpen(*channel, *device, static_cast<uint16_t>(*psm));
    }
  } else if (op == "data") {
    auto channel = SimGetU32(m, "channel");
    auto text = SimGetString(m, "data");
    if (!channel || !text) return;
    auto bytes = SimHexDecode(*text);
    if (bytes) handleData(*channel, *bytes);
  } else if (op == "closeConnection") {
    auto device = SimGetU32(m, "device");
    if (device) handleCloseConnection(*device);
  }
}

// Answers a host's open request with the host's own channel id. Each open takes one status from
// the queue for that device and PSM: after two refuseOpen calls, the first two opens fail and the
// third is accepted.
void PhoneRadio::handleOpen(uint32_t channel, uint32_t device, uint16_t psm) {
  std::lock_guard lock(mutex_);
  Device* d = findHandle(device);
  IOReturn status = kIOReturnSuccess;
  if (d == nullptr) {
    status = kIOReturnNoDevice;
  } else if (auto it = refusals_.find({device, psm});
             it != refusals_.end() && !it->second.empty()) {
    // A queued kIOReturnSuccess is also consumed and lets this open through, so it can place a
    // success between two refusals.
    status = it->second.front();
    it->second.pop_front();
  }
  std::string who = d ? d->address : "device" + std::to_string(device);
  if (status == kIOReturnSuccess) {
    if (!d->connected) {
      // Opening a channel pages the phone first.
      d->connected = true;
      // The host hears that the device is connected before it hears that the channel is open.
      sendDevice(*d);
      NSWriteLine("device " + d->address + " connected by=mac");
    }
    channels_[channel] = Channel{channel, device, psm, true};
  }
  sendToHost({{"op", "opened"}, {"channel", channel}, {"status", status}});
  NSWriteLine("channel-open " + who + " " + PsmName(psm) + " by=mac id=" + std::to_string(channel) +
              (status == kIOReturnSuccess ? " accepted" : " refused=" + Code(status)));
  changed_.notify_all();
}

// Logs and counts one frame. Data on a channel that is not open is reported but not counted, so it
// can't satisfy waitFrames().
void PhoneRadio::handleData(uint32_t channel, const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) {
    NSWriteLine("error data on unknown channel " + std::to_string(channel));
    return;
  }
  const Device* d = findHandle(it->second.device);
  uint16_t psm = it->second.psm;
  // Every PSM other than control is described as an interrupt frame.
  std::string text = psm == kControl ? DescribeControlFrame(bytes) : DescribeInterruptFrame(bytes);
  NSWriteLine("frame " + (d ? d->address : std::string("?")) + " " + PsmName(psm) + " " + text);
  ++frames_;
  changed_.notify_all();
}

// Channels are reported closed first, then the device as disconnected.
void PhoneRadio::handleCloseConnection(uint32_t device) {
  std::lock_guard lock(mutex_);
  Device* d = findHandle(device);
  if (d == nullptr) return;
  closeChannelsOf(device);
  d->connected = false;
  sendDevice(*d);
  NSWriteLine("device " + d->address + " disconnected by=mac");
  changed_.notify_all();
}

// Decodes and prints a record without storing it; no member state is used, so no lock is taken.
void PhoneRadio::handleRecord(const NSJSONObject& record) {
  // The record arrives as SDP sends it, an encoded attribute list; read it as a phone would.
  auto bytes = record.is_string() ? SimHexDecode(record.get<std::string>()) : std::nullopt;
  if (!bytes) {
    NSWriteLine("sdp-record error not hex");
    return;
  }
  std::string error;
  auto attributes = IOBluetoothSDPDecodeRecord(bytes->data(), bytes->size(), &error);
  if (!attributes) {
    NSWriteLine("sdp-record error " + error);
    return;
  }
  using Element = IOBluetoothSDPDataElement;
  // Compares in big-endian order: 0x0100 matches the bytes 01 00. Only the two-byte form matches,
  // not a longer UUID.
  auto isUuid16 = [](const Element& e, uint16_t value) {
    return e.type == Element::kUUID &&
           e.bytes ==
               std::vector<uint8_t>{static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  };
  // PSMs: protocol descriptor lists hold (L2CAP uuid 0x0100, uint16 psm) sequences.
  std::string psms;
  // A std::function because the lambda calls itself: lists may be nested to any depth. A matching
  // pair ends the descent on its branch. PSM bytes 00 11 give 17, and several PSMs are joined as
  // "17,19".
  std::function<void(const Element&)> findPsms = [&](const Element& e) {
    if (e.type != Element::kSequence) return;
    if (e.elements.size() >= 2 && isUuid16(e.elements[0], 0x0100) &&
        e.elements[1].type == Element::kUnsignedInt && e.elements[1].bytes.size() == 2) {
      int psm = (e.elements[1].bytes[0] << 8) | e.elements[1].bytes[1];
      psms += (psms.empty() ? "" : ",") + std::to_string(psm);
      return;
    }
    for (const Element& child : e.elements) findPsms(child);
  };
  for (uint16_t id : {0x0004, 0x000D}) {
    if (attributes->count(id)) findPsms(attributes->at(id));
  }
  // The report descriptor: HIDDescriptorList = seq(seq(uint8 0x22, text)).
  std::string reports = "none";
  if (attributes->count(0x0206)) {
    for (const Element& entry : attributes->at(0x0206).elements) {
      if (entry.elements.size() < 2 || entry.elements[1].type != Element::kString) continue;
      auto parsed = ParseHidReportDescriptor(entry.elements[1].bytes, &error);
      if (!parsed) {
        reports = "error:" + error;
        continue;
      }
      reports.clear();
      for (const auto& [id, layout] : *parsed) {
        if (!reports.empty()) reports += ",";
        // For example, 64 input bits under id 1 print as "1:9bytes": eight bytes of fields and one
        // more.
        reports += std::to_string(id) + ":" + std::to_string(layout.inputBits / 8 + 1) + "bytes";
      }
    }
  }
  NSWriteLine("sdp-record attributes=" + std::to_string(attributes->size()) +
              " psms=" + (psms.empty() ? std::string("none") : psms) + " reports=" + reports);
  char id[8];
  for (const auto& [attribute, value] : *attributes) {
    std::snprintf(id, sizeof(id), "0x%04x", attribute);
    NSWriteLine(std::string("sdp-attribute ") + id + " " + IOBluetoothSDPDescribe(value));
  }
}

// ---- Commands from the script -------------------------------------------------------------------

bool PhoneRadio::addDevice(const std::string& address, std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  Device* d = findAddress(address);
  if (d == nullptr) {
    // Devices are never removed, so size plus one gives unique handles, starting at 1.
    devices_.push_back(Device{static_cast<uint32_t>(devices_.size() + 1), address, name, false});
    d = &devices_.back();
  }
  d->name = std::move(name);
  if (host_ready_) sendDevice(*d);
  return true;
}

bool PhoneRadio::connect(const std::string& address) {
  std::lock_guard lock(mutex_);
  Device* d = findAddress(address);
  if (d == nullptr) return false;
  d->connected = true;
  if (host_ready_) sendDevice(*d);
  return true;
}

bool PhoneRadio::disconnect(const std::string& address) {
  std::lock_guard lock(mutex_);
  Device* d = findAddress(address);
  if (d == nullptr) return false;
  closeChannelsOf(d->handle);
  d->connected = false;
  if (host_ready_) sendDevice(*d);
  return true;
}

// Fails until the host has said hello. The channel is recorded as not opened by the Mac, so
// waitMacChannel() ignores it.
bool PhoneRadio::openChannel(const std::string& address, uint16_t psm) {
  std::lock_guard lock(mutex_);
  Device* d = findAddress(address);
  if (d == nullptr || !host_ready_) return false;
  uint32_t id = next_channel_++;
  channels_[id] = Channel{id, d->handle, psm, false};
  sendToHost({{"op", "incoming"}, {"channel", id}, {"device", d->handle}, {"psm", psm}});
  NSWriteLine("channel-open " + address + " " + PsmName(psm) +
              " by=phone id=" + std::to_string(id));
  return true;
}

bool PhoneRadio::closeChannel(const std::string& address, uint16_t psm) {
  std::lock_guard lock(mutex_);
  Device* d = findAddress(address);
  if (d == nullptr) return false;
  const Channel* c = newestChannel(d->handle, psm);
  if (c == nullptr) return false;
  // Copied first, because c points into the map entry that the next line erases.
  uint32_t id = c->id;
  channels_.erase(id);
  sendToHost({{"op", "closed"}, {"channel", id}});
  NSWriteLine("channel-closed " + address + " " + PsmName(psm) + " id=" + std::to_string(id));
  return true;
}

// Calls add up in order, one refused open each. The queue belongs to the device handle, so the
// address must have been added already.
bool PhoneRadio::refuseOpen(const std::string& address, uint16_t psm, IOReturn status) {
  std::lock_guard lock(mutex_);
  Device* d = findAddress(address);
  if (d == nullptr) return false;
  refusals_[{d->handle, psm}].push_back(status);
  return true;
}

void PhoneRadio::refuseListen(uint16_t psm, IOReturn status) {
  std::lock_guard lock(mutex_);
  listen_refusals_[psm] = status;
}

// Uses the newest channel on that PSM, whichever side opened it. True means such a channel
// existed; the outcome of the socket write is not part of the result.
bool PhoneRadio::send(const std::string& address, uint16_t psm, const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  Device* d = findAddress(address);
  if (d == nullptr) return false;
  const Channel* c = newestChannel(d->handle, psm);
  if (c == nullptr) return false;
  sendToHost(
      {{"op", "data"}, {"channel", c->id}, {"data", SimHexEncode(bytes.data(), bytes.size())}});
  NSWriteLine("sent " + address + " " + PsmName(psm) +
              " hex=" + SimHexEncode(bytes.data(), bytes.size()));
  return true;
}

// Like the other waits, returns at once if the condition already holds and false on timeout. The
// predicate also covers spurious wakeups.
bool PhoneRadio::waitHost(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return host_ready_; });
}

// Looks at channels open now, so one that was opened and closed again before the check does not
// count.
bool PhoneRadio::waitMacChannel(const std::string& address, uint16_t psm, int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    Device* d = findAddress(address);
    if (d == nullptr) return false;
    for (const auto& [id, c] : channels_) {
      if (c.device == d->handle && c.psm == psm && c.byMac) return true;
    }
    return false;
  });
}

// The count is a running total since construction, not since the call: after 3 frames, waiting for
// two more means passing 5.
bool PhoneRadio::waitFrames(uint64_t count, int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return frames_ >= count; });
}
