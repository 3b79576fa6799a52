/*
 * Lays out stream packets in a caller's buffer, storing integers byte by byte so the little-endian
 * format does not depend on the host.
 */
#include "tools/phonesim/stream/packet.h"

#include <cstring>

namespace stream {

namespace {

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

bool BuildPacket(uint32_t frame_number, uint32_t pts_ms, const uint8_t* payload, size_t size,
                 std::vector<uint8_t>* out) {
  // The length field counts the header but not itself: a 100-byte payload gives 108 in a 112-byte
  // buffer. Subtracting on the right keeps the check from overflowing.
  if (size > static_cast<size_t>(INT32_MAX) - kPacketHeaderSize) return false;
  out->resize(kPacketLengthSize + kPacketHeaderSize + size);
  uint8_t* p = out->data();
  PutLe32(p, static_cast<uint32_t>(kPacketHeaderSize + size));
  PutLe32(p + 4, frame_number);
  PutLe32(p + 8, pts_ms);
  if (size) std::memcpy(p + 12, payload, size);
  return true;
}

std::vector<uint8_t> LengthPrefix(int32_t value) {
  std::vector<uint8_t> out(4);
  PutLe32(out.data(), static_cast<uint32_t>(value));
  return out;
}

}  // namespace stream
