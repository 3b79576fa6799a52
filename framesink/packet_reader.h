// The packet reader of a stream connection, apart from the socket: the caller makes the reads,
// into the buffer and of the size the reader names, and hands over what each one brought.
#pragma once

#include <cstdint>
#include <vector>

#include "framesink/stream_reader.h"

class PacketReader {
 public:
  enum class Result {
    kMore,       // read again
    kPacket,     // a whole packet: its payload is payload(); the next read starts the next one
    kBadLength,  // a length prefix below the header or above kMaxPacketLength (bad_length())
    kOverrun,    // a read brought more bytes than it was given room for
  };

  // The next read is a length prefix, as at the start of a connection. The buffer is kept.
  void Start();
  // Where the next read goes, room made for it; valid until the next call. The payload of the
  // last packet is overwritten from then on.
  uint8_t* ReadBuffer();
  // How many bytes the next read may bring (at least 1).
  int32_t ReadSize() const;
  // What a read of `count` bytes (more than 0) into ReadBuffer() means.
  Result Received(int32_t count);

  const uint8_t* payload() const { return buffer_.data() + kPacketHeaderSize; }
  uint32_t payload_size() const { return payload_size_; }
  int32_t bad_length() const { return bad_length_; }

 private:
  void Expect(bool packet, int32_t count);

  bool in_packet_ = false;  // reading a packet's header and payload, not its length prefix
  int32_t read_ = 0;
  int32_t remaining_ = kLengthPrefixSize;
  uint32_t payload_size_ = 0;
  int32_t bad_length_ = 0;
  // Grows only, and only as far as the bytes that have arrived justify, so a length prefix alone
  // never sizes an allocation.
  std::vector<uint8_t> buffer_;
};
