// The wire format of the camera socket: reading one packet, splitting the first packet of a
// connection into its parameter sets, and turning a picture into length-prefixed form.
//
// Each packet: 4-byte big-endian length (8 plus the payload size), 4-byte big-endian timestamp in
// milliseconds, 4-byte sync flag (non-zero for a key frame), then the payload in start-code form.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr size_t kTLPacketHeaderSize = 8;
// No camera picture comes near this; a larger length means the stream is not ours or is broken,
// and it must not make us allocate without bound.
constexpr uint32_t kTLMaxPacketPayload = 32u << 20;
// Parameter sets in front of a key frame are recognised only this close to the payload start.
constexpr size_t kTLParameterSetSearchLimit = 100;

// A receive buffer that grows to the largest payload seen and never shrinks.
struct TLReceiveBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
};

enum class TLPacketStatus {
  Packet,     // a whole packet is in the buffer
  End,        // a read returned too little; `endValue` holds its return value
  BadLength,  // the length field is below 8 or above the limit; framing is lost
  TimedOut,   // nothing came within the socket's receive time limit
};

struct TLPacket {
  uint32_t length = 0;  // the length field as sent
  uint32_t timestampMs = 0;
  bool sync = false;
  size_t payloadSize = 0;  // payload bytes at the start of the receive buffer
  ssize_t endValue = 0;
};

// Reads one packet from `socket`: its length and header, then its payload, each with as many
// reads as it takes.
TLPacketStatus TLReadPacket(int socket, TLReceiveBuffer* buffer, TLPacket* packet);

struct TLParameterSets {
  const uint8_t* sps = nullptr;
  size_t spsSize = 0;
  const uint8_t* pps = nullptr;
  size_t ppsSize = 0;
};

// Splits the first packet of a connection (start code, SPS, start code, PPS). False when the
// payload cannot hold two non-empty sets.
bool TLSplitParameterSets(const uint8_t* payload, size_t size, TLParameterSets* sets);

struct TLPictureFrame {
  uint8_t* bytes = nullptr;
  int32_t length = 0;
};

// Turns a picture payload into one NAL unit in 4-byte length-prefixed form, in place. A key frame
// led by its parameter sets loses them. False when the payload is shorter than a start code.
bool TLConvertPicture(uint8_t* payload, size_t size, bool sync, TLPictureFrame* frame);

// Milliseconds on the wire to nanoseconds, in 64 bits.
constexpr int64_t TLPresentationNanos(uint32_t timestampMs) {
  return int64_t(timestampMs) * 1000000;
}
