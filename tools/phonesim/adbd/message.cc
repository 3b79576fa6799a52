/*
 * Turns adb messages into bytes and back. EncodeMessage writes header and payload in one go, while
 * MessageReader::Take works piecemeal: it fills the header buffer over as many calls as needed,
 * has CheckHeader decode and judge it, then gathers the payload. One call ends at most one
 * message, so a caller goes on from `used` bytes further until kMore. The first error is latched
 * in failed_ and ends the reader for good.
 */
#include "tools/phonesim/adbd/message.h"

#include <algorithm>
#include <cstdio>

namespace adbd {

namespace {

// Each byte is widened before its shift; a plain uint8_t would become a signed int, which a top
// byte of 0x80 or more overflows at << 24.
uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

bool KnownCommand(uint32_t command) {
  switch (command) {
    case kCommandSync:
    case kCommandCnxn:
    case kCommandAuth:
    case kCommandOpen:
    case kCommandOkay:
    case kCommandClse:
    case kCommandWrte:
    case kCommandStls:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Even 1048576 bytes of 255 sum to 267386880, so a payload within kMaxPayloadLimit cannot wrap the
// sum.
uint32_t PayloadChecksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += data[i];
  return sum;
}

// The lowest byte is the first letter: 0x4e584e43 gives 43 4e 58 4e, "CNXN". One byte outside A to
// Z turns the whole name into hex.
std::string CommandName(uint32_t command) {
  std::string name;
  for (int shift = 0; shift < 32; shift += 8) {
    char c = static_cast<char>(command >> shift);
    if (c < 'A' || c > 'Z') {
      char hex[16];
      std::snprintf(hex, sizeof(hex), "0x%08x", command);
      return hex;
    }
    name.push_back(c);
  }
  return name;
}

void EncodeMessage(const Message& message, bool checksum, std::vector<uint8_t>* out) {
  const std::vector<uint8_t>& p = message.payload;
  PutLe32(out, message.command);
  PutLe32(out, message.arg0);
  PutLe32(out, message.arg1);
  PutLe32(out, static_cast<uint32_t>(p.size()));
  PutLe32(out, checksum ? PayloadChecksum(p.data(), p.size()) : 0);
  PutLe32(out, message.command ^ 0xffffffffu);
  out->insert(out->end(), p.begin(), p.end());
}

MessageReader::Result MessageReader::CheckHeader() {
  message_.command = GetLe32(header_);
  message_.arg0 = GetLe32(header_ + 4);
  message_.arg1 = GetLe32(header_ + 8);
  payload_length_ = GetLe32(header_ + 12);
  checksum_ = GetLe32(header_ + 16);
  const uint32_t magic = GetLe32(header_ + 20);
  if (magic != (message_.command ^ 0xffffffffu)) {
    error_ = "bad magic in a message header";
  } else if (!KnownCommand(message_.command)) {
    error_ = "unknown command " + CommandName(message_.command);
  } else if (payload_length_ > max_payload_) {
    error_ = CommandName(message_.command) + " with " + std::to_string(payload_length_) +
             " bytes of payload, above the " + std::to_string(max_payload_) + " allowed";
  } else {
    // The payload grows with the bytes that arrive, never on the header's word alone.
    message_.payload.clear();
    // Here kMore means the header is accepted; Take carries on with the payload in the same call.
    return Result::kMore;
  }
  failed_ = true;
  return Result::kError;
}

MessageReader::Result MessageReader::Take(const uint8_t* data, size_t size, size_t* used) {
  *used = 0;
  if (failed_) return Result::kError;
  if (header_read_ < kHeaderSize) {
    size_t want = std::min(kHeaderSize - header_read_, size);
    std::copy(data, data + want, header_ + header_read_);
    header_read_ += want;
    *used += want;
    if (header_read_ < kHeaderSize) return Result::kMore;
    if (CheckHeader() == Result::kError) return Result::kError;
  }
  // With 30 bytes at hand and a 10-byte payload, the header takes 24 and this takes 6; the next
  // call skips the header and takes 4. A zero-length payload completes at once.
  size_t want = std::min<size_t>(payload_length_ - message_.payload.size(), size - *used);
  message_.payload.insert(message_.payload.end(), data + *used, data + *used + want);
  *used += want;
  if (message_.payload.size() < payload_length_) return Result::kMore;
  // The next call starts a new header, while message_ keeps the finished message until that header
  // is full.
  header_read_ = 0;
  if (check_checksum_ &&
      PayloadChecksum(message_.payload.data(), message_.payload.size()) != checksum_) {
    error_ = "checksum mismatch in " + CommandName(message_.command);
    failed_ = true;
    return Result::kError;
  }
  return Result::kMessage;
}

}  // namespace adbd
