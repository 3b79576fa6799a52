// Messages of the adb transport between the adb server and a device: a header of six
// little-endian 32-bit words (command, arg0, arg1, payload length, checksum, magic = command ^
// 0xffffffff), then the payload. Below version 0x01000001 the checksum is the sum of the payload's
// bytes; from that version on it is 0 and not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace adbd {

inline constexpr uint32_t kCommandSync = 0x434e5953;  // "SYNC"
inline constexpr uint32_t kCommandCnxn = 0x4e584e43;  // "CNXN"
inline constexpr uint32_t kCommandAuth = 0x48545541;  // "AUTH"
inline constexpr uint32_t kCommandOpen = 0x4e45504f;  // "OPEN"
inline constexpr uint32_t kCommandOkay = 0x59414b4f;  // "OKAY"
inline constexpr uint32_t kCommandClse = 0x45534c43;  // "CLSE"
inline constexpr uint32_t kCommandWrte = 0x45545257;  // "WRTE"
inline constexpr uint32_t kCommandStls = 0x534c5453;  // "STLS"

inline constexpr uint32_t kVersionMin = 0x01000000;
inline constexpr uint32_t kVersionSkipChecksum = 0x01000001;
inline constexpr size_t kHeaderSize = 24;
// What adb itself sends at most, and what every peer takes before it knows better.
inline constexpr uint32_t kMaxPayloadV1 = 4096;
inline constexpr uint32_t kMaxPayloadLimit = 1024 * 1024;

struct Message {
  uint32_t command = 0;
  uint32_t arg0 = 0;
  uint32_t arg1 = 0;
  std::vector<uint8_t> payload;
};

uint32_t PayloadChecksum(const uint8_t* data, size_t size);
// The four letters of a command, or its number in hex when it is not printable.
std::string CommandName(uint32_t command);
// Appends the message's bytes to `out`, with the checksum when `checksum` is set.
void EncodeMessage(const Message& message, bool checksum, std::vector<uint8_t>* out);

// Cuts messages out of the bytes of a connection, checking each header before its payload is
// read, so that no more than `max_payload` bytes are ever held for one message.
class MessageReader {
 public:
  enum class Result { kMore, kMessage, kError };

  explicit MessageReader(uint32_t max_payload) : max_payload_(max_payload) {}
  // Whether payloads must carry their checksum (the version in use is below 0x01000001).
  void set_check_checksum(bool check) { check_checksum_ = check; }
  // Takes bytes from `data` up to the end of one message and says how many in `used`. On
  // kMessage the message is message() until the next call; on kError error() says why, and the
  // reader takes nothing more.
  Result Take(const uint8_t* data, size_t size, size_t* used);
  const Message& message() const { return message_; }
  const std::string& error() const { return error_; }

 private:
  Result CheckHeader();

  uint32_t max_payload_;
  bool check_checksum_ = true;
  uint8_t header_[kHeaderSize] = {};
  size_t header_read_ = 0;
  uint32_t payload_length_ = 0;
  uint32_t checksum_ = 0;
  Message message_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace adbd
