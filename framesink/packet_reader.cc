/*
 * Cuts a byte stream into packets by expecting a length prefix and the packet it announces in
 * turn. For each read the caller takes ReadBuffer(), then ReadSize(), which depends on the buffer
 * just grown, and reports the count to Received().
 */
#include "framesink/packet_reader.h"

#include <algorithm>
#include <cstddef>

void PacketReader::Start() { Expect(false, kLengthPrefixSize); }

void PacketReader::Expect(bool packet, int32_t count) {
  in_packet_ = packet;
  read_ = 0;
  remaining_ = count;
}

uint8_t* PacketReader::ReadBuffer() {
  const size_t wanted = static_cast<size_t>(read_) + static_cast<size_t>(remaining_);
  if (buffer_.size() < wanted) {
    // Growth follows the bytes that have really arrived, so a large announced length does not
    // allocate everything at once.
    const size_t grown =
        std::max(buffer_.size() * 2, static_cast<size_t>(read_) + kPacketBufferStep);
    buffer_.resize(std::min(wanted, grown));
  }
  return buffer_.data() + read_;
}

int32_t PacketReader::ReadSize() const {
  return std::min(remaining_, static_cast<int32_t>(buffer_.size()) - read_);
}

PacketReader::Result PacketReader::Received(int32_t count) {
  if (count <= 0 || count > ReadSize()) return Result::kOverrun;
  read_ += count;
  remaining_ -= count;
  if (remaining_ > 0) return Result::kMore;
  if (!in_packet_) {
    const int32_t length = ReadLittleEndianLength(buffer_.data());
    if (length < kPacketHeaderSize || length > kMaxPacketLength) {
      bad_length_ = length;
      return Result::kBadLength;
    }
    Expect(true, length);
    return Result::kMore;
  }
  payload_size_ = static_cast<uint32_t>(read_ - kPacketHeaderSize);
  // The next read starts at the buffer's front again, so the payload must be used before then.
  Expect(false, kLengthPrefixSize);
  return Result::kPacket;
}
