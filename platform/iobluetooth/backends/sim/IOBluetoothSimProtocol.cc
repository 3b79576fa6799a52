/*
 * Holds both halves of the line protocol: checked access to JSON fields and hex text, and blocking
 * socket input and output. On the way in, SimLineReader cuts the stream into lines,
 * SimParseMessage turns a line into an object, and the SimGet helpers read typed fields from it.
 * Missing, mistyped and out-of-range fields all come back as nullopt, so callers cannot tell these
 * cases apart.
 */
#include "platform/iobluetooth/backends/sim/IOBluetoothSimProtocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

std::optional<NSJSONObject> SimParseMessage(std::string_view line) {
  auto parsed = NSJSONSerialization::JSONObjectWithData(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto op = parsed->find("op");
  if (op == parsed->end() || !op->is_string()) return std::nullopt;
  return parsed;
}

std::string SimSerialize(const NSJSONObject& message) {
  return NSJSONSerialization::dataWithJSONObject(message);
}

std::optional<std::string> SimGetString(const NSJSONObject& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts an integer stored as either signed or unsigned, then checks the range before narrowing.
// 4294967295 passes, while 4294967296 and -1 give nullopt.
std::optional<uint32_t> SimGetU32(const NSJSONObject& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(v);
  } else if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= 0 && v <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(v);
  }
  return std::nullopt;
}

std::optional<int32_t> SimGetI32(const NSJSONObject& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !(it->is_number_integer() || it->is_number_unsigned())) {
    return std::nullopt;
  }
  // The unsigned form is compared as uint64_t, so a huge value cannot turn negative and slip past
  // the limit. 2147483648 is refused here.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

std::optional<bool> SimGetBool(const NSJSONObject& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<double> SimGetNumber(const NSJSONObject& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Writes two digits per byte, high half first: 0xA1 becomes "a1". Zero length gives an empty
// string.
std::string SimHexEncode(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Inverse of SimHexEncode that also takes upper-case digits: "A1" gives 10 << 4 | 1 = 161. Empty
// text gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> SimHexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Lines already buffered are handed out before the socket is read again, so one read can serve
// several calls. When the peer closes, a tail without "\n" is dropped and End is returned.
SimLineReader::Result SimLineReader::next(std::string* line) {
  for (;;) {
    size_t nl = buffer_.find('\n', start_);
    if (nl != std::string::npos) {
      line->assign(buffer_, start_, nl - start_);
      start_ = nl + 1;
      return Result::Line;
    }
    // Drops the lines already handed out, so the size check below counts only the unfinished line.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    if (buffer_.size() > kSimMaxLine) return Result::Error;
    char chunk[16384];
    ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result::Error;
    if (n == 0) return Result::End;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// False may come after part of the bytes has gone out, so the stream cannot be resumed at a line
// boundary. Empty input succeeds without a send.
bool SimWriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
