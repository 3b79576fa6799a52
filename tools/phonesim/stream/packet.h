// Stream packets as the viewer reads them: a 4-byte little-endian length L, an 8-byte header
// (here: the frame number and the presentation time in milliseconds, both 32-bit little-endian),
// and L - 8 bytes of payload, one access unit in start-code form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stream {

inline constexpr size_t kPacketLengthSize = 4;
inline constexpr size_t kPacketHeaderSize = 8;

// Replaces `out` with the whole packet. False when the payload is too large for a 32-bit length.
bool BuildPacket(uint32_t frame_number, uint32_t pts_ms, const uint8_t* payload, size_t size,
                 std::vector<uint8_t>* out);
// The 4 bytes of a length prefix holding `value` (which may be malformed on purpose).
std::vector<uint8_t> LengthPrefix(int32_t value);

}  // namespace stream
