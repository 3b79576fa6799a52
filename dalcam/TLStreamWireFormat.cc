#include "dalcam/TLStreamWireFormat.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

uint32_t BigEndian32(const uint8_t* bytes) {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
         uint32_t(bytes[3]);
}

bool IsStartCode(const uint8_t* bytes) {
  return bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

// Reads until `size` bytes are in: TCP may hand a packet's bytes over in any pieces. On a read
// that ends the stream (0 at close, -1 on error) returns that read's value; a signal that
// interrupts a read is not the end.
ssize_t ReadFully(int socket, uint8_t* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t got = read(socket, buffer + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got;
    filled += size_t(got);
  }
  return ssize_t(size);
}

// How a packet ends when a read gave `got` bytes too few.
TLPacketStatus Ended(ssize_t got, TLPacket* packet) {
  // A peer that stays silent past the socket's receive time limit fails the read this way.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TLPacketStatus::TimedOut;
  packet->endValue = got;
  return TLPacketStatus::End;
}

}  // namespace

TLPacketStatus TLReadPacket(int socket, TLReceiveBuffer* buffer, TLPacket* packet) {
  *packet = TLPacket{};
  uint8_t header[4 + kTLPacketHeaderSize];
  ssize_t got = ReadFully(socket, header, sizeof(header));
  if (got < ssize_t(sizeof(header))) return Ended(got, packet);
  packet->length = BigEndian32(header);
  packet->timestampMs = BigEndian32(header + 4);
  packet->sync = BigEndian32(header + 8) != 0;
  if (packet->length < kTLPacketHeaderSize ||
      packet->length - kTLPacketHeaderSize > kTLMaxPacketPayload) {
    return TLPacketStatus::BadLength;
  }

  size_t payloadSize = packet->length - kTLPacketHeaderSize;
  if (payloadSize > buffer->capacity) {
    buffer->bytes = std::make_unique_for_overwrite<uint8_t[]>(payloadSize);
    buffer->capacity = payloadSize;
  }
  got = ReadFully(socket, buffer->bytes.get(), payloadSize);
  if (got < ssize_t(payloadSize)) return Ended(got, packet);
  packet->payloadSize = payloadSize;
  return TLPacketStatus::Packet;
}

bool TLSplitParameterSets(const uint8_t* payload, size_t size, TLParameterSets* sets) {
  *sets = TLParameterSets{};
  // Two start codes need eight bytes; below that the sets' bounds would fall outside the payload.
  if (payload == nullptr || size < 8) return false;
  const size_t end = size - 4;
  size_t second = end;
  for (size_t k = 1; k < end; ++k) {
    if (IsStartCode(payload + k)) {
      second = k;
      break;
    }
  }
  // A second start code overlapping the first leaves no room for the sequence parameter set.
  if (second < 4) return false;
  sets->sps = payload + 4;
  sets->spsSize = second - 4;
  sets->pps = payload + second + 4;
  sets->ppsSize = end - second;
  return true;
}

bool TLConvertPicture(uint8_t* payload, size_t size, bool sync, TLPictureFrame* frame) {
  *frame = TLPictureFrame{};
  if (payload == nullptr || size < 4 || size > kTLMaxPacketPayload) return false;
  size_t start = 0;
  if (sync) {
    // A key frame may come led by its parameter sets; the picture is then the third NAL unit.
    const size_t limit = std::min(size - 4, kTLParameterSetSearchLimit);
    size_t first = 0;
    for (size_t i = 1; i < limit && first == 0; ++i) {
      if (IsStartCode(payload + i)) first = i;
    }
    if (first != 0) {
      for (size_t j = first + 1; j < limit; ++j) {
        if (IsStartCode(payload + j)) {
          start = j;
          break;
        }
      }
    }
  }
  const size_t length = size - start;
  const uint32_t nalSize = uint32_t(length - 4);
  uint8_t* bytes = payload + start;
  bytes[0] = uint8_t(nalSize >> 24);
  bytes[1] = uint8_t(nalSize >> 16);
  bytes[2] = uint8_t(nalSize >> 8);
  bytes[3] = uint8_t(nalSize);
  frame->bytes = bytes;
  frame->length = int32_t(length);
  return true;
}
