// The device's side of one adb transport connection, apart from the socket: it takes the bytes
// the adb server sent, answers the server's CNXN with its own, opens the streams the server asks
// for when the service takes them, and writes each stream's bytes as WRTE messages, one at a time
// and each only after the server's OKAY for the one before. Whatever breaks the protocol ends the
// connection (failed()); nothing the server sends is held beyond the configured bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/phonesim/adbd/message.h"
#include "tools/phonesim/stream/service.h"

namespace adbd {

// The bytes one stream carries towards the server, in pieces each due at a time.
class StreamFeed {
 public:
  enum class After { kMore, kClose, kHoldThenClose };
  struct Piece {
    std::vector<uint8_t> bytes;
    int64_t due_us = 0;  // from the start of the feed
    After after = After::kMore;
    int hold_ms = 0;  // for kHoldThenClose
  };
  virtual ~StreamFeed() = default;
  // The next piece; false when the stream has ended.
  virtual bool Next(Piece* piece) = 0;
  // The last piece has left and the server took it.
  virtual void Delivered() = 0;
  // One line on how the stream went, for the log.
  virtual std::string Summary() const = 0;
};

// What the device serves on a stream: the service names it takes, the password the client must
// write first, and the feed that follows.
class StreamService {
 public:
  virtual ~StreamService() = default;
  virtual bool AcceptsService(std::string_view name) = 0;
  virtual bool AcceptsPassword(std::string_view password) = 0;
  // Null (with `error` filled) when no feed can be made.
  virtual std::unique_ptr<StreamFeed> OpenFeed(std::string* error) = 0;
};

struct DeviceConfig {
  uint32_t version = kVersionSkipChecksum;
  uint32_t max_payload = kMaxPayloadLimit;
  size_t max_streams = 4;
  size_t max_service_name = 1024;
  std::string banner =
      "device::ro.product.name=phonesim;ro.product.model=phonesim;"
      "ro.product.device=phonesim;features=";
};

class DeviceTransport {
 public:
  DeviceTransport(const DeviceConfig& config, StreamService* service);
  ~DeviceTransport();

  // Bytes from the server. Returns how many were taken: fewer when the connection failed.
  size_t Received(const uint8_t* data, size_t size, int64_t now_us);
  // Moves the streams on: starts the pieces that are due, closes streams that are done.
  void Pump(int64_t now_us);
  // When Pump next has something to do by the clock; -1: nothing until bytes arrive.
  int64_t NextWakeUs() const;

  // Bytes for the server; the caller sends them and drops what it sent.
  std::vector<uint8_t>& output() { return output_; }
  // Log lines since the last call.
  std::vector<std::string> TakeNotes();

  bool connected() const { return connected_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  size_t open_streams() const { return streams_.size(); }
  // Streams whose feed ran to its end, whatever the end.
  int64_t finished_streams() const { return finished_streams_; }

 private:
  struct Stream;

  void Handle(const Message& m, int64_t now_us);
  void HandleConnect(const Message& m);
  void HandleOpen(const Message& m);
  void HandleWrite(const Message& m, int64_t now_us);
  void HandleReady(const Message& m);
  void HandleClose(const Message& m);
  void PumpStream(Stream* s, int64_t now_us);
  void Send(uint32_t command, uint32_t arg0, uint32_t arg1, const uint8_t* data = nullptr,
            size_t size = 0);
  void CloseStream(Stream* s, const std::string& why);
  Stream* FindStream(uint32_t local_id);
  void Fail(const std::string& why);
  void Note(const std::string& line) { notes_.push_back(line); }

  DeviceConfig config_;
  StreamService* service_;
  MessageReader reader_;
  bool connected_ = false;
  bool failed_ = false;
  std::string error_;
  uint32_t version_ = kVersionMin;
  uint32_t peer_max_payload_ = kMaxPayloadV1;
  uint32_t next_local_id_ = 1;
  std::vector<std::unique_ptr<Stream>> streams_;
  int64_t finished_streams_ = 0;
  std::vector<uint8_t> output_;
  std::vector<std::string> notes_;
};

}  // namespace adbd
