// The stream server's wire: where it is, the handshake replies and the length-prefixed packets.
#pragma once

#include <cstdint>

inline constexpr uint16_t kStreamServerPort = 5037;  // on 127.0.0.1, fixed

inline constexpr int32_t kReplyBufferSize = 256;
inline constexpr int32_t kReplyReadSize = 4;  // one read of at most this much per reply

// A packet: 4-byte little-endian length L, then L bytes: an 8-byte header (not interpreted) and
// the payload.
inline constexpr int32_t kLengthPrefixSize = 4;
inline constexpr int32_t kPacketHeaderSize = 8;
// Largest L accepted. No H.264 access unit comes near it (an uncompressed 4096x2304 4:2:0
// picture is 14 MiB); a larger length means the stream is out of step or hostile, and ends the
// reader instead of sizing an allocation.
inline constexpr int32_t kMaxPacketLength = 32 * 1024 * 1024;
// The packet buffer grows with the bytes that actually arrive, at least this much at a time.
inline constexpr int32_t kPacketBufferStep = 64 * 1024;

inline int32_t ReadLittleEndianLength(const uint8_t* bytes) {
  const uint32_t value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                         (static_cast<uint32_t>(bytes[2]) << 16) |
                         (static_cast<uint32_t>(bytes[3]) << 24);
  return static_cast<int32_t>(value);
}
